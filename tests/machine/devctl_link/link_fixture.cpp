/*
 * Boots a stepped machine in a fresh state folder before each test, then installs the embedded
 * transport. Teardown goes in reverse order: it drops the transport, shuts the machine down, and
 * fails the test if Shutdown reports any pool blocks left. It then clears the program's state
 * folder and deletes it. PumpMessages drains this thread's message queue.
 */
#include "tests/machine/devctl_link/link_fixture.h"

#include <stdlib.h>

#include "host/standard_drivers.h"
#include "platform/win32/win_user.h"
#include "platform/wire/state_folder.h"
#include "tests/machine/support/machine_test_setup.h"

namespace kalix::devctl::test {

void LinkMachineTest::SetUp() {
    folder_ = machine_test::MakeStateFolder("devctl-link");
    ASSERT_FALSE(folder_.empty());
    host::MachineConfig config = machine_test::SteppedMachineConfig(folder_, DeviceCount());
    config.drivers = Drivers();
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;
    // This runs only after a successful boot, since the assert above returns from SetUp. TearDown
    // clears the folder again either way.
    KxSetStateFolder(folder_);
    transport_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "devctl-link-test");
}

void LinkMachineTest::TearDown() {
    transport_.reset();
    if (machine_ != nullptr) {
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
    }
    KxSetStateFolder("");
    machine_test::RemoveStateFolder(folder_);
}

std::vector<host::MachineDriver> LinkMachineTest::Drivers() const {
    return host::StandardDrivers();
}

void PumpMessages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

} // namespace kalix::devctl::test
