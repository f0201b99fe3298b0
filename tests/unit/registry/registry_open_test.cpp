/*
 * Checks how Store::Open treats each kind of file it can meet, and what a store does when the file
 * fails later. Each test builds a file state in a TempFolder, sometimes through RawDatabase, a
 * bare SQLite connection that bypasses the store. It then opens the file through OpenAt and checks
 * the returned store, the status and the message. In the failure cases shown, the message must
 * name the path. A raw connection and a store are closed before the other opens the file, except
 * in the busy test, where both stay open on purpose.
 */
#include "registry_test_support.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalix::registry::testing {
namespace {

using ::testing::HasSubstr;

// A plain SQLite connection, to set up files the way another program (or damage)
// would leave them.
class RawDatabase {
public:
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions
    // returning void, and a constructor is not one; the destructor passes db_ to sqlite3_close,
    // which treats a null pointer as a no-op.
    explicit RawDatabase(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~RawDatabase() { sqlite3_close(db_); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // sqlite3_exec runs every semicolon-separated statement in sql in turn, which the
    // two-statement setup strings below rely on; sqlite3_free of a null pointer does nothing, so
    // the error text is freed whether or not one was set.
    void Exec(const char* sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
        sqlite3_free(error);
    }
    std::string Text(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string result;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};

// Keeps Open's two out-parameters beside the returned store, so each test can check all three
// after one call.
struct OpenResult {
    std::unique_ptr<Store> store;
    RegStatus status = RegStatus::Ok;
    std::string message;
};

// Uses default options unless a test passes its own, as the busy test does with a zero wait.
OpenResult OpenAt(const std::string& path, const OpenOptions& options = {}) {
    OpenResult result;
    result.store = Store::Open(path, options, result.status, result.message);
    return result;
}

// Leaves a closed, valid registry holding key HKLM\\Key with one 1884-byte binary value. The store
// is destroyed on return, so a RawDatabase opened afterwards meets the file as the store left it.
// A failing ASSERT here returns only from this helper, not from the calling test.
void CreateRegistryWithOneValue(const std::string& path) {
    OpenResult opened = OpenAt(path);
    ASSERT_NE(opened.store, nullptr) << opened.message;
    ASSERT_EQ(opened.store->CreateKey("HKLM\\Key"), RegStatus::Ok);
    ASSERT_EQ(opened.store->SetValue("HKLM\\Key", "v", RegType::Binary, Filled(1884, 0x42)), RegStatus::Ok);
}

TEST(RegistryOpen, NewFileIsCreatedInWalModeWithTheSchemaStamped) {
    TempFolder folder;
    const std::string path = folder.File("registry.db");
    OpenResult opened = OpenAt(path);
    ASSERT_NE(opened.store, nullptr) << opened.message;
    EXPECT_EQ(opened.status, RegStatus::Ok);
    EXPECT_EQ(opened.message, "");
    // Closes the store first, so the raw connection reads the journal mode and schema stamp as
    // kept in the file.
    opened.store.reset();

    RawDatabase raw(path);
    EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
    // The schema stamp is SQLite's user_version; a fresh registry must carry 1, and the cases
    // below treat any larger number as newer.
    EXPECT_EQ(raw.Text("PRAGMA user_version"), "1");
}

TEST(RegistryOpen, EmptyFileIsTakenAsANewRegistry) {
    TempFolder folder;
    const std::string path = folder.File("registry.db");
    // WriteFile with no bytes leaves a zero-length file, which must open as a usable new registry
    // rather than be called corrupt.
    WriteFile(path, {});
    OpenResult opened = OpenAt(path);
    ASSERT_NE(opened.store, nullptr) << opened.message;
    EXPECT_EQ(opened.store->CreateKey("HKLM\\Key"), RegStatus::Ok);
}

TEST(RegistryOpen, FilesThatAreNotRegistryDatabasesAreCorruptAndLeftUntouched) {
    // Each case builds one kind of foreign or damaged file through make; the loop below opens each
    // one in a fresh folder.
    const struct {
        const char* what;
        void (*make)(const std::string& path);
    } cases[] = {
        {"garbage", [](const std::string& path) { WriteFile(path, Filled(8192, 'Z')); }},
        {"short text",
         [](const std::string& path) {
             WriteFile(path, {'h', 'e', 'l', 'l', 'o', '\n'});
         }},
        {"another program's database",
         [](const std::string& path) {
             RawDatabase raw(path);
             raw.Exec(
                 "CREATE TABLE settings (name TEXT, value BLOB); INSERT INTO settings VALUES ('a', x'01');");
         }},
        {"an id of another program",
         [](const std::string& path) {
             RawDatabase raw(path);
             raw.Exec("PRAGMA application_id = 1234; PRAGMA user_version = 1;");
         }},
        {"a newer schema",
         [](const std::string& path) {
             // The helper has closed its store before the raw connection raises the stamp.
             CreateRegistryWithOneValue(path);
             RawDatabase raw(path);
             raw.Exec("PRAGMA user_version = 2;");
         }},
        {"our stamp without our tables",
         [](const std::string& path) {
             // The helper has closed its store before the raw connection drops a table.
             CreateRegistryWithOneValue(path);
             RawDatabase raw(path);
             raw.Exec("DROP TABLE registry_values;");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.File("registry.db");
        c.make(path);
        // The snapshot is taken before the open, so the last comparison proves that a refused file
        // is not written to at all.
        const std::vector<uint8_t> before = ReadFile(path);

        OpenResult opened = OpenAt(path);

        EXPECT_EQ(opened.store, nullptr);
        EXPECT_EQ(opened.status, RegStatus::Corrupt);
        EXPECT_THAT(opened.message, HasSubstr(path));
        EXPECT_EQ(ReadFile(path), before);
    }
}

TEST(RegistryOpen, NewerSchemaIsNamedInTheMessage) {
    TempFolder folder;
    const std::string path = folder.File("registry.db");
    CreateRegistryWithOneValue(path);
    // The temporary RawDatabase is destroyed at the end of this statement, which closes its
    // connection before OpenAt runs.
    RawDatabase(path).Exec("PRAGMA user_version = 7;");

    OpenResult opened = OpenAt(path);
    EXPECT_EQ(opened.status, RegStatus::Corrupt);
    // Version 7 is above the stamped 1, so the file counts as Corrupt, but the message must also
    // say it is newer, telling it apart from a foreign file.
    EXPECT_THAT(opened.message, HasSubstr("newer"));
}

TEST(RegistryOpen, UnusableLocationsAreIoErrorsNamingTheFile) {
    TempFolder folder;
    WriteFile(folder.File("plain-file"), {'x'});
    ASSERT_EQ(mkdir(folder.File("a-folder").c_str(), 0700), 0);
    // Three ways a path can be unusable: its folder does not exist, its parent is a plain file, or
    // the path is itself a folder. Each must be an IoError naming the path, not Corrupt.
    const std::string paths[] = {
        folder.File("missing-folder/registry.db"),
        folder.File("plain-file/registry.db"),
        folder.File("a-folder"),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        OpenResult opened = OpenAt(path);
        EXPECT_EQ(opened.store, nullptr);
        EXPECT_EQ(opened.status, RegStatus::IoError);
        EXPECT_THAT(opened.message, HasSubstr(path));
    }
}

TEST(RegistryOpen, EmptyFileNameIsInvalid) {
    // An empty path must be refused as InvalidArgument; the test asks only that the message is
    // non-empty.
    OpenResult opened = OpenAt("");
    EXPECT_EQ(opened.store, nullptr);
    EXPECT_EQ(opened.status, RegStatus::InvalidArgument);
    EXPECT_FALSE(opened.message.empty());
}

TEST(RegistryOpen, WriteProtectedFilesAndFoldersAreIoErrors) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind the superuser";
    }
    // Mode 0400 makes the file readable but not writable. Folder mode 0500 lets the folder be
    // listed and entered, but nothing can be created in it. The second case keeps the registry
    // file itself writable, so its IoError has to come from the folder.
    const struct {
        const char* what;
        const char* file;
        mode_t fileMode;
        mode_t folderMode;
    } cases[] = {
        {"write-protected file", "registry.db", 0400, 0700},
        {"existing registry in a write-protected folder", "registry.db", 0600, 0500},
        {"new file in a write-protected folder", "new.db", 0600, 0500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string existing = folder.File("registry.db");
        // Each case first creates a valid registry while the folder is still writable; the third
        // case then opens new.db, which does not exist yet and cannot be created.
        CreateRegistryWithOneValue(existing);
        ASSERT_EQ(chmod(existing.c_str(), c.fileMode), 0);
        // Joining an empty name gives the folder path itself with a trailing separator, such as
        // .../kalix-registry-AbC123/, which chmod accepts as the folder.
        const std::string folderPath = folder.File("");
        ASSERT_EQ(chmod(folderPath.c_str(), c.folderMode), 0);
        const std::string path = folder.File(c.file);

        OpenResult opened = OpenAt(path);

        EXPECT_EQ(opened.store, nullptr);
        EXPECT_EQ(opened.status, RegStatus::IoError);
        EXPECT_THAT(opened.message, HasSubstr(path));
        // Restores write permission so the TempFolder destructor can delete the folder's entries,
        // because removing a file needs write access to the folder that holds it.
        chmod(folderPath.c_str(), 0700);
    }
}

// Pages past the first hold the tables; damage there shows up on use, not at open.
TEST(RegistryOpen, DamagedTablesMakeEveryCallReportCorrupt) {
    TempFolder folder;
    const std::string path = folder.File("registry.db");
    CreateRegistryWithOneValue(path);
    std::vector<uint8_t> bytes = ReadFile(path);
    // The first 4096 bytes count as the first page. The ASSERT makes sure there are bytes past it,
    // and every one of those is overwritten with 0x5A. The first page stays intact, so the open
    // below still succeeds.
    const std::size_t pageSize = 4096;
    ASSERT_GT(bytes.size(), pageSize);
    std::fill(bytes.begin() + pageSize, bytes.end(), 0x5A);
    WriteFile(path, bytes);

    OpenResult opened = OpenAt(path);
    ASSERT_NE(opened.store, nullptr) << opened.message;
    Store& store = *opened.store;
    RegValue value;
    std::vector<RegValue> values;
    std::vector<std::string> names;
    // Lists every call that reads or writes the tables. Each lambda captures the store and the
    // output variables by reference. Since every call fails, their order does not change what the
    // next call sees.
    const struct {
        const char* call;
        std::function<RegStatus()> run;
    } calls[] = {
        {"CreateKey", [&] { return store.CreateKey("HKLM\\Key\\New"); }},
        {"DeleteKey", [&] { return store.DeleteKey("HKLM\\Key"); }},
        {"EnumSubkeys", [&] { return store.EnumSubkeys("HKLM", names); }},
        {"SetValue", [&] { return store.SetValue("HKLM\\Key", "v", RegType::Binary, Filled(4, 1)); }},
        {"QueryValue", [&] { return store.QueryValue("HKLM\\Key", "v", value); }},
        {"DeleteValue", [&] { return store.DeleteValue("HKLM\\Key", "v"); }},
        {"EnumValues", [&] { return store.EnumValues("HKLM\\Key", values); }},
        {"Update",
         [&] { return store.Update("HKLM\\Key", "v", [](const RegValue*) { return RegValue{}; }); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.run(), RegStatus::Corrupt);
        EXPECT_THAT(store.LastMessage(), HasSubstr(path));
    }
    // KeyExists returns only a bool, so the damage shows as false, and the path must still appear
    // in LastMessage.
    EXPECT_FALSE(store.KeyExists("HKLM\\Key"));
    EXPECT_THAT(store.LastMessage(), HasSubstr(path));
}

TEST(RegistryOpen, WritesWaitingBeyondTheTimeoutAreBusyWhileReadsGoOn) {
    TempFolder folder;
    const std::string path = folder.File("registry.db");
    CreateRegistryWithOneValue(path);
    RawDatabase holder(path);
    // BEGIN IMMEDIATE takes the database write lock on this separate connection and holds it until
    // the COMMIT near the end.
    holder.Exec("BEGIN IMMEDIATE");

    // Opening an existing registry takes no write lock.
    OpenResult opened = OpenAt(path, OpenOptions{std::chrono::milliseconds(0)});
    ASSERT_NE(opened.store, nullptr) << opened.message;
    Store& store = *opened.store;

    // With a zero wait, each write below must fail at once as Busy instead of blocking on the held
    // lock.
    const struct {
        const char* call;
        std::function<RegStatus()> run;
    } writes[] = {
        {"CreateKey", [&] { return store.CreateKey("HKLM\\Key\\New"); }},
        {"DeleteKey", [&] { return store.DeleteKey("HKLM\\Key"); }},
        {"SetValue", [&] { return store.SetValue("HKLM\\Key", "v", RegType::Binary, Filled(4, 1)); }},
        {"DeleteValue", [&] { return store.DeleteValue("HKLM\\Key", "v"); }},
        {"Update",
         [&] { return store.Update("HKLM\\Key", "v", [](const RegValue*) { return RegValue{}; }); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.call);
        EXPECT_EQ(w.run(), RegStatus::Busy);
        EXPECT_THAT(store.LastMessage(), HasSubstr(path));
    }
    // Reads still succeed and return the last committed data, since in WAL mode readers do not
    // wait for a writer.
    RegValue value;
    ASSERT_EQ(store.QueryValue("HKLM\\Key", "v", value), RegStatus::Ok);
    EXPECT_EQ(value.data, Filled(1884, 0x42));
    EXPECT_TRUE(store.KeyExists("HKLM\\Key"));

    // Once the lock is released, the same store writes successfully, so Busy leaves no lasting
    // state in the store.
    holder.Exec("COMMIT");
    EXPECT_EQ(store.SetValue("HKLM\\Key", "v", RegType::Binary, Filled(4, 1)), RegStatus::Ok);
}

} // namespace
} // namespace kalix::registry::testing
