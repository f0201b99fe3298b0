/*
 * Tests how a store keeps values under one key: the raw bytes of every type, the empty name as a
 * separate value, case-insensitive names that keep their first spelling, listing in creation
 * order, and statuses for missing keys, missing values and bad input. Each test starts from kKey,
 * created on a fresh database by the fixture. The last two tests check that a second store on the
 * same file sees every write, and that values survive closing and reopening.
 */
#include "registry_test_support.h"

#include <gmock/gmock.h>

namespace kalix::registry::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\0005";

class RegistryValuesTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(store_->CreateKey(kKey), RegStatus::Ok);
    }

    // Uses EXPECT because the helper returns a value; if listing fails, it returns the names of
    // whatever EnumValues left in values.
    std::vector<std::string> ValueNames(const std::string& key) {
        std::vector<RegValue> values;
        EXPECT_EQ(store_->EnumValues(key, values), RegStatus::Ok) << store_->LastMessage();
        std::vector<std::string> names;
        names.reserve(values.size());
        for (const RegValue& value : values) {
            names.push_back(value.name);
        }
        return names;
    }
};

// Byte i is (i*7+3) mod 256, for example 3, 10 and 17 for i = 0, 1 and 2, and 6 for i = 37 (262 -
// 256). Changing bytes catch shifted or truncated data that a one-byte fill would miss.
std::vector<uint8_t> Pattern(std::size_t size) {
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}

TEST_F(RegistryValuesTest, EveryTypeKeepsItsRawBytes) {
    // Covers each type plus an empty binary and a 1 MiB (1 << 20 bytes) binary; the one-byte Dword
    // shows that data length is not checked against the type.
    const struct {
        const char* name;
        RegType type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"MixerKALIX16160", RegType::Binary, Pattern(1884)},
        {"Binary empty", RegType::Binary, {}},
        {"Sz", RegType::Sz, {'H', 0, 'i', 0, 0, 0}},
        {"ExpandSz", RegType::ExpandSz, {'%', 0, 'X', 0, '%', 0, 0, 0}},
        {"MultiSz", RegType::MultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {"Dword", RegType::Dword, {0x44, 0xAC, 0x00, 0x00}},
        {"Qword", RegType::Qword, {1, 2, 3, 4, 5, 6, 7, 0x80}},
        {"None", RegType::None, {0x00}},
        // Raw data of any length, whatever the type says.
        {"Short dword", RegType::Dword, {0x01}},
        {"Large", RegType::Binary, Pattern(1 << 20)},
    };
    // All values are written before any is read back, so a write that clobbered another value
    // would show up in the second loop.
    for (const auto& c : cases) {
        ASSERT_EQ(store_->SetValue(kKey, c.name, c.type, c.data), RegStatus::Ok) << c.name;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegValue value;
        ASSERT_EQ(store_->QueryValue(kKey, c.name, value), RegStatus::Ok);
        EXPECT_EQ(value.name, c.name);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data);
    }
}

TEST_F(RegistryValuesTest, EmptyNameIsTheDefaultValueOfTheKey) {
    ASSERT_EQ(store_->SetValue(kKey, "", RegType::Sz, {'d', 0, 0, 0}), RegStatus::Ok);
    // An empty name and a single space are two different values.
    ASSERT_EQ(store_->SetValue(kKey, " ", RegType::Sz, {'s', 0, 0, 0}), RegStatus::Ok);

    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "", value), RegStatus::Ok);
    EXPECT_EQ(value.name, "");
    EXPECT_EQ(value.data, (std::vector<uint8_t>{'d', 0, 0, 0}));
    // The empty-named value is listed like any other, first because it was created first.
    EXPECT_THAT(ValueNames(kKey), ElementsAre("", " "));
    ASSERT_EQ(store_->DeleteValue(kKey, ""), RegStatus::Ok);
    EXPECT_EQ(store_->QueryValue(kKey, "", value), RegStatus::ValueNotFound);
}

TEST_F(RegistryValuesTest, OverwriteReplacesTypeAndDataButKeepsNameAndPlace) {
    ASSERT_EQ(store_->SetValue(kKey, "First", RegType::Binary, Filled(1884, 0xAA)), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue(kKey, "Mixer", RegType::Binary, Filled(1884, 0xAA)), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue(kKey, "Last", RegType::Binary, Filled(4, 0xAA)), RegStatus::Ok);

    // Writing MIXER overwrites Mixer, since names compare without case. The checks below confirm
    // the stored spelling, the second position and that no entry was added. Type and size change
    // from a 1884-byte Binary to a 4-byte Dword.
    ASSERT_EQ(store_->SetValue(kKey, "MIXER", RegType::Dword, Filled(4, 0x11)), RegStatus::Ok);

    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "mixer", value), RegStatus::Ok);
    EXPECT_EQ(value.name, "Mixer");
    EXPECT_EQ(value.type, RegType::Dword);
    EXPECT_EQ(value.data, Filled(4, 0x11));
    EXPECT_THAT(ValueNames(kKey), ElementsAre("First", "Mixer", "Last"));
}

TEST_F(RegistryValuesTest, EnumValuesFollowsCreationOrder) {
    for (const char* name : {"b", "a", "C", "d"}) {
        ASSERT_EQ(store_->SetValue(kKey, name, RegType::Dword, Filled(4, 0)), RegStatus::Ok);
    }
    // Trace: b, a, C and d are created; deleting "A" removes a; the new a goes to the end;
    // deleting d leaves b, C, a. A value that is deleted and written again loses its old place.
    ASSERT_EQ(store_->DeleteValue(kKey, "A"), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue(kKey, "a", RegType::Dword, Filled(4, 1)), RegStatus::Ok);
    ASSERT_EQ(store_->DeleteValue(kKey, "d"), RegStatus::Ok);

    std::vector<RegValue> values;
    ASSERT_EQ(store_->EnumValues(kKey, values), RegStatus::Ok);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "b");
    EXPECT_EQ(values[1].name, "C");
    EXPECT_EQ(values[2].name, "a");
    EXPECT_EQ(values[2].data, Filled(4, 1));
}

