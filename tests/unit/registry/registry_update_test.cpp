/*
 * Tests Store::Update, which hands a callback the current value of a name, or a null pointer when
 * the value is absent, and stores what the callback returns. Returning nullopt leaves everything
 * as it was. A result with an unknown type is rejected and nothing is stored. A missing key fails
 * before the callback runs. The last test checks that neither a thrown exception nor an
 * InvalidArgument failure keeps the write lock, using a second store on the same file that does
 * not wait.
 */
#include "registry_test_support.h"

#include <gmock/gmock.h>

#include <stdexcept>

namespace kalix::registry::testing {
namespace {

constexpr const char* kKey = "HKCU\\Software\\QEL\\Kalix16Pan\\Kalix16Pan";

class RegistryUpdateTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // Every test works under kKey, so the key exists before each test starts.
        ASSERT_EQ(store_->CreateKey(kKey), RegStatus::Ok);
    }
};

TEST_F(RegistryUpdateTest, ChangeSeesTheCurrentValueAndStoresItsResult) {
    ASSERT_EQ(store_->SetValue(kKey, "Kalix16Config", RegType::Binary, Filled(348, 0x10)), RegStatus::Ok);

    RegValue seen;
    // The name is spelled in a different case from the stored one; the lookup must still find it,
    // and the callback sees the stored spelling.
    const RegStatus status = store_->Update(kKey, "KALIX16CONFIG", [&](const RegValue* current) {
        EXPECT_NE(current, nullptr);
        if (current != nullptr) {
            seen = *current;
        }
        // The name in the returned value is ignored; the stored value keeps the name
        // Kalix16Config, as checked below.
        return RegValue{"ignored", RegType::Binary, Filled(348, 0x20)};
    });
    ASSERT_EQ(status, RegStatus::Ok) << store_->LastMessage();

    EXPECT_EQ(seen.name, "Kalix16Config");
    EXPECT_EQ(seen.type, RegType::Binary);
    EXPECT_EQ(seen.data, Filled(348, 0x10));
    std::vector<RegValue> values;
    ASSERT_EQ(store_->EnumValues(kKey, values), RegStatus::Ok);
    // Exactly one value afterwards shows that the update replaced the existing value rather than
    // adding one under the other spelling.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "Kalix16Config");
    EXPECT_EQ(values[0].data, Filled(348, 0x20));
}

TEST_F(RegistryUpdateTest, AbsentValueIsOfferedAsNullAndCreated) {
    bool sawNull = false;
    ASSERT_EQ(store_->Update(kKey, "Kalix16LoadDefault",
                             [&](const RegValue* current) {
                                 sawNull = current == nullptr;
                                 // An empty name in the result takes the name passed to Update, as
                                 // the QueryValue check below shows.
                                 return RegValue{"", RegType::Dword, {1, 0, 0, 0}};
                             }),
              RegStatus::Ok);
    EXPECT_TRUE(sawNull);
    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "Kalix16LoadDefault", value), RegStatus::Ok);
    EXPECT_EQ(value.name, "Kalix16LoadDefault");
    EXPECT_EQ(value.data, (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(RegistryUpdateTest, NoResultLeavesTheValueAsItWas) {
    ASSERT_EQ(store_->SetValue(kKey, "Kept", RegType::Dword, Filled(4, 9)), RegStatus::Ok);
    // Returning nullopt means no change: the existing value keeps its data, and the absent name is
    // not created, yet both calls report Ok.
    const auto leave = [](const RegValue*) -> std::optional<RegValue> { return std::nullopt; };

    EXPECT_EQ(store_->Update(kKey, "Kept", leave), RegStatus::Ok);
    EXPECT_EQ(store_->Update(kKey, "Absent", leave), RegStatus::Ok);

    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "Kept", value), RegStatus::Ok);
    EXPECT_EQ(value.data, Filled(4, 9));
    EXPECT_EQ(store_->QueryValue(kKey, "Absent", value), RegStatus::ValueNotFound);
}

TEST_F(RegistryUpdateTest, MissingKeyFailsWithoutCallingChange) {
    bool called = false;
    EXPECT_EQ(store_->Update("HKCU\\Missing", "v",
                             [&](const RegValue*) -> std::optional<RegValue> {
                                 called = true;
                                 return std::nullopt;
                             }),
              RegStatus::KeyNotFound);
    // The callback must not run when the key does not exist.
    EXPECT_FALSE(called);
}

TEST_F(RegistryUpdateTest, UnknownTypeInTheResultIsRejectedAndNothingChanges) {
    ASSERT_EQ(store_->SetValue(kKey, "v", RegType::Dword, Filled(4, 1)), RegStatus::Ok);
    EXPECT_EQ(store_->Update(kKey, "v",
                             [](const RegValue*) {
                                 // 99 is outside the accepted RegType values, so the whole update
                                 // is refused and the earlier four bytes of 1 remain.
                                 return RegValue{"v", static_cast<RegType>(99), Filled(4, 2)};
                             }),
              RegStatus::InvalidArgument);
    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "v", value), RegStatus::Ok);
    EXPECT_EQ(value.data, Filled(4, 1));
}

// After a failed or abandoned update the write lock must be free again: a second
// store that does not wait at all can still write.
TEST_F(RegistryUpdateTest, WriteLockIsReleasedAfterAFailureOrAnException) {
    // With a zero wait, this store fails at once if store_ still holds the write lock, so each
    // success below proves the lock was released.
    std::unique_ptr<Store> impatient = OpenStore(OpenOptions{std::chrono::milliseconds(0)});
    ASSERT_NE(impatient, nullptr);
    ASSERT_EQ(store_->SetValue(kKey, "v", RegType::Dword, Filled(4, 1)), RegStatus::Ok);

    // The callback's exception must come out of Update unchanged; the next write then shows the
    // lock was not kept.
    EXPECT_THROW(store_->Update(kKey, "v",
                                [](const RegValue*) -> std::optional<RegValue> {
                                    throw std::runtime_error("caller's failure");
                                }),
                 std::runtime_error);
    EXPECT_EQ(impatient->SetValue(kKey, "v", RegType::Dword, Filled(4, 2)), RegStatus::Ok)
        << impatient->LastMessage();

    // A rejected result type is the other failure path; again, the impatient store must be able to
    // write afterwards.
    EXPECT_EQ(store_->Update(kKey, "v",
                             [](const RegValue*) {
                                 return RegValue{"v", RegType(99), {}};
                             }),
              RegStatus::InvalidArgument);
    EXPECT_EQ(impatient->SetValue(kKey, "v", RegType::Dword, Filled(4, 3)), RegStatus::Ok)
        << impatient->LastMessage();

    RegValue value;
    ASSERT_EQ(store_->QueryValue(kKey, "v", value), RegStatus::Ok);
    // Four bytes of 3 show that the impatient store's last write landed and that neither failed
    // update overwrote it.
    EXPECT_EQ(value.data, Filled(4, 3));
}

} // namespace
} // namespace kalix::registry::testing
