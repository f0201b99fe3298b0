#include "tests/machine/devctl_link/link_fixture.h"

#include <stdlib.h>

#include <filesystem>

#include "host/standard_drivers.h"
#include "platform/win32/state_folder.h"
#include "platform/win32/win_user.h"

namespace kalix::devctl::test {

void LinkMachineTest::SetUp() {
    char pattern[] = "/tmp/kx-devctl-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    host::MachineConfig config;
    config.stateFolder = folder_;
    config.deviceCount = DeviceCount();
    config.pacing = host::Pacing::Stepped;
    config.clock = KxClockKind::Virtual;
    config.drivers = Drivers();
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;
    KxSetStateFolder(folder_);
    transport_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "devctl-link-test");
}

void LinkMachineTest::TearDown() {
    transport_.reset();
    if (machine_ != nullptr) {
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
    }
    KxSetStateFolder("");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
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
