/*
 * Boots a fresh stepped machine in its own state folder for each test, shuts it down afterwards,
 * and turns device-interface links into the reference names the tests use to find filters. SetUp
 * makes the folder before booting, because the machine's config is built from that folder.
 * TearDown shuts the machine down and checks that no pool blocks are left before it removes the
 * folder. Names, LinkOf and OpenFilter all go through KxEnumerateDeviceInterfaces and Narrow, so a
 * filter is found by the reference part of its link. GuidText formats a GUID as braced upper-case
 * hex.
 */
#include "tests/machine/wdm/wdm_fixture.h"

#include <algorithm>

#include "platform/nt/device_interface.h"
#include "tests/machine/support/machine_test_setup.h"

namespace kalix::wdm_test {

void WdmTest::SetUp() {
    folder_ = machine_test::MakeStateFolder("wdm");
    ASSERT_FALSE(folder_.empty());
    std::string error;
    machine_ = host::Machine::Boot(machine_test::SteppedMachineConfig(folder_), error);
    ASSERT_NE(machine_, nullptr) << error;
}

void WdmTest::TearDown() {
    if (machine_) {
        // Shutdown returns how many pool blocks are still allocated, so any nonzero result means a
        // leak across the test.
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
        machine_.reset();
    }
    machine_test::RemoveStateFolder(folder_);
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        // Each UTF-16 unit is cut to its low 8 bits, so the result matches the text only for
        // characters below 0x100.
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::u16string GuidText(const GUID& guid) {
    // The braced form takes 38 characters: 1+8+1+4+1+4+1+2+2+1+12+1. The 39th slot is never
    // written.
    WCHAR text[39];
    static const char kHex[] = "0123456789ABCDEF";
    int at = 0;
    auto put = [&](unsigned long long value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            // Hex digits are written from the most significant nibble down. For value 0x1A with 2
            // digits, i=1 gives '1' and i=0 gives 'A'.
            text[at++] = static_cast<WCHAR>(kHex[(value >> (4 * i)) & 0xF]);
        }
    };
    text[at++] = '{';
    put(guid.Data1, 8);
    text[at++] = '-';
    put(guid.Data2, 4);
    text[at++] = '-';
    put(guid.Data3, 4);
    text[at++] = '-';
    // The first two bytes of Data4 form the fourth group, and the remaining six bytes form the
    // last group.
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    text[at++] = '-';
    for (int i = 2; i < 8; ++i) {
        put(guid.Data4[i], 2);
    }
    text[at++] = '}';
    // No terminator is stored, so the string is built from exactly `at` (38) characters.
    return std::u16string(text, text + at);
}

std::vector<std::string> WdmTest::Names(const GUID& category) {
    std::vector<std::string> names;
    for (const std::u16string& link : KxEnumerateDeviceInterfaces(category)) {
        names.push_back(Narrow(ks_client::ReferenceOf(link)));
    }
    // Sorting makes the result independent of enumeration order, so tests can compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::u16string WdmTest::LinkOf(const std::string& name) {
    for (const std::u16string& link : KxEnumerateDeviceInterfaces(KSCATEGORY_AUDIO)) {
        if (Narrow(ks_client::ReferenceOf(link)) == name) {
            return link;
        }
    }
    // An empty link means no audio interface carries that reference; OpenFilter treats this as
    // failure.
    return {};
}

void WdmTest::OpenFilter(const std::string& name, ks_client::KsFile& filter) {
    const std::u16string link = LinkOf(name);
    // A fatal assertion here only returns from this helper. The calling test keeps running, with
    // `filter` left unopened.
    ASSERT_FALSE(link.empty()) << name << " has no audio interface";
    ASSERT_EQ(filter.Open(link), STATUS_SUCCESS) << name;
}

} // namespace kalix::wdm_test
