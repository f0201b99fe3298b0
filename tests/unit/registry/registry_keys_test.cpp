/*
 * Exercises how the registry store handles keys. A path is a backslash-separated list of names
 * under a root. Matching ignores ASCII case but keeps the first spelling. Enumeration lists direct
 * children sorted by their upper-case form. Deletion refuses keys that still have children and
 * removes a key's values with it. Malformed paths make every call return InvalidArgument and leave
 * a message, without creating anything.
 */
#include "registry_test_support.h"

#include <gmock/gmock.h>

namespace kalix::registry::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RegistryKeysTest : public RegistryTest {};

TEST_F(RegistryKeysTest, CreateKeyCreatesEveryMissingParent) {
    // One call creates the root and each missing level below it.
    ASSERT_EQ(store_->CreateKey("HKCU\\Software\\QEL\\Kalix16Pan"), RegStatus::Ok);

    for (const char* path :
         {"HKCU", "HKCU\\Software", "HKCU\\Software\\QEL", "HKCU\\Software\\QEL\\Kalix16Pan"}) {
        EXPECT_TRUE(store_->KeyExists(path)) << path;
    }
    std::vector<std::string> names;
    ASSERT_EQ(store_->EnumSubkeys("HKCU\\Software", names), RegStatus::Ok);
    // Only the direct child is listed: Kalix16Pan, two levels down, is not.
    EXPECT_THAT(names, ElementsAre("QEL"));
    // Checking a missing key does not create it.
    EXPECT_FALSE(store_->KeyExists("HKCU\\Software\\QEL\\Kalix16Pan\\Missing"));
}

TEST_F(RegistryKeysTest, CreatingAnExistingKeyKeepsItsValuesAndSubkeys) {
    ASSERT_EQ(store_->CreateKey("HKCU\\Software\\QEL\\Snap"), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue("HKCU\\Software\\QEL", "Mixer", RegType::Binary, Filled(8, 1)), RegStatus::Ok);

    // Creating a key that already exists returns Ok and keeps the value and subkey added before.
    ASSERT_EQ(store_->CreateKey("HKCU\\Software\\QEL"), RegStatus::Ok);

    RegValue value;
    EXPECT_EQ(store_->QueryValue("HKCU\\Software\\QEL", "Mixer", value), RegStatus::Ok);
    EXPECT_TRUE(store_->KeyExists("HKCU\\Software\\QEL\\Snap"));
}

TEST_F(RegistryKeysTest, PathsMatchWithoutRegardToAsciiCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(store_->CreateKey("HKCU\\Software\\QEL"), RegStatus::Ok);
    // The existing levels are reused under their first spelling, and only the new last name keeps
    // this call's spelling.
    ASSERT_EQ(store_->CreateKey("hkcu\\SOFTWARE\\qel\\Kalix16_Cmd"), RegStatus::Ok);

    EXPECT_TRUE(store_->KeyExists("HkCu\\sOfTwArE\\Qel\\KALIX16_CMD"));
    std::vector<std::string> names;
    ASSERT_EQ(store_->EnumSubkeys("hkcu", names), RegStatus::Ok);
    EXPECT_THAT(names, ElementsAre("Software"));
    ASSERT_EQ(store_->EnumSubkeys("HKCU\\software", names), RegStatus::Ok);
    EXPECT_THAT(names, ElementsAre("QEL"));
    ASSERT_EQ(store_->EnumSubkeys("HKCU\\Software\\QEL", names), RegStatus::Ok);
    EXPECT_THAT(names, ElementsAre("Kalix16_Cmd"));
}

TEST_F(RegistryKeysTest, OnlyAsciiLettersAreFolded) {
    // "\xC3\x84" and "\xC3\xA4" are the UTF-8 forms of an upper- and lower-case A umlaut.
    ASSERT_EQ(store_->CreateKey("HKCU\\\xC3\x84"), RegStatus::Ok);
    EXPECT_FALSE(store_->KeyExists("HKCU\\\xC3\xA4"));
    // '[' (0x5B) and '{' (0x7B) differ by 0x20, as upper- and lower-case letters do, yet they are
    // not folded together.
    ASSERT_EQ(store_->CreateKey("HKCU\\[x]"), RegStatus::Ok);
    EXPECT_FALSE(store_->KeyExists("HKCU\\{X}"));
}

TEST_F(RegistryKeysTest, EnumSubkeysListsDirectChildrenSortedWithoutRegardToCase) {
    for (const char* path : {"HKLM\\Root\\b", "HKLM\\Root\\_under", "HKLM\\Root\\C\\Deeper", "HKLM\\Root\\a2",
                             "HKLM\\Root\\A1", "HKLM\\Other"}) {
        ASSERT_EQ(store_->CreateKey(path), RegStatus::Ok) << path;
    }
    std::vector<std::string> names;
    ASSERT_EQ(store_->EnumSubkeys("HKLM\\Root", names), RegStatus::Ok);
    // Ordered by the upper-case form, so '_' (0x5F) comes after the letters.
    EXPECT_THAT(names, ElementsAre("A1", "a2", "b", "C", "_under"));

    ASSERT_EQ(store_->EnumSubkeys("HKLM\\Root\\C\\Deeper", names), RegStatus::Ok);
    EXPECT_THAT(names, IsEmpty());
    // On KeyNotFound the output vector is emptied rather than left holding "stale".
    names = {"stale"};
    EXPECT_EQ(store_->EnumSubkeys("HKLM\\Nowhere", names), RegStatus::KeyNotFound);
    EXPECT_THAT(names, IsEmpty());
}

