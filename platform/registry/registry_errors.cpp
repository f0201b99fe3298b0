/*
 * Maps SQLite result codes onto RegStatus values and builds readable failure causes for messages.
 * ToString gives each status a short name.
 */
#include "platform/registry/registry_errors.h"

#include <system_error>

namespace kalix::registry {

// An enum value outside the listed cases falls past the switch and gets "unknown status".
const char* ToString(RegStatus status) {
    switch (status) {
    case RegStatus::Ok:
        return "ok";
    case RegStatus::KeyNotFound:
        return "key not found";
    case RegStatus::ValueNotFound:
        return "value not found";
    case RegStatus::InvalidArgument:
        return "invalid argument";
    case RegStatus::Busy:
        return "database busy";
    case RegStatus::Corrupt:
        return "database corrupt";
    case RegStatus::IoError:
        return "I/O error";
    }
    return "unknown status";
}

namespace detail {
namespace {

bool ComesFromFileSystem(int primary) {
    return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY ||
           primary == SQLITE_FULL || primary == SQLITE_PERM;
}

} // namespace

RegStatus StatusFromSqlite(int rc) {
    // With extended result codes, the primary code sits in the low byte. For example,
    // SQLITE_IOERR_READ maps like SQLITE_IOERR.
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    // ROW and DONE are normal step results, not failures.
    case SQLITE_DONE:
        return RegStatus::Ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return RegStatus::Busy;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return RegStatus::InvalidArgument;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_NOLFS:
        return RegStatus::IoError;
    default:
        // CORRUPT, NOTADB, and a schema that does not match our statements.
        return RegStatus::Corrupt;
    }
}

std::string DescribeSqliteError(sqlite3* db, int rc) {
    // The connection's own message is used only when its latest error has the same primary code as
    // rc. Otherwise, SQLite's generic text for rc is used.
    std::string cause = (db != nullptr && (sqlite3_errcode(db) & 0xFF) == (rc & 0xFF)) ? sqlite3_errmsg(db)
                                                                                       : sqlite3_errstr(rc);
    const int systemError = db != nullptr ? sqlite3_system_errno(db) : 0;
    // The system error is appended only for file-system failures that carry a nonzero errno, for
    // example "disk I/O error (No space left on device)".
    if (ComesFromFileSystem(rc & 0xFF) && systemError != 0) {
        cause += " (" + std::error_code(systemError, std::generic_category()).message() + ")";
    }
    return cause;
}

} // namespace detail
} // namespace kalix::registry
