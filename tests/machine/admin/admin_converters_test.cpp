// The simulated device's converters driven by admin commands, seen the way the kalix16
// tool sees them: input levels through a status block mapping, outputs in a WAV file.
#include "tests/machine/admin/admin_fixture.h"

#include <filesystem>

#include "engine/driver/device_extension.h"
#include "engine/state/engine_state.h"
#include "sim/kalix16_on_bus.h"
#include "sim/wav_file.h"
#include "tools/kalix16/status_report.h"

namespace kalix::admin_test {
namespace {

using wire::JsonValue;

// The input levels the tool reports for a device (empty when it reports none).
std::vector<int> InputLevels(const JsonValue& status, size_t device) {
    // Returns nothing when "levels" is missing or is not an object; when it is an object, "in" has
    // to be present.
    std::vector<int> levels;
    const JsonValue* entry = DeviceEntry(status, device).Find("levels");
    if (entry != nullptr && entry->IsObject()) {
        for (const JsonValue& level : entry->Find("in")->Items()) {
            levels.push_back(static_cast<int>(level.AsNumber()));
        }
    }
    return levels;
}

class AdminConvertersTest : public AdminTest {
protected:
    // Adds to the machine's status the per-device reports of the kalix16 tool, which bring the
    // "levels" and "driver_version" members.
    JsonValue ToolStatus() {
        JsonValue status = Status();
        tool::AddDeviceReports(status);
        return status;
    }
    // Goes from the device's PDO to the device object attached above it and reads the engine state
    // from that object's extension, so the device needs to be plugged in.
    ENGINE_STATE* EngineState(int device) {
        PDEVICE_OBJECT fdo = machine_->Device(device).Pdo()->AttachedDevice;
        return static_cast<MAIN_DEVICE_EXTENSION*>(fdo->DeviceExtension)->engineState;
    }
};

TEST_F(AdminConvertersTest, ToneOnAnInputReachesItsLevelInTheStatusBlock) {
    // Plays a 1000 Hz tone at -6 dBFS on input 3 of device 1.
    const host::AdminReply reply = Run({"sim", "input", "--device", "1", "3", "tone", "1000", "-6"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(reply.text, "input 3 of device 1 carries a 1000 Hz tone at -6 dBFS");

    std::vector<int> levels;
    // Steps device 1 until the tool reports sixteen levels and port 3 is above zero.
    ASSERT_TRUE(StepUntil(1, [&] {
        levels = InputLevels(ToolStatus(), 1);
        return levels.size() == 16 && levels[3] > 0;
    }));
    // -6 dBFS peaks at half of full scale: level byte 127 / 2.
    EXPECT_NEAR(levels[3], 64, 1);
    for (size_t port = 0; port < levels.size(); ++port) {
        if (port != 3) {
            EXPECT_EQ(levels[port], 0) << port;
        }
    }
    const JsonValue status = ToolStatus();
    EXPECT_EQ(DeviceEntry(status, 1).Find("driver_version")->AsString(), "1.6");
    EXPECT_EQ(InputLevels(status, 0), std::vector<int>(16, 0)) << "the other device hears nothing";
    // Reading the levels leaves no mapping behind in the driver.
    EXPECT_EQ(EngineStateMappingCount(EngineState(1), EngineMappingSlotB), 0u);

    ASSERT_EQ(Run({"sim", "input", "--device", "1", "3", "silence"}).status, 0);
    // Silence on port 3 brings all sixteen levels back to 0.
    EXPECT_TRUE(StepUntil(1, [&] { return InputLevels(ToolStatus(), 1) == std::vector<int>(16, 0); }));
}

// An unplugged device reports null levels and a null driver version, while device 1 still reports
// sixteen levels.
TEST_F(AdminConvertersTest, UnpluggedDeviceHasNoLevels) {
    ASSERT_EQ(Run({"unplug", "0"}).status, 0);
    const JsonValue status = ToolStatus();
    EXPECT_TRUE(DeviceEntry(status, 0).Find("levels")->IsNull());
    EXPECT_TRUE(DeviceEntry(status, 0).Find("driver_version")->IsNull());
    EXPECT_EQ(InputLevels(status, 1).size(), 16u);
}

// 0.01 s at 44100 Hz is 441 frames, which is both the frame limit and the frame count once the
// capture has finished.
TEST_F(AdminConvertersTest, TimedCaptureFinishesItsWavFileByItself) {
    const std::string path = folder_ + "/take.wav";
    host::AdminReply reply = Run({"sim", "capture", "--device", "0", path, "0.01"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(reply.text, "recording the outputs of device 0 to " + path + " for 0.01 s");

    const auto finished = [&] {
        const JsonValue status = Status();
        const JsonValue* recording = DeviceEntry(status, 0).Find("recording");
        return recording != nullptr && recording->IsObject() && recording->Find("finished")->AsBool();
    };
    ASSERT_TRUE(StepUntil(0, finished));
    const JsonValue recording = *DeviceEntry(Status(), 0).Find("recording");
    EXPECT_EQ(recording.Find("frames")->AsNumber(), 441);
    EXPECT_EQ(recording.Find("frame_limit")->AsNumber(), 441);
    EXPECT_TRUE(recording.Find("error")->IsNull());

    // The file is complete before anyone stops the recording.
    for (unsigned channel : {0u, 7u}) {
        std::vector<int32_t> samples;
        uint32_t rate = 0;
        std::string error;
        ASSERT_TRUE(sim::ReadAudioChannel(path, channel, samples, rate, error)) << error;
        EXPECT_EQ(samples.size(), 441u);
        EXPECT_EQ(rate, 44100u);
    }
    std::vector<int32_t> samples;
    uint32_t rate = 0;
    std::string error;
    // Reading channel 8 has to fail, because the file has exactly eight channels.
    EXPECT_FALSE(sim::ReadAudioChannel(path, 8, samples, rate, error)) << "eight channels, one per output";

    // Stopping after the capture has finished reports the frames it recorded, and the status then
    // drops the recording entry.
    reply = Run({"sim", "capture", "--device", "0", "stop"});
    ASSERT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(reply.text, "recorded 441 frames (0.01 s) of device 0's outputs to " + path);
    EXPECT_TRUE(DeviceEntry(Status(), 0).Find("recording")->IsNull());
}

// With no duration, the capture keeps running until it is stopped. Nothing steps the device
// between the frame count and the stop, so the file has to hold exactly that many samples.
TEST_F(AdminConvertersTest, OpenCaptureRecordsUntilStopped) {
    const std::string path = folder_ + "/open.wav";
    ASSERT_EQ(Run({"sim", "capture", "--device", "1", path}).status, 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(machine_->Device(1).StepOut(), STATUS_SUCCESS);
    }
    const double frames = DeviceEntry(Status(), 1).Find("recording")->Find("frames")->AsNumber();
    EXPECT_GT(frames, 0);
    ASSERT_EQ(Run({"sim", "capture", "--device", "1", "stop"}).status, 0);

    std::vector<int32_t> samples;
    uint32_t rate = 0;
    std::string error;
    ASSERT_TRUE(sim::ReadAudioChannel(path, 0, samples, rate, error)) << error;
    EXPECT_EQ(static_cast<double>(samples.size()), frames);
}

} // namespace
} // namespace kalix::admin_test
