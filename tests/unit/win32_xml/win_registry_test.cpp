/*
 * Checks the Win32 registry calls that are backed by a store file in the state folder. It covers
 * values that round-trip and appear in the store under an HKCU path, size queries and short
 * buffers, key creation and handle validity, a store that cannot be used, and several threads at
 * once. Each test points the state folder at its own TempFolder in SetUp and clears it in
 * TearDown, so `registry.db` lives and dies with the test.
 */
#include "platform/win32/win_registry.h"

#include "platform/registry/registry_store.h"
#include "platform/wire/state_folder.h"

#include "tests/unit/win32_xml/win32_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kalix::testing {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    // Must run before any registry call, since these tests expect the calls to use the store in
    // this folder.
    void SetUp() override { KxSetStateFolder(folder_.Path()); }
    void TearDown() override { KxSetStateFolder(""); }

    // What the store itself holds, read without the Win32 layer.
    registry::RegStatus StoreValue(const std::string& key, const std::string& name,
                                   registry::RegValue& value) {
        registry::RegStatus status;
        std::string message;
        // Opens the same store file independently of any Win32 key handle.
        auto store = registry::Store::Open(folder_.File("registry.db"), status, message);
        // When the store cannot be opened, its status is returned and `value` is left as it was.
        if (store == nullptr) {
            return status;
        }
        return store->QueryValue(key, name, value);
    }

    TempFolder folder_;
};

TEST_F(RegistryTest, ValuesRoundTripUnderTheCurrentUsersHive) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\QEL\\KALIX16_CMD\\MYSET", &key), ERROR_SUCCESS);
    const BYTE record[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(RegSetValueExW(key, u"Mixer", 0, REG_BINARY, record, sizeof(record)), ERROR_SUCCESS);
    const DWORD flag = 7;
    ASSERT_EQ(RegSetValueExW(key, u"Flag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), sizeof(flag)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    registry::RegValue stored;
    // In the store, the key path starts with "HKCU\\" for the current user's hive.
    ASSERT_EQ(StoreValue("HKCU\\Software\\QEL\\KALIX16_CMD\\MYSET", "Mixer", stored),
              registry::RegStatus::Ok);
    EXPECT_EQ(stored.type, registry::RegType::Binary);
    EXPECT_EQ(stored.data, std::vector<uint8_t>(record, record + 5));

    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, u"software\\qel\\kalix16_cmd\\myset", &key), ERROR_SUCCESS)
        << "names compare without regard to case";
    BYTE buffer[8] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof(buffer);
    // Value names are also matched without regard to case.
    ASSERT_EQ(RegQueryValueExW(key, u"MIXER", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(buffer, record, 5), 0);
    DWORD number = 0;
    size = sizeof(number);
    ASSERT_EQ(RegQueryValueExW(key, u"Flag", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, QuerySizesAndShortBuffers) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Sizes", &key), ERROR_SUCCESS);
    const BYTE data[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_BINARY, data, sizeof(data)), ERROR_SUCCESS);

    DWORD type = REG_NONE;
    DWORD size = 0;
    // With a null data pointer, only the size and type are reported.
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, REG_BINARY);

    BYTE small[4] = {};
    size = sizeof(small);
    // A 4-byte buffer for 10 bytes gives ERROR_MORE_DATA and the needed size. The buffer stays
    // untouched, so its first byte is still 0 rather than 9.
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(small[0], 0) << "nothing copied into a short buffer";

    // A buffer with no size pointer, a missing value, null data with a nonzero size, and an
    // unknown type are each refused.
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, &type, small, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"absent", nullptr, &type, small, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, 99, data, 1), ERROR_INVALID_PARAMETER) << "unknown type";

    // A null name sets the default value, and it is read back with "", so both mean the same
    // value. Size starts at 1 to show that zero-length data reports 0, and the type pointer may be
    // null.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_BINARY, data, 0), ERROR_SUCCESS) << "empty default value";
    size = 1;
    EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, small, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    RegCloseKey(key);
}

TEST_F(RegistryTest, KeysAndHandles) {
    // Preset to non-null so the test sees a failed open clear it.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, u"Software\\Nothing", &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);

    HKEY parent = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\QEL", &parent), ERROR_SUCCESS);
    HKEY child = nullptr;
    // The child is created relative to the parent handle, and the missing middle key is made too;
    // the open that follows proves it.
    ASSERT_EQ(RegCreateKeyW(parent, u"Kalix16Pan\\Kalix16Pan", &child), ERROR_SUCCESS) << "parents are made";
    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, u"Software\\QEL\\Kalix16Pan", &again), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);

    HKEY same = nullptr;
    // A null subkey gives back the hive handle itself, and closing that predefined handle
    // succeeds.
    EXPECT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, nullptr, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, HKEY_CURRENT_USER);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);

    // An empty path component, a 256-character name and a null out pointer are all refused as
    // parameters.
    EXPECT_EQ(RegCreateKeyW(parent, u"a\\\\b", &again), ERROR_INVALID_PARAMETER) << "empty component";
    EXPECT_EQ(RegCreateKeyW(parent, std::u16string(256, u'n').c_str(), &again), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyW(parent, u"x", nullptr), ERROR_INVALID_PARAMETER);

    ASSERT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    // A closed handle cannot be closed or used again, and a made-up value is not a handle.
    EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE) << "closed twice";
    const BYTE byte = 1;
    EXPECT_EQ(RegSetValueExW(child, u"v", 0, REG_BINARY, &byte, 1), ERROR_INVALID_HANDLE)
        << "used after close";
    EXPECT_EQ(RegSetValueExW(reinterpret_cast<HKEY>(0x1234), u"v", 0, REG_BINARY, &byte, 1),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);

    // Values can also be stored directly at the hive root.
    ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"AtTheRoot", 0, REG_BINARY, &byte, 1), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"AtTheRoot", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 1u);
}

TEST_F(RegistryTest, StoreThatCannotBeUsed) {
    HKEY key = nullptr;
    // A state folder that does not exist means no store can be made; the key stays null.
    KxSetStateFolder(folder_.File("no-such-folder"));
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\QEL", &key), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(key, nullptr);

    KxSetStateFolder(folder_.Path());
    // 4096 bytes of 'g' are not a store file, so both create and open report a bad database.
    WriteTextFile(folder_.File("registry.db"), std::string(4096, 'g'));
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\QEL", &key), ERROR_BADDB);
    EXPECT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, u"Software\\QEL", &key), ERROR_BADDB);
}

// Keys opened, used and closed on several threads at once: each handle keeps its own
// connection, and the handle table stays consistent.
TEST_F(RegistryTest, ThreadsUseTheirOwnKeys) {
    // Each thread uses its own key, T0 to T3, and writes t*100+round, so thread 2 in round 3
    // writes 203. A value read from another thread's key would therefore not match. Each thread
    // writes only its own `failures` element, and all threads are joined before the comparison.
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const std::u16string name =
                u"Software\\Threads\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int round = 0; round < kRounds; ++round) {
                HKEY key = nullptr;
                const DWORD value = static_cast<DWORD>(t * 100 + round);
                DWORD read = 0;
                DWORD size = sizeof(read);
                // The chain stops at the first failing step, so a bad round counts once and the
                // steps after it are skipped.
                if (RegCreateKeyW(HKEY_CURRENT_USER, name.c_str(), &key) != ERROR_SUCCESS ||
                    RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof(value)) != ERROR_SUCCESS ||
                    RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size) !=
                        ERROR_SUCCESS ||
                    read != value || RegCloseKey(key) != ERROR_SUCCESS) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

} // namespace
} // namespace kalix::testing
