/*
 * Tests saving a settings record as a named snapshot and loading it back. A snapshot lives under
 * the current user's registry as a binary Mixer value of exactly one record's size, and loading
 * refuses anything else without touching the caller's record. The fixture points the state folder
 * at a fresh temporary folder for each test and clears it afterwards; pointing it at an absent
 * path makes saving and loading fail. StoreMixer writes values straight into the registry to stand
 * for damaged or foreign snapshots.
 */
#include "devctl/registry_snapshot.h"

#include "platform/win32/win_registry.h"
#include "platform/wire/state_folder.h"

#include "tests/unit/devctl_document/document_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalix::testing {
namespace {

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { KxSetStateFolder(folder_.Path()); }
    void TearDown() override { KxSetStateFolder(""); }

    // This writes the Mixer value under the same key SaveSnapshot uses, with any type and size,
    // bypassing SaveSnapshot's checks.
    void StoreMixer(const WCHAR* name, DWORD type, const std::vector<BYTE>& data) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, SnapshotKeyName(name).c_str(), &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Mixer", 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    TempFolder folder_;
};

TEST_F(SnapshotTest, SavedRecordLoadsBackByteForByte) {
    SettingsRecord saved = MarkedRecord();
    // Marking the last link entry makes a copy that stops short of the record's end show.
    saved.linkWeave[63].hwSourcePort = -1;
    ASSERT_TRUE(SaveSnapshot(u"MYSET", saved));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, u"Software\\QEL\\KALIX16_CMD\\MYSET", &key), ERROR_SUCCESS);
    DWORD type = REG_NONE;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Mixer", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    // The stored size must be exactly one record.
    EXPECT_EQ(size, kSettingsRecordSize);
    RegCloseKey(key);

    SettingsRecord loaded = DefaultSettingsRecord();
    ASSERT_TRUE(LoadSnapshot(u"MYSET", loaded));
    EXPECT_TRUE(SameBytes(loaded, saved));

    SettingsRecord second = DefaultSettingsRecord();
    ASSERT_TRUE(SaveSnapshot(u"MYSET", second)) << "saving again replaces the snapshot";
    ASSERT_TRUE(LoadSnapshot(u"MYSET", loaded));
    EXPECT_TRUE(SameBytes(loaded, second));
}

// A snapshot that is not exactly one record leaves the caller's record alone.
TEST_F(SnapshotTest, LoadRefusesWhatIsNotARecord) {
    // The cases are one byte short, one byte long, the right size with the wrong type, and empty.
    StoreMixer(u"SHORT", REG_BINARY, std::vector<BYTE>(kSettingsRecordSize - 1, 0x11));
    StoreMixer(u"LONG", REG_BINARY, std::vector<BYTE>(kSettingsRecordSize + 1, 0x22));
    StoreMixer(u"TYPED", REG_DWORD, std::vector<BYTE>(kSettingsRecordSize, 0x33));
    StoreMixer(u"EMPTY", REG_BINARY, {});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, SnapshotKeyName(u"NOVALUE").c_str(), &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // ABSENT was never created, NOVALUE has a key but no Mixer value, and the empty name is
    // refused outright.
    for (const WCHAR* name : {u"SHORT", u"LONG", u"TYPED", u"EMPTY", u"NOVALUE", u"ABSENT", u""}) {
        SCOPED_TRACE(Narrow(name));
        SettingsRecord record = MarkedRecord();
        EXPECT_FALSE(LoadSnapshot(name, record));
        // A refused load leaves every byte of the marked record as it was.
        EXPECT_TRUE(SameBytes(record, MarkedRecord()));
    }
}

TEST_F(SnapshotTest, SaveFailsWithoutAUsableStore) {
    EXPECT_FALSE(SaveSnapshot(u"", MarkedRecord())) << "no snapshot without a name";
    // A state folder that does not exist gives no store, so both saving and loading fail.
    KxSetStateFolder(folder_.File("absent"));
    EXPECT_FALSE(SaveSnapshot(u"MYSET", MarkedRecord()));
    SettingsRecord record = MarkedRecord();
    EXPECT_FALSE(LoadSnapshot(u"MYSET", record));
}

TEST(SnapshotKeyName, IsTheToolsKeyAndTheName) {
    EXPECT_EQ(SnapshotKeyName(u"EXAMPLE_NAME"), u"Software\\QEL\\KALIX16_CMD\\EXAMPLE_NAME");
}

} // namespace
} // namespace kalix::testing