TEST_F(RegistryKeysTest, DeleteKeyRefusesWhileSubkeysExist) {
    ASSERT_EQ(store_->CreateKey("HKLM\\Parent\\Child"), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue("HKLM\\Parent", "v", RegType::Dword, Filled(4, 7)), RegStatus::Ok);

    // The refusal leaves a message and keeps the child and the parent's value.
    EXPECT_EQ(store_->DeleteKey("HKLM\\Parent"), RegStatus::InvalidArgument);
    EXPECT_FALSE(store_->LastMessage().empty());
    EXPECT_TRUE(store_->KeyExists("HKLM\\Parent\\Child"));
    RegValue value;
    EXPECT_EQ(store_->QueryValue("HKLM\\Parent", "v", value), RegStatus::Ok);

    // The child can be named in any case for deletion. Once it is gone, the parent can be deleted
    // too, and HKLM remains with no subkeys.
    EXPECT_EQ(store_->DeleteKey("hklm\\parent\\CHILD"), RegStatus::Ok);
    EXPECT_EQ(store_->DeleteKey("HKLM\\Parent"), RegStatus::Ok);
    EXPECT_FALSE(store_->KeyExists("HKLM\\Parent"));
    std::vector<std::string> names;
    ASSERT_EQ(store_->EnumSubkeys("HKLM", names), RegStatus::Ok);
    EXPECT_THAT(names, IsEmpty());
}

TEST_F(RegistryKeysTest, DeletedKeyTakesItsValuesAlong) {
    ASSERT_EQ(store_->CreateKey("HKLM\\Gone"), RegStatus::Ok);
    ASSERT_EQ(store_->SetValue("HKLM\\Gone", "a", RegType::Binary, Filled(16, 1)), RegStatus::Ok);
    // Even the value with the empty name goes with its key.
    ASSERT_EQ(store_->SetValue("HKLM\\Gone", "", RegType::Binary, Filled(16, 2)), RegStatus::Ok);

    ASSERT_EQ(store_->DeleteKey("HKLM\\Gone"), RegStatus::Ok);
    // A second delete finds nothing.
    EXPECT_EQ(store_->DeleteKey("HKLM\\Gone"), RegStatus::KeyNotFound);

    // A key created again under the same name starts empty.
    ASSERT_EQ(store_->CreateKey("HKLM\\Gone"), RegStatus::Ok);
    std::vector<RegValue> values;
    ASSERT_EQ(store_->EnumValues("HKLM\\Gone", values), RegStatus::Ok);
    EXPECT_THAT(values, IsEmpty());
}

TEST_F(RegistryKeysTest, KeyNamesUpToTheLimitAreAccepted) {
    // A name of exactly kMaxKeyNameLength characters is accepted. One more character is rejected
    // in the malformed cases below.
    const std::string longest = "HKLM\\" + std::string(kMaxKeyNameLength, 'k');
    ASSERT_EQ(store_->CreateKey(longest), RegStatus::Ok);
    EXPECT_TRUE(store_->KeyExists(longest));
}

TEST_F(RegistryKeysTest, MalformedPathsAreRejectedByEveryCall) {
    ASSERT_EQ(store_->CreateKey("HKLM\\Key"), RegStatus::Ok);
    // Cases: empty path, a lone separator, leading and trailing separators, an empty name between
    // two separators, a name one character over the limit, and an embedded NUL, which the explicit
    // length of 8 keeps in the string.
    const std::string malformed[] = {
        "",
        "\\",
        "\\HKLM\\Key",
        "HKLM\\Key\\",
        "HKLM\\\\Key",
        "HKLM\\" + std::string(kMaxKeyNameLength + 1, 'k'),
        std::string("HKLM\\K\0y", 8),
    };
    for (const std::string& path : malformed) {
        // Prints the path with each failure so the case can be told apart, including the NUL one.
        SCOPED_TRACE(::testing::PrintToString(path));
        std::vector<std::string> names;
        std::vector<RegValue> values;
        RegValue value;
        EXPECT_EQ(store_->CreateKey(path), RegStatus::InvalidArgument);
        EXPECT_FALSE(store_->LastMessage().empty());
        EXPECT_FALSE(store_->KeyExists(path));
        EXPECT_EQ(store_->DeleteKey(path), RegStatus::InvalidArgument);
        EXPECT_EQ(store_->EnumSubkeys(path, names), RegStatus::InvalidArgument);
        EXPECT_EQ(store_->SetValue(path, "v", RegType::Binary, {}), RegStatus::InvalidArgument);
        EXPECT_EQ(store_->QueryValue(path, "v", value), RegStatus::InvalidArgument);
        EXPECT_EQ(store_->DeleteValue(path, "v"), RegStatus::InvalidArgument);
        EXPECT_EQ(store_->EnumValues(path, values), RegStatus::InvalidArgument);
        EXPECT_EQ(store_->Update(path, "v", [](const RegValue*) { return std::nullopt; }),
                  RegStatus::InvalidArgument);
    }
    // Nothing half-created by a path that was rejected part-way through.
    std::vector<std::string> names;
    // Only the key created before the loop exists under HKLM.
    ASSERT_EQ(store_->EnumSubkeys("HKLM", names), RegStatus::Ok);
    EXPECT_THAT(names, ElementsAre("Key"));
}

} // namespace
} // namespace kalix::registry::testing
