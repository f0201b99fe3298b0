#include "platform/registry/registry_schema.h"

#include <iterator>

namespace kalix::registry::detail {
namespace {

// Step i brings a database from version i to version i + 1. Append, never edit.
constexpr const char* kSchemaSteps[] = {
    // Keys keep the caller's spelling in `name` and the folded forms for lookup and
    // ordering; a key with subkeys cannot be removed, its values go with it.
    "CREATE TABLE registry_keys ("
    "  id INTEGER PRIMARY KEY,"
    "  parent_id INTEGER REFERENCES registry_keys(id),"
    "  name TEXT NOT NULL,"
    "  folded_name TEXT NOT NULL,"
    "  folded_path TEXT NOT NULL UNIQUE);"
    "CREATE INDEX registry_keys_by_parent ON registry_keys(parent_id, folded_name);"
    "CREATE TABLE registry_values ("
    "  id INTEGER PRIMARY KEY,"
    "  key_id INTEGER NOT NULL REFERENCES registry_keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  folded_name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE (key_id, folded_name));",
};
static_assert(std::size(kSchemaSteps) == kSchemaVersion);

} // namespace

int ReadSchemaState(sqlite3* db, SchemaState& state) {
    // One statement, so all three come from one snapshot even while another process
    // is creating the tables.
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT user_version FROM pragma_user_version),"
                                " (SELECT count(*) FROM sqlite_master)",
                                -1, &statement, nullptr);
    int64_t applicationId = 0;
    int64_t version = 0;
    int64_t objects = 0;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            applicationId = sqlite3_column_int64(statement, 0);
            version = sqlite3_column_int64(statement, 1);
            objects = sqlite3_column_int64(statement, 2);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK) {
        return rc;
    }
    state.version = static_cast<int32_t>(version);
    if (applicationId == 0 && version == 0 && objects == 0) {
        state.check = SchemaCheck::Missing;
    } else if (applicationId != kApplicationId || version <= 0) {
        state.check = SchemaCheck::Foreign;
    } else if (version < kSchemaVersion) {
        state.check = SchemaCheck::Older;
    } else if (version > kSchemaVersion) {
        state.check = SchemaCheck::Newer;
    } else {
        state.check = SchemaCheck::Current;
    }
    return SQLITE_OK;
}

int MigrateSchema(sqlite3* db, int32_t fromVersion) {
    for (int32_t step = fromVersion; step < kSchemaVersion; ++step) {
        const int rc = sqlite3_exec(db, kSchemaSteps[step], nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    const std::string stamp = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    return sqlite3_exec(db, stamp.c_str(), nullptr, nullptr, nullptr);
}

} // namespace kalix::registry::detail
