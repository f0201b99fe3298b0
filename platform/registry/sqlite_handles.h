// Owning handles for a SQLite connection and its prepared statements, and a guard for
// one transaction. Used by one Store at a time, never shared between threads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kalix::registry::detail {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One execution of a prepared statement: binds, steps, reads columns, and leaves the
// statement reset with no bindings when it goes out of scope.
class Query {
public:
    explicit Query(const Statement& statement) : statement_(statement.get()) {}
    ~Query() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Text is copied, so a temporary may be bound.
    int Bind(int index, std::string_view text) {
        return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
    }
    int Bind(int index, int64_t number) { return sqlite3_bind_int64(statement_, index, number); }
    int BindNull(int index) { return sqlite3_bind_null(statement_, index); }
    // The bytes are not copied: they must outlive the Query. A zero-length blob is
    // bound as such, never as NULL.
    int BindBlob(int index, std::span<const uint8_t> data) {
        if (data.empty()) {
            return sqlite3_bind_zeroblob(statement_, index, 0);
        }
        return sqlite3_bind_blob64(statement_, index, data.data(), data.size(), SQLITE_STATIC);
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(statement_); }

    bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string Text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(statement_, column));
    }
    std::span<const uint8_t> Blob(int column) const {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
        const int size = sqlite3_column_bytes(statement_, column);
        return data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(data, size);
    }

private:
    sqlite3_stmt* statement_;
};

// Rolls back on scope exit unless Commit() succeeded, so an early return or an
// exception never leaves the write lock held.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction() {
        if (open_ && sqlite3_get_autocommit(db_) == 0) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int BeginImmediate() {
        const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        open_ = rc == SQLITE_OK;
        return rc;
    }
    int Commit() {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            open_ = false;
        }
        return rc;
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

} // namespace kalix::registry::detail
