// A booted machine (virtual clock, stepped pacing) whose simulated devices get the test
// I/O driver, and the embedded transport installed for this test program: the Win32
// calls of the test reach the machine as a program's calls reach the daemon.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/embedded_transport.h"
#include "host/machine.h"
#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_events.h"
#include "tests/unit/nt_file_io/test_io_driver.h"

namespace kalix::win32::test {

using nt::test::kTestIoEcho;
using nt::test::kTestIoInterface;

class MachineIoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual int DeviceCount() const { return 1; }

    // The device paths SetupAPI lists for the test interface, in its order.
    std::vector<std::u16string> DevicePaths();
    // Opens the path for reading and writing (a failure fails the test).
    HANDLE OpenPath(const std::u16string& path);

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::EmbeddedTransportScope> transport_;
};

} // namespace kalix::win32::test
