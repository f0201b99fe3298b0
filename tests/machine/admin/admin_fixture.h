// A booted machine (stepped pacing, virtual clock) with Kalix16Drv on two simulated
// Kalix16s and the embedded transport installed, so that admin commands run against it
// as the daemon runs them and the kalix16 tool's device I/O reaches it as a program's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/admin_commands.h"
#include "host/embedded_transport.h"
#include "host/machine.h"
#include "platform/wire/admin_json.h"

namespace kalix::admin_test {

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    host::AdminReply Run(const std::vector<std::string>& words) {
        return host::RunAdminCommand(*machine_, words);
    }
    // "status", parsed (a reply that is not a JSON object fails the test).
    wire::JsonValue Status();
    // Completes IN and OUT transfers of the device until `done` or `limit` steps of each.
    template <typename Done> bool StepUntil(int device, Done done, int limit = 64) {
        for (int i = 0; i < limit && !done(); ++i) {
            if (machine_->Device(device).StepIn() != STATUS_SUCCESS ||
                machine_->Device(device).StepOut() != STATUS_SUCCESS) {
                return false;
            }
        }
        return done();
    }

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::EmbeddedTransportScope> transport_;
};

// The device entry `index` of a status (null when there is none).
const wire::JsonValue& DeviceEntry(const wire::JsonValue& status, size_t index);

} // namespace kalix::admin_test
