// The machine's admin commands: the status it reports, plugging and unplugging, sleep
// and wake, and the replies to commands it cannot carry out.
#include "tests/machine/admin/admin_fixture.h"

#include "devctl/device_link.h"
#include "platform/wire/admin_request.h"
#include "shared/device_interface.h"
#include "sim/kalix16_on_bus.h"

namespace kalix::admin_test {
namespace {

using wire::JsonValue;

// A missing or non-numeric member records a failure but returns -1, so the test keeps running and
// any comparison with an expected count fails.
double Number(const JsonValue& object, const char* key) {
    const JsonValue* member = object.Find(key);
    EXPECT_TRUE(member != nullptr && member->IsNumber()) << key;
    return member != nullptr ? member->AsNumber() : -1;
}

// The machine is booted with two stepped devices, and the status must show device 1's registers as
// they are now, not as the driver last set them.
TEST_F(AdminTest, StatusReportsEachDeviceAsTheMachineAndTheDeviceSeeIt) {
    {
        // What the device itself holds shows as it is, not as the driver last set it.
        sim::Kalix16Device::Access access = machine_->Device(1).Device().Lock();
        access.registers.SetOutputGain(3, 100);
        // These bytes should appear in the status as firmware revision "B", major 2, minor 5, as
        // checked for the second device below.
        access.registers.SetVersionBytes({'B', 2, 5, 0, 0, 0, 0, 0});
    }
    const JsonValue status = Status();
    // Pacing and state folder come from the fixture's stepped machine configuration.
    EXPECT_EQ(status.Find("pacing")->AsString(), "stepped");
    EXPECT_EQ(status.Find("power")->AsString(), "working");
    EXPECT_EQ(status.Find("state_folder")->AsString(), folder_);
    ASSERT_EQ(status.Find("devices")->Items().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const JsonValue& device = DeviceEntry(status, i);
        EXPECT_EQ(Number(device, "index"), static_cast<double>(i));
        EXPECT_TRUE(device.Find("connected")->AsBool());
        EXPECT_EQ(device.Find("pnp_state")->AsString(), "started");
        EXPECT_TRUE(device.Find("interface")->AsString().starts_with("\\??\\USB#")) << WriteJson(device);
        EXPECT_EQ(Number(device, "sample_rate"), 44100);
        EXPECT_GE(Number(device, "latency"), 32);
        EXPECT_GE(Number(device, "irp_buffers"), 2);
        EXPECT_TRUE(device.Find("streaming")->AsBool());
        EXPECT_GE(Number(*device.Find("transfers"), "out"), 0);
        EXPECT_GE(Number(*device.Find("transfers"), "in"), 0);
        EXPECT_TRUE(device.Find("recording")->IsNull());
        ASSERT_EQ(device.Find("output_gain")->Items().size(), 8u);
        // Kalix16Wdm's filters on the device's child, each device its own twelve.
        const auto& subdevices = device.Find("subdevices")->Items();
        // Each device lists twelve filters; only entries 0, 1, 8 and 10 are checked in full.
        ASSERT_EQ(subdevices.size(), 12u) << WriteJson(device);
        EXPECT_EQ(WriteJson(subdevices[0]),
                  R"({"name":"QEL_Wave1","kind":"wave","render":true,"capture":true})");
        EXPECT_EQ(WriteJson(subdevices[1]),
                  R"({"name":"QEL_Mixer1","kind":"topology","render":false,"capture":false})");
        EXPECT_EQ(WriteJson(subdevices[8]),
                  R"({"name":"QEL_Wave5","kind":"wave","render":false,"capture":true})");
        EXPECT_EQ(WriteJson(subdevices[10]),
                  R"({"name":"QEL_Wave6","kind":"wave","render":true,"capture":false})");
    }
    // Each device has an interface path of its own.
    EXPECT_NE(DeviceEntry(status, 0).Find("interface")->AsString(),
              DeviceEntry(status, 1).Find("interface")->AsString());
    const JsonValue& first = DeviceEntry(status, 0);
    const JsonValue& second = DeviceEntry(status, 1);
    EXPECT_EQ(WriteJson(*first.Find("firmware")), R"({"revision":"A","major":1,"minor":20})");
    EXPECT_EQ(WriteJson(*second.Find("firmware")), R"({"revision":"B","major":2,"minor":5})");
    // Device 0 was not touched, so all eight of its outputs stay at 127; only output 3 of device 1
    // shows 100.
    EXPECT_EQ(WriteJson(*first.Find("output_gain")), "[127,127,127,127,127,127,127,127]");
    EXPECT_EQ(WriteJson(*second.Find("output_gain")), "[127,127,127,100,127,127,127,127]");
}

// Three inbound steps on device 0 must raise its "in" count by exactly three.
TEST_F(AdminTest, TransfersCountWhatTheBusCompleted) {
    const double before = Number(*DeviceEntry(Status(), 0).Find("transfers"), "in");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(machine_->Device(0).StepIn(), STATUS_SUCCESS);
    }
    EXPECT_EQ(Number(*DeviceEntry(Status(), 0).Find("transfers"), "in"), before + 3);
}

// The unplugged device keeps index 0, its runtime fields all become null, and a plug with no index
// adds index 2 rather than reusing 0.
TEST_F(AdminTest, UnpluggedDeviceKeepsItsIndexAndPlugAddsTheNextOne) {
    host::AdminReply reply = Run({"unplug", "0"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(reply.text, "device 0 unplugged");

    JsonValue status = Status();
    const JsonValue& gone = DeviceEntry(status, 0);
    EXPECT_FALSE(gone.Find("connected")->AsBool());
    EXPECT_EQ(gone.Find("pnp_state")->AsString(), "unplugged");
    for (const char* key : {"interface", "sample_rate", "latency", "irp_buffers", "streaming"}) {
        EXPECT_TRUE(gone.Find(key)->IsNull()) << key;
    }
    EXPECT_EQ(DeviceEntry(status, 1).Find("pnp_state")->AsString(), "started");

    // With one device left, a command that names none means that one.
    reply = Run({"sim", "input", "0", "silence"});
    EXPECT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(reply.text, "input 0 of device 1 carries silence");

    reply = Run({"plug"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(reply.text, "device 2 plugged in");
    status = Status();
    ASSERT_EQ(status.Find("devices")->Items().size(), 3u);
    EXPECT_EQ(DeviceEntry(status, 2).Find("pnp_state")->AsString(), "started");
    EXPECT_TRUE(DeviceEntry(status, 2).Find("interface")->IsString());
}

// Both units are set to latency 64 through DeviceLink, and device 0's output gain 2 is changed in
// the registers; after unplug and plug, the latency comes back as 64 and the gain is back at 127.
TEST_F(AdminTest, UnpluggedUnitPlugsBackWithWhatItsInstanceStored) {
    // Both units run at latency 64, saved in their device keys when they stop.
    DeviceLink link;
    // Open has to find both devices for the loop below to set each of them.
    ASSERT_EQ(link.Open(kDeviceInterfaceClass, 1, 0), 2);
    for (uint32_t n = 0; n < 2; ++n) {
        link.Select(n);
        ASSERT_TRUE(link.SetLatency(64, 1));
    }
    // The links are closed before the unplug below.
    link.CloseAll();
    {
        sim::Kalix16Device::Access access = machine_->Device(0).Device().Lock();
        access.registers.SetOutputGain(2, 40); // a power-up forgets it
    }
    ASSERT_EQ(Run({"unplug", "0"}).status, 0);

    // Device 0 is unplugged, so device 1 is the only one still plugged in: plugging it is refused,
    // 5 names no device, "x" is not an index, and two indexes are too many.
    const struct {
        std::vector<std::string> words;
        int status;
        std::string text;
    } refused[] = {
        {{"plug", "1"}, wire::kAdminFailed, "device 1 is already plugged in"},
        {{"plug", "5"}, wire::kAdminFailed, "no device 5"},
        {{"plug", "x"}, wire::kAdminBadCommand, "plug: \"x\" is not a device index"},
        {{"plug", "0", "1"}, wire::kAdminBadCommand, "plug: expected at most one DEVICE"},
    };
    for (const auto& c : refused) {
        const host::AdminReply reply = Run(c.words);
        EXPECT_EQ(reply.status, c.status) << reply.text;
        // Only the start of each reply is checked, so a reply may carry more text after it.
        EXPECT_TRUE(reply.text.starts_with(c.text)) << reply.text;
    }
    // None of the refused plugs changed device 0.
    EXPECT_EQ(DeviceEntry(Status(), 0).Find("pnp_state")->AsString(), "unplugged");

    const host::AdminReply reply = Run({"plug", "0"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(reply.text, "device 0 plugged back in");
    const JsonValue status = Status();
    ASSERT_EQ(status.Find("devices")->Items().size(), 2u);
    const JsonValue& back = DeviceEntry(status, 0);
    EXPECT_EQ(back.Find("pnp_state")->AsString(), "started");
    EXPECT_TRUE(back.Find("streaming")->AsBool());
    EXPECT_EQ(Number(back, "latency"), 64);
    EXPECT_EQ(WriteJson(*back.Find("output_gain")), "[127,127,127,127,127,127,127,127]");
    // A second plug of the same device is refused.
    EXPECT_EQ(Run({"plug", "0"}).text, "device 0 is already plugged in");
    // Streaming resumes after the plug: device 0 must complete at least two inbound transfers.
    EXPECT_TRUE(StepUntil(0, [&] { return Number(*DeviceEntry(Status(), 0).Find("transfers"), "in") >= 2; }));
}

TEST_F(AdminTest, SleepAndWakeTheWholeMachine) {
    host::AdminReply reply = Run({"sleep"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(Status().Find("power")->AsString(), "sleeping");
    // Sleeping twice is refused with kAdminFailed.
    reply = Run({"sleep"});
    EXPECT_EQ(reply.status, wire::kAdminFailed);
    EXPECT_EQ(reply.text, "the machine is asleep already");

    reply = Run({"wake"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(Status().Find("power")->AsString(), "working");
    EXPECT_EQ(DeviceEntry(Status(), 0).Find("pnp_state")->AsString(), "started");
}

TEST_F(AdminTest, CommandsThatCannotBeDoneSayWhy) {
    // Device 1 is unplugged first, so the cases about an unplugged device apply to it, and
    // commands that name no device go to device 0.
    ASSERT_EQ(Run({"unplug", "1"}).status, 0);
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{}, wire::kAdminBadCommand, "no command given"},
        {{"frob"}, wire::kAdminBadCommand, "unknown verb \"frob\""},
        {{"status", "now"}, wire::kAdminBadCommand, "status takes no arguments"},
        {{"unplug", "3"}, wire::kAdminFailed, "no device 3"},
        {{"unplug", "1"}, wire::kAdminFailed, "device 1 is already unplugged"},
        {{"sim", "input", "--device", "1", "0", "silence"}, wire::kAdminFailed, "device 1 is unplugged"},
        {{"sim", "input", "--device", "7", "0", "silence"}, wire::kAdminFailed, "no device 7"},
        {{"sim", "capture", "--device", "0", "stop"}, wire::kAdminFailed, "device 0 is not recording"},
        {{"wake"}, wire::kAdminFailed, "the machine is awake already"},
        {{"sim", "input", "0", "file", "/nonexistent/a.wav"},
         wire::kAdminFailed,
         "device 0: cannot open audio file /nonexistent/a.wav"},
        {{"sim", "capture", "/nonexistent/take.wav"}, wire::kAdminFailed, "device 0: cannot create WAV file"},
        // Only regular files: anything else could hold the device while it waits.
        {{"sim", "input", "0", "file", "/dev/null"},
         wire::kAdminFailed,
         "device 0: cannot open audio file /dev/null: not a regular file"},
        {{"sim", "capture", "/dev/null"},
         wire::kAdminFailed,
         "device 0: cannot create WAV file /dev/null: not a regular file"},
        {{"sim", "input", "16", "silence"},
         wire::kAdminBadCommand,
         "sim input: 16 is not an input port (0..15)"},
    };
    // In these cases, malformed words get kAdminBadCommand, while well-formed commands the machine
    // cannot carry out get kAdminFailed; port 16 counts as malformed because the ports run 0..15.
    for (const Case& c : cases) {
        const host::AdminReply reply = Run(c.words);
        EXPECT_EQ(reply.status, c.status) << reply.text;
        EXPECT_TRUE(reply.text.starts_with(c.message)) << reply.text;
    }
}

// With two devices plugged in, a command that names no device fails and lists both; with one, it
// means that one; with none, it fails.
TEST_F(AdminTest, CommandWithoutDeviceNeedsExactlyOnePluggedIn) {
    host::AdminReply reply = Run({"unplug"});
    EXPECT_EQ(reply.status, wire::kAdminFailed);
    EXPECT_EQ(reply.text, "several devices are plugged in (0, 1): name one");
    ASSERT_EQ(Run({"unplug", "0"}).status, 0);
    ASSERT_EQ(Run({"unplug"}).text, "device 1 unplugged");
    reply = Run({"sim", "input", "0", "silence"});
    EXPECT_EQ(reply.status, wire::kAdminFailed);
    EXPECT_EQ(reply.text, "no device is plugged in");
}

} // namespace
} // namespace kalix::admin_test
