// Fixture of the Kalix16Wdm tests: a stepped machine with one Kalix16 and the system's
// drivers, so Plug and Play has loaded Kalix16Wdm on the engine's child device; and the
// filters it registered, found by their device interfaces.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/machine.h"
#include "tests/support/ks_client.h"

namespace kalix::wdm_test {

class WdmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The reference strings of the enabled interfaces of a category, sorted.
    static std::vector<std::string> Names(const GUID& category);
    // The audio-category link of the subdevice named `name` ("QEL_Wave1"); empty if none.
    static std::u16string LinkOf(const std::string& name);
    // Opens the filter of subdevice `name`; fails the test when it cannot.
    void OpenFilter(const std::string& name, ks_client::KsFile& filter);

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
};

std::string Narrow(const std::u16string& text);
std::u16string GuidText(const GUID& guid);

} // namespace kalix::wdm_test
