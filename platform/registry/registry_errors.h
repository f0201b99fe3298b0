// Turning SQLite result codes into RegStatus values and readable causes.
#pragma once

#include "platform/registry/registry_store.h"

#include <sqlite3.h>

#include <string>

namespace kalix::registry::detail {

RegStatus StatusFromSqlite(int rc);

// The cause of `rc` in words: SQLite's own message, plus the system error when the
// failure came from the file system. `db` may be null.
std::string DescribeSqliteError(sqlite3* db, int rc);

} // namespace kalix::registry::detail
