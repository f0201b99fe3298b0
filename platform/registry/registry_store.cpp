/*
 * Implements the registry Store on a SQLite database. Open connects, checks the file's identity
 * and schema version, switches to write-ahead logging, creates or migrates the tables, and
 * prepares one statement per operation, all held in Impl. Each public call clears the last
 * message, checks names, binds case-folded key paths and value names, and turns failures into a
 * RegStatus plus a message through Fail or Reject. Calls that read and then write (CreateKey,
 * DeleteKey, DeleteValue, Update) run inside an immediate transaction, so the write lock is held
 * before the first read. Keys and values keep the caller's spelling but are found by their folded
 * forms.
 */
#include "platform/registry/registry_store.h"

#include "platform/registry/registry_errors.h"
#include "platform/registry/registry_names.h"
#include "platform/registry/registry_schema.h"
#include "platform/registry/sqlite_handles.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <span>
#include <string_view>

namespace kalix::registry {

using detail::Query;
using detail::Statement;
using detail::Transaction;

namespace {

// Values cast from integers outside the enumerators fall past the switch and give false, so
// SetValue and Update refuse them.
bool IsKnownType(RegType type) {
    switch (type) {
    case RegType::None:
    case RegType::Sz:
    case RegType::ExpandSz:
    case RegType::Binary:
    case RegType::Dword:
    case RegType::MultiSz:
    case RegType::Qword:
        return true;
    }
    return false;
}

// Wraps text in single quotes for messages. For example, Software becomes 'Software'.
std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

} // namespace

// Holds the connection, the prepared statements and the message of the latest call. Every Store
// method works through it.
struct Store::Impl {
    std::string path;
    detail::Connection db;
    // Declared after the connection so that they are finalised before it closes.
    Statement findKey;
    Statement insertKey;
    Statement hasSubkeys;
    Statement deleteKey;
    Statement enumSubkeys;
    Statement upsertValue;
    Statement queryValue;
    Statement deleteValue;
    Statement enumValues;
    // Text of the latest failure. Each public Store call clears it first, so LastMessage describes
    // that call only.
    std::string message;

    RegStatus Connect(const OpenOptions& options);
    int SwitchToWal(std::string& mode, std::chrono::milliseconds timeout);
    RegStatus CreateOrMigrateSchema();
    RegStatus PrepareStatements();

    // An rc that maps to Ok, such as SQLITE_DONE where a row was expected, is reported as Corrupt,
    // so a failure never reads as success.
    RegStatus Fail(int rc, const std::string& action) {
        message = "registry database " + Quoted(path) + ": " + action + ": " +
                  detail::DescribeSqliteError(db.get(), rc);
        const RegStatus status = detail::StatusFromSqlite(rc);
        return status == RegStatus::Ok ? RegStatus::Corrupt : status;
    }
    RegStatus Reject(RegStatus status, const std::string& cause) {
        message = "registry database " + Quoted(path) + ": " + cause;
        return status;
    }