TEST_F(RegistryValuesTest, ValuesBelongToOneKey) {
    const std::string child = std::string(kKey) + "\\Child";
    ASSERT_EQ(store_->CreateKey(child), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue(kKey, "Mixer", RegType::Binary, Filled(4, 1)), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue(child, "Mixer", RegType::Binary, Filled(4, 2)), RegStatus::Ok);

    // Deleting from the parent must leave the child's value of the same name alone.
    ASSERT_EQ(store_->DeleteValue(kKey, "Mixer"), RegStatus::Ok);

    RegValue value;
    ASSERT_EQ(store_->QueryValue(child, "Mixer", value), RegStatus::Ok);
    EXPECT_EQ(value.data, Filled(4, 2));
    EXPECT_THAT(ValueNames(kKey), IsEmpty());
}

TEST_F(RegistryValuesTest, MissingKeyAndMissingValueAreTold) {
    const std::string noKey = std::string(kKey) + "\\Missing";
    RegValue value;
    std::vector<RegValue> values;

    // Each call must tell KeyNotFound apart from ValueNotFound.
    EXPECT_EQ(store_->QueryValue(noKey, "Mixer", value), RegStatus::KeyNotFound);
    EXPECT_EQ(store_->QueryValue(kKey, "Mixer", value), RegStatus::ValueNotFound);
    EXPECT_FALSE(store_->LastMessage().empty());
    EXPECT_EQ(store_->DeleteValue(noKey, "Mixer"), RegStatus::KeyNotFound);
    EXPECT_EQ(store_->DeleteValue(kKey, "Mixer"), RegStatus::ValueNotFound);
    EXPECT_EQ(store_->EnumValues(noKey, values), RegStatus::KeyNotFound);

    // A write to a missing key creates neither the key nor the value.
    EXPECT_EQ(store_->SetValue(noKey, "Mixer", RegType::Binary, Filled(4, 1)), RegStatus::KeyNotFound);
    EXPECT_FALSE(store_->KeyExists(noKey));

    // A success clears the message of the failure before it.
    ASSERT_EQ(store_->SetValue(kKey, "Mixer", RegType::Binary, Filled(4, 1)), RegStatus::Ok);
    EXPECT_EQ(store_->LastMessage(), "");
}

TEST_F(RegistryValuesTest, BadNamesAndTypesAreRejectedAndNothingIsWritten) {
    // Rejected inputs are a name one character over kMaxValueNameLength, a name with an embedded
    // NUL, and three type codes the store does not accept. The embedded NUL needs the explicit
    // length 6, because a plain literal would end the string at Mix.
    const struct {
        std::string name;
        RegType type;
    } rejected[] = {
        {std::string(kMaxValueNameLength + 1, 'v'), RegType::Binary},
        {std::string("Mix\0er", 6), RegType::Binary},
        {"DwordBigEndian", static_cast<RegType>(5)},
        {"Link", static_cast<RegType>(6)},
        {"Huge", static_cast<RegType>(0xFFFFFFFFu)},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(::testing::PrintToString(r.name));
        EXPECT_EQ(store_->SetValue(kKey, r.name, r.type, Filled(4, 1)), RegStatus::InvalidArgument);
        EXPECT_FALSE(store_->LastMessage().empty());
    }
    // No rejected write may leave a value behind.
    EXPECT_THAT(ValueNames(kKey), IsEmpty());

    // A name of exactly kMaxValueNameLength is accepted, which bounds the limit from the other
    // side.
    const std::string longest(kMaxValueNameLength, 'v');
    ASSERT_EQ(store_->SetValue(kKey, longest, RegType::Binary, Filled(4, 1)), RegStatus::Ok);
    RegValue value;
    EXPECT_EQ(store_->QueryValue(kKey, longest, value), RegStatus::Ok);
}

// The second store sees the first store's write, and the first sees the second's delete, without
// either being reopened.
TEST_F(RegistryValuesTest, SecondStoreOnTheSameFileSeesEveryWrite) {
    std::unique_ptr<Store> other = OpenStore();
    ASSERT_NE(other, nullptr);

    ASSERT_EQ(store_->SetValue(kKey, "Mixer", RegType::Binary, Filled(1884, 1)), RegStatus::Ok);
    RegValue value;
    ASSERT_EQ(other->QueryValue(kKey, "Mixer", value), RegStatus::Ok);
    EXPECT_EQ(value.data, Filled(1884, 1));

    ASSERT_EQ(other->DeleteValue(kKey, "Mixer"), RegStatus::Ok);
    EXPECT_EQ(store_->QueryValue(kKey, "Mixer", value), RegStatus::ValueNotFound);
}

TEST_F(RegistryValuesTest, ValuesSurviveClosingAndReopening) {
    ASSERT_EQ(store_->SetValue(kKey, "Mixer", RegType::Binary, Pattern(1884)), RegStatus::Ok);
    // Destroying the store closes the file, so the reopen below reads only what the file holds.
    store_.reset();

    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "Mixer", value), RegStatus::Ok);
    EXPECT_EQ(value.data, Pattern(1884));
}

} // namespace
} // namespace kalix::registry::testing
