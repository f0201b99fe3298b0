/*
 * Sets up and tears down the shared admin fixture: each test gets a fresh state folder, a stepped
 * machine with two devices booted in it, and an embedded transport scope, and all three are
 * released again when the test ends. Status runs the status command and parses the reply as a JSON
 * object, and DeviceEntry picks a device out of that object by index.
 */
#include "tests/machine/admin/admin_fixture.h"

#include "host/standard_drivers.h"
#include "tests/machine/support/machine_test_setup.h"

namespace kalix::admin_test {

void AdminTest::SetUp() {
    folder_ = machine_test::MakeStateFolder("admin");
    // A failed ASSERT ends SetUp early, and TearDown then finds machine_ null and skips the
    // shutdown.
    ASSERT_FALSE(folder_.empty());
    std::string error;
    machine_ = host::Machine::Boot(machine_test::SteppedMachineConfig(folder_, 2), error);
    ASSERT_NE(machine_, nullptr) << error;
    // The transport scope is created only after the machine has booted.
    transport_ = std::make_unique<host::EmbeddedTransportScope>();
}

void AdminTest::TearDown() {
    // The transport is released before the machine shuts down, and the shutdown has to return 0.
    transport_.reset();
    if (machine_) {
        EXPECT_EQ(machine_->Shutdown(), 0u);
    }
    machine_test::RemoveStateFolder(folder_);
}

wire::JsonValue AdminTest::Status() {
    const host::AdminReply reply = Run({"status"});
    EXPECT_EQ(reply.status, 0) << reply.text;
    std::string error;
    std::optional<wire::JsonValue> status = wire::ParseJson(reply.text, &error);
    EXPECT_TRUE(status && status->IsObject()) << error << ": " << reply.text;
    return status ? std::move(*status) : wire::JsonValue();
}

const wire::JsonValue& DeviceEntry(const wire::JsonValue& status, size_t index) {
    // Returned when "devices" is missing or the index is past its end, so callers always get a
    // value to call Find on.
    static const wire::JsonValue kNull;
    const wire::JsonValue* devices = status.Find("devices");
    return devices != nullptr && index < devices->Items().size() ? devices->Items()[index] : kNull;
}

} // namespace kalix::admin_test