    // A missing key gives Ok with found false. The key argument is the caller's spelling and is
    // used only in the failure message.
    RegStatus FindKey(const std::string& foldedPath, std::string_view key, int64_t& id, bool& found) {
        Query query(findKey);
        query.Bind(1, foldedPath);
        const int rc = query.Step();
        found = rc == SQLITE_ROW;
        if (found) {
            id = query.Int(0);
            return RegStatus::Ok;
        }
        return rc == SQLITE_DONE ? RegStatus::Ok : Fail(rc, "cannot look up key " + Quoted(key));
    }
    RegStatus NoKey(std::string_view key) { return Reject(RegStatus::KeyNotFound, "no key " + Quoted(key)); }
    RegStatus NoValue(std::string_view key, std::string_view name) {
        return Reject(RegStatus::ValueNotFound, "key " + Quoted(key) + " has no value " + Quoted(name));
    }
    RegStatus CheckKeyPath(std::string_view key) {
        std::string error;
        return detail::CheckKeyPath(key, error) ? RegStatus::Ok : Reject(RegStatus::InvalidArgument, error);
    }
    RegStatus CheckKeyAndValue(std::string_view key, std::string_view name) {
        std::string error;
        if (!detail::CheckKeyPath(key, error) || !detail::CheckValueName(name, error)) {
            return Reject(RegStatus::InvalidArgument, error);
        }
        return RegStatus::Ok;
    }
    RegStatus CheckType(RegType type) {
        if (IsKnownType(type)) {
            return RegStatus::Ok;
        }
        return Reject(RegStatus::InvalidArgument,
                      "unknown value type " + std::to_string(static_cast<uint32_t>(type)));
    }
    RegStatus Upsert(const std::string& key, const std::string& name, RegType type,
                     std::span<const uint8_t> data);
};

RegStatus Store::Impl::Connect(const OpenOptions& options) {
    // The path reaches SQLite through c_str, where an embedded NUL would silently cut the file
    // name short.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return Reject(RegStatus::InvalidArgument, "the file name is empty or contains a NUL character");
    }
    sqlite3* raw = nullptr;
    // With SQLITE_OPEN_CREATE, a new empty file is created. ReadSchemaState then reports it as
    // Missing.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is owned before rc is checked, because SQLite can return a connection even when
    // opening fails.
    db.reset(raw);
    if (rc != SQLITE_OK) {
        return Fail(rc, "cannot open (the folder must exist and be writable)");
    }
    // Extended codes are turned on here, which is why the error mapping and SwitchToWal mask with
    // 0xFF.
    sqlite3_extended_result_codes(db.get(), 1);
    // SQLite falls back to reading only when the file is write-protected; a registry
    // that silently refuses every write is worse than a clear error now.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        return Reject(RegStatus::IoError, "the file cannot be written");
    }
    // sqlite3_busy_timeout takes an int of milliseconds. Negative timeouts become 0 and oversized
    // ones INT_MAX.
    sqlite3_busy_timeout(db.get(),
                         static_cast<int>(std::clamp<int64_t>(options.busyTimeout.count(), 0, INT_MAX)));

    // Identify the file before changing anything in it: another program's database
    // must stay untouched.
    detail::SchemaState state;
    rc = detail::ReadSchemaState(db.get(), state);
    if (rc != SQLITE_OK) {
        return Fail(rc, "cannot read the database header");
    }
    if (state.check == detail::SchemaCheck::Foreign) {
        return Reject(RegStatus::Corrupt, "not a registry database (another program's database)");
    }
    if (state.check == detail::SchemaCheck::Newer) {
        return Reject(RegStatus::Corrupt, "written by a newer program (schema version " +
                                              std::to_string(state.version) + ", this program knows up to " +
                                              std::to_string(detail::kSchemaVersion) + ")");
    }

    std::string journalMode;
    rc = SwitchToWal(journalMode, options.busyTimeout);
    if (rc != SQLITE_OK) {
        return Fail(rc, "cannot switch to write-ahead logging");
    }
    if (journalMode != "wal") {
        return Reject(RegStatus::IoError, "the file system does not support write-ahead logging");
    }
    // foreign_keys is a per-connection setting. Without it, deleting a key would not cascade to
    // its values.
    rc = sqlite3_exec(db.get(), "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK) {
        return Fail(rc, "cannot set the connection options");
    }
    // Missing and Older both go through CreateOrMigrateSchema. Current skips straight to preparing
    // statements.
    if (state.check != detail::SchemaCheck::Current) {
        const RegStatus status = CreateOrMigrateSchema();
        if (status != RegStatus::Ok) {
            return status;
        }
    }
    return PrepareStatements();
}

// Changing the journal mode needs a moment of exclusive access and SQLite does not
// wait for it through the busy handler, so several processes opening a new file at
// once would fail here. Retry within the busy timeout instead.
int Store::Impl::SwitchToWal(std::string& mode, std::chrono::milliseconds timeout) {
    constexpr int kRetryPauseMs = 5;
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode = WAL", -1, &prepared, nullptr);
    const Statement statement(prepared);
    if (rc != SQLITE_OK) {
        return rc;
    }
    // waited grows by 5 ms per pass. With a 1000 ms timeout, that allows about 200 tries before
    // the busy code is returned. Codes other than busy are returned at once.
    for (int64_t waited = 0;; waited += kRetryPauseMs) {
        Query query(statement);
        rc = query.Step();
        if (rc == SQLITE_ROW) {
            mode = query.Text(0);
            return SQLITE_OK;
        }
        if ((rc & 0xFF) != SQLITE_BUSY || waited >= timeout.count()) {
            return rc;
        }
        sqlite3_sleep(kRetryPauseMs);
    }
}

