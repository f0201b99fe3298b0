// The layout of a registry database and the steps that bring any older layout up to
// the current one. A database is recognised by its application id; its schema version
// is the user_version pragma.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace kalix::registry::detail {

inline constexpr int32_t kApplicationId = 0x4B583136;
inline constexpr int32_t kSchemaVersion = 1;

enum class SchemaCheck {
    Current, // our database at kSchemaVersion
    Missing, // an empty database: nothing written yet
    Older,   // our database at an older version: migrate
    Newer,   // our database written by a newer program
    Foreign, // another program's database
};

struct SchemaState {
    SchemaCheck check = SchemaCheck::Foreign;
    int32_t version = 0;
};

// Reads the header fields; returns a SQLite result code (the state is set on SQLITE_OK).
int ReadSchemaState(sqlite3* db, SchemaState& state);

// Applies every step above `fromVersion` and stamps the id and version. The caller
// holds a write transaction, so a failure leaves the database as it was.
int MigrateSchema(sqlite3* db, int32_t fromVersion);

} // namespace kalix::registry::detail
