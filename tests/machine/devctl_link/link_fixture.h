// A booted machine (virtual clock, stepped pacing) with Kalix16Drv on its simulated
// devices, the embedded transport installed for this test program and the machine's
// state folder as the program's (its window station holds the listener's window).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/embedded_transport.h"
#include "host/machine.h"

namespace kalix::devctl::test {

class LinkMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual int DeviceCount() const { return 1; }
    // The drivers the machine carries: Kalix16Drv unless a test says otherwise.
    virtual std::vector<host::MachineDriver> Drivers() const;

    sim::Kalix16Device& Device(int index) { return machine_->Device(index).Device(); }
    // Completes OUT transfers of device `index` one by one until `done` holds; at most
    // `limit` of them. Returns whether it held.
    template <typename Done> bool StepOutUntil(int index, Done done, int limit = 200) {
        for (int step = 0; step < limit; ++step) {
            if (done()) {
                return true;
            }
            if (!NT_SUCCESS(machine_->Device(index).StepOut())) {
                return false;
            }
        }
        return done();
    }

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::EmbeddedTransportScope> transport_;
};

// Runs the messages waiting for this thread's windows (sent first, then posted).
void PumpMessages();

} // namespace kalix::devctl::test