RegStatus Store::Impl::CreateOrMigrateSchema() {
    Transaction transaction(db.get());
    // Taking the write lock now means two processes opening a new file cannot both create the
    // tables. The second waits, then finds Current.
    int rc = transaction.BeginImmediate();
    if (rc != SQLITE_OK) {
        return Fail(rc, "cannot lock the database to create its tables");
    }
    // Another process may have created or migrated it since the first look.
    detail::SchemaState state;
    rc = detail::ReadSchemaState(db.get(), state);
    if (rc != SQLITE_OK) {
        return Fail(rc, "cannot read the database header");
    }
    if (state.check == detail::SchemaCheck::Foreign || state.check == detail::SchemaCheck::Newer) {
        return Reject(RegStatus::Corrupt, "not a registry database of this program's version");
    }
    if (state.check != detail::SchemaCheck::Current) {
        // Missing has version 0, so every step runs. An older database starts at its own version.
        rc = detail::MigrateSchema(db.get(), state.version);
        if (rc != SQLITE_OK) {
            return Fail(rc, "cannot create the registry tables");
        }
    }
    rc = transaction.Commit();
    return rc == SQLITE_OK ? RegStatus::Ok : Fail(rc, "cannot commit the registry tables");
}

RegStatus Store::Impl::PrepareStatements() {
    // Ties each Statement member to its SQL through a member pointer, so one loop prepares them
    // all.
    const struct {
        Statement Impl::*statement;
        const char* sql;
    } statements[] = {
        {&Impl::findKey, "SELECT id FROM registry_keys WHERE folded_path = ?1"},
        {&Impl::insertKey,
         "INSERT INTO registry_keys (parent_id, name, folded_name, folded_path) VALUES (?1, ?2, ?3, ?4)"},
        {&Impl::hasSubkeys, "SELECT EXISTS (SELECT 1 FROM registry_keys WHERE parent_id = ?1)"},
        {&Impl::deleteKey, "DELETE FROM registry_keys WHERE id = ?1"},
        {&Impl::enumSubkeys, "SELECT k.id, c.name FROM registry_keys AS k"
                             " LEFT JOIN registry_keys AS c ON c.parent_id = k.id"
                             " WHERE k.folded_path = ?1 ORDER BY c.folded_name"},
        // The WHERE clause also settles the parser's choice between a join's ON and
        // the upsert's ON CONFLICT.
        {&Impl::upsertValue, "INSERT INTO registry_values (key_id, name, folded_name, type, data)"
                             " SELECT id, ?2, ?3, ?4, ?5 FROM registry_keys WHERE folded_path = ?1"
                             " ON CONFLICT (key_id, folded_name) DO UPDATE"
                             " SET type = excluded.type, data = excluded.data"},
        {&Impl::queryValue, "SELECT k.id, v.id, v.name, v.type, v.data FROM registry_keys AS k"
                            " LEFT JOIN registry_values AS v ON v.key_id = k.id AND v.folded_name = ?2"
                            " WHERE k.folded_path = ?1"},
        {&Impl::deleteValue, "DELETE FROM registry_values WHERE key_id = ?1 AND folded_name = ?2"},
        {&Impl::enumValues, "SELECT k.id, v.id, v.name, v.type, v.data FROM registry_keys AS k"
                            " LEFT JOIN registry_values AS v ON v.key_id = k.id"
                            " WHERE k.folded_path = ?1 ORDER BY v.id"},
    };
    for (const auto& entry : statements) {
        sqlite3_stmt* prepared = nullptr;
        const int rc =
            sqlite3_prepare_v3(db.get(), entry.sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
        (this->*entry.statement).reset(prepared);
        if (rc != SQLITE_OK) {
            // Prepare fails when a table or column named in the SQL does not exist, hence this
            // message.
            return Fail(rc, "the registry tables are missing or damaged");
        }
    }
    return RegStatus::Ok;
}

RegStatus Store::Impl::Upsert(const std::string& key, const std::string& name, RegType type,
                              std::span<const uint8_t> data) {
    // INSERT…SELECT finds the key by folded path, so a missing key inserts nothing. DO UPDATE sets
    // only type and data, so writing "volume" after "Volume" keeps the name "Volume".
    Query query(upsertValue);
    query.Bind(1, detail::FoldCase(key));
    query.Bind(2, name);
    const std::string foldedName = detail::FoldCase(name);
    query.Bind(3, foldedName);
    query.Bind(4, static_cast<int64_t>(type));
    int rc = query.BindBlob(5, data);
    if (rc == SQLITE_OK) {
        rc = query.Step();
    }
    if (rc != SQLITE_DONE) {
        return Fail(rc, "cannot write value " + Quoted(name) + " of key " + Quoted(key));
    }
    // No change means the SELECT found no key. An update of an existing value still counts as one
    // change.
    return sqlite3_changes(db.get()) == 0 ? NoKey(key) : RegStatus::Ok;
}

std::unique_ptr<Store> Store::Open(const std::string& path, RegStatus& status, std::string& message) {
    return Open(path, OpenOptions{}, status, message);
}

std::unique_ptr<Store> Store::Open(const std::string& path, const OpenOptions& options, RegStatus& status,
                                   std::string& message) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    status = impl->Connect(options);
    // The message is copied out on success as well, where it is normally empty.
    message = impl->message;
    if (status != RegStatus::Ok) {
        // The Impl is dropped here along with its connection.
        return nullptr;
    }
    return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

const std::string& Store::LastMessage() const {
    return impl_->message;
}

RegStatus Store::CreateKey(const std::string& path) {
    impl_->message.clear();
    std::vector<std::string_view> names;
    std::string error;
    if (!detail::SplitKeyPath(path, names, error)) {
        return impl_->Reject(RegStatus::InvalidArgument, error);
    }
    Transaction transaction(impl_->db.get());
    int rc = transaction.BeginImmediate();
    if (rc != SQLITE_OK) {
        return impl_->Fail(rc, "cannot lock the database to create key " + Quoted(path));
    }
    std::string foldedPath;
    std::optional<int64_t> parent;
    // Trace for "Software\App": look up "SOFTWARE" and insert it with a NULL parent if it is
    // absent, then look up "SOFTWARE\APP" and insert it under that id. Existing keys are reused,
    // so creating a key that already exists succeeds without changes.
    for (const std::string_view name : names) {
        const std::string foldedName = detail::FoldCase(name);
        if (!foldedPath.empty()) {
            foldedPath += '\\';
        }
        foldedPath += foldedName;
        int64_t id = 0;
        bool found = false;
        const RegStatus status = impl_->FindKey(foldedPath, path, id, found);
        if (status != RegStatus::Ok) {
            return status;
        }
        if (!found) {
            Query query(impl_->insertKey);
            if (parent) {
                query.Bind(1, *parent);
            } else {
                query.BindNull(1);
            }
            query.Bind(2, name);
            query.Bind(3, foldedName);
            query.Bind(4, foldedPath);
            rc = query.Step();
            if (rc != SQLITE_DONE) {
                return impl_->Fail(rc, "cannot create key " + Quoted(path));
            }
            // With an INTEGER PRIMARY KEY, the last inserted rowid is the new key's id.
            id = sqlite3_last_insert_rowid(impl_->db.get());
        }
        parent = id;
    }
    rc = transaction.Commit();
    return rc == SQLITE_OK ? RegStatus::Ok : impl_->Fail(rc, "cannot commit key " + Quoted(path));
}

bool Store::KeyExists(const std::string& path) {
    impl_->message.clear();
    if (impl_->CheckKeyPath(path) != RegStatus::Ok) {
        return false;
    }
    int64_t id = 0;
    bool found = false;
    // A lookup failure also gives false. LastMessage tells it apart from a key that is simply
    // absent.
    return impl_->FindKey(detail::FoldCase(path), path, id, found) == RegStatus::Ok && found;
}

RegStatus Store::DeleteKey(const std::string& path) {
    impl_->message.clear();
    RegStatus status = impl_->CheckKeyPath(path);
    if (status != RegStatus::Ok) {
        return status;
    }
    Transaction transaction(impl_->db.get());
    int rc = transaction.BeginImmediate();
    if (rc != SQLITE_OK) {
        return impl_->Fail(rc, "cannot lock the database to delete key " + Quoted(path));
    }
    int64_t id = 0;
    bool found = false;
    status = impl_->FindKey(detail::FoldCase(path), path, id, found);
    if (status != RegStatus::Ok) {
        return status;
    }
    if (!found) {
        return impl_->NoKey(path);
    }
    {
        Query query(impl_->hasSubkeys);
        query.Bind(1, id);
        rc = query.Step();
        // SELECT EXISTS always yields exactly one row, so anything other than a row here is a
        // failure.
        if (rc != SQLITE_ROW) {
            return impl_->Fail(rc, "cannot look up the subkeys of " + Quoted(path));
        }
        if (query.Int(0) != 0) {
            return impl_->Reject(RegStatus::InvalidArgument, "key " + Quoted(path) + " has subkeys");
        }
    }
    {
        // The key's values go with it through ON DELETE CASCADE, which relies on foreign_keys
        // being set in Connect.
        Query query(impl_->deleteKey);
        query.Bind(1, id);
        rc = query.Step();
        if (rc != SQLITE_DONE) {
            return impl_->Fail(rc, "cannot delete key " + Quoted(path));
        }
    }
    rc = transaction.Commit();
    return rc == SQLITE_OK ? RegStatus::Ok : impl_->Fail(rc, "cannot commit the deletion of " + Quoted(path));
}

RegStatus Store::EnumSubkeys(const std::string& path, std::vector<std::string>& names) {
    impl_->message.clear();
    names.clear();
    const RegStatus status = impl_->CheckKeyPath(path);
    if (status != RegStatus::Ok) {
        return status;
    }
    // One statement, so the key and its subkeys come from one snapshot.
    Query query(impl_->enumSubkeys);
    query.Bind(1, detail::FoldCase(path));
    bool keyFound = false;
    std::vector<std::string> found;
    int rc = SQLITE_ROW;
    // Thanks to the LEFT JOIN, an absent key yields no rows, while a key without subkeys yields
    // one row with a NULL name. Subkey names come sorted by folded name.
    while ((rc = query.Step()) == SQLITE_ROW) {
        keyFound = true;
        if (!query.IsNull(1)) {
            found.push_back(query.Text(1));
        }
    }
    if (rc != SQLITE_DONE) {
        return impl_->Fail(rc, "cannot list the subkeys of " + Quoted(path));
    }
    if (!keyFound) {
        return impl_->NoKey(path);
    }
    // names is filled only on success and stays empty after any failure.
    names = std::move(found);
    return RegStatus::Ok;
}

RegStatus Store::SetValue(const std::string& key, const std::string& name, RegType type,
                          const std::vector<uint8_t>& data) {
    impl_->message.clear();
    RegStatus status = impl_->CheckKeyAndValue(key, name);
    if (status == RegStatus::Ok) {
        status = impl_->CheckType(type);
    }
    // Upsert is a single statement, so SetValue needs no explicit transaction.
    return status == RegStatus::Ok ? impl_->Upsert(key, name, type, data) : status;
}

RegStatus Store::QueryValue(const std::string& key, const std::string& name, RegValue& value) {
    impl_->message.clear();
    const RegStatus status = impl_->CheckKeyAndValue(key, name);
    if (status != RegStatus::Ok) {
        return status;
    }
    Query query(impl_->queryValue);
    const std::string foldedName = detail::FoldCase(name);
    query.Bind(1, detail::FoldCase(key));
    query.Bind(2, foldedName);
    const int rc = query.Step();
    // Thanks to the LEFT JOIN, no row means no key, and a row with a NULL value id means the key
    // exists without that value.
    if (rc == SQLITE_DONE) {
        return impl_->NoKey(key);
    }
    if (rc != SQLITE_ROW) {
        return impl_->Fail(rc, "cannot read value " + Quoted(name) + " of key " + Quoted(key));
    }
    if (query.IsNull(1)) {
        return impl_->NoValue(key, name);
    }
    // The blob is copied into value.data, because the span points into the statement's current
    // row.
    const std::span<const uint8_t> data = query.Blob(4);
    value.name = query.Text(2);
    value.type = static_cast<RegType>(query.Int(3));
    value.data.assign(data.begin(), data.end());
    return RegStatus::Ok;
}

RegStatus Store::DeleteValue(const std::string& key, const std::string& name) {
    impl_->message.clear();
    RegStatus status = impl_->CheckKeyAndValue(key, name);
    if (status != RegStatus::Ok) {
        return status;
    }
    Transaction transaction(impl_->db.get());
    int rc = transaction.BeginImmediate();
    if (rc != SQLITE_OK) {
        return impl_->Fail(rc, "cannot lock the database to delete value " + Quoted(name));
    }
    int64_t id = 0;
    bool found = false;
    status = impl_->FindKey(detail::FoldCase(key), key, id, found);
    if (status != RegStatus::Ok) {
        return status;
    }
    if (!found) {
        return impl_->NoKey(key);
    }
    {
        Query query(impl_->deleteValue);
        const std::string foldedName = detail::FoldCase(name);
        query.Bind(1, id);
        query.Bind(2, foldedName);
        rc = query.Step();
        if (rc != SQLITE_DONE) {
            return impl_->Fail(rc, "cannot delete value " + Quoted(name) + " of key " + Quoted(key));
        }
    }
    // Zero deleted rows means the key has no such value. The call returns without committing.
    if (sqlite3_changes(impl_->db.get()) == 0) {
        return impl_->NoValue(key, name);
    }
    rc = transaction.Commit();
    return rc == SQLITE_OK ? RegStatus::Ok : impl_->Fail(rc, "cannot commit the deletion of " + Quoted(name));
}

RegStatus Store::EnumValues(const std::string& key, std::vector<RegValue>& values) {
    impl_->message.clear();
    values.clear();
    const RegStatus status = impl_->CheckKeyPath(key);
    if (status != RegStatus::Ok) {
        return status;
    }
    Query query(impl_->enumValues);
    query.Bind(1, detail::FoldCase(key));
    bool keyFound = false;
    std::vector<RegValue> found;
    int rc = SQLITE_ROW;
    while ((rc = query.Step()) == SQLITE_ROW) {
        keyFound = true;
        if (!query.IsNull(1)) {
            const std::span<const uint8_t> data = query.Blob(4);
            // Ordered by value id, which follows the order in which values were first written.
            found.push_back({query.Text(2), static_cast<RegType>(query.Int(3)), {data.begin(), data.end()}});
        }
    }
    if (rc != SQLITE_DONE) {
        return impl_->Fail(rc, "cannot list the values of " + Quoted(key));
    }
    if (!keyFound) {
        return impl_->NoKey(key);
    }
    values = std::move(found);
    return RegStatus::Ok;
}

RegStatus Store::Update(const std::string& key, const std::string& name,
                        const std::function<std::optional<RegValue>(const RegValue* current)>& change) {
    impl_->message.clear();
    RegStatus status = impl_->CheckKeyAndValue(key, name);
    if (status != RegStatus::Ok) {
        return status;
    }
    Transaction transaction(impl_->db.get());
    // The lock is held before the read, so no other writer can change the value between the read
    // and the Upsert below.
    int rc = transaction.BeginImmediate();
    if (rc != SQLITE_OK) {
        return impl_->Fail(rc, "cannot lock the database to update value " + Quoted(name));
    }
    std::optional<RegValue> current;
    {
        Query query(impl_->queryValue);
        const std::string foldedName = detail::FoldCase(name);
        query.Bind(1, detail::FoldCase(key));
        query.Bind(2, foldedName);
        rc = query.Step();
        if (rc == SQLITE_DONE) {
            return impl_->NoKey(key);
        }
        if (rc != SQLITE_ROW) {
            return impl_->Fail(rc, "cannot read value " + Quoted(name) + " of key " + Quoted(key));
        }
        if (!query.IsNull(1)) {
            const std::span<const uint8_t> data = query.Blob(4);
            current = RegValue{query.Text(2), static_cast<RegType>(query.Int(3)), {data.begin(), data.end()}};
        }
    }
    // change receives null when the key exists but the value does not. A missing key has already
    // returned NoKey before change runs. Returning nullopt leaves the value alone, and the
    // transaction still commits.
    const std::optional<RegValue> next = change(current ? &*current : nullptr);
    if (next) {
        // The new type is checked as in SetValue, before anything is written.
        status = impl_->CheckType(next->type);
        if (status == RegStatus::Ok) {
            status = impl_->Upsert(key, name, next->type, next->data);
        }
        if (status != RegStatus::Ok) {
            return status;
        }
    }
    rc = transaction.Commit();
    return rc == SQLITE_OK ? RegStatus::Ok : impl_->Fail(rc, "cannot commit value " + Quoted(name));
}

} // namespace kalix::registry
