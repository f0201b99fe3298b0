// The settings record as the control programs normalise it, version texts, and the
// model operations over a device link (against the fake engine).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devctl/controller_model.h"
#include "shared/device_interface.h"
#include "tests/unit/devctl_model/fake_engine_transport.h"

namespace kalix::devctl::test {
namespace {

// Only out-of-range fields change. latency 2048 becomes 256, irpBuffers 7 becomes 4, and
// sampleRate 50000 becomes 44100. Output sources -1, 9 and 12 are replaced by their own slot
// index, while 3 and 8 stay. Channel 1's {200, 3} becomes {127, 0}. The rest of the record,
// including channel 2, the flag, the weave entry and the revision, is compared byte for byte and
// must be unchanged.
TEST(NormalizeRecordTest, ReplacesOutOfRangeValuesAndKeepsEverythingElse) {
    SettingsRecord record = DefaultSettingsRecord();
    record.latency = 2048;
    record.irpBuffers = 7;
    record.sampleRate = 50000;
    record.outputSource[0] = 9;
    record.outputSource[1] = 12;
    record.outputSource[2] = 3;
    record.outputSource[5] = -1;
    record.outputSource[7] = 8;
    record.channels[1] = {200, 3};
    record.channels[2] = {127, 1};
    record.modeFlagA = 1;
    record.linkWeave[17].targetPort = 99;
    record.firmwareRevision = 'C';
    SettingsRecord expected = record;

    NormalizeRecord(record);

    expected.latency = 256;
    expected.irpBuffers = 4;
    expected.sampleRate = 44100;
    expected.outputSource[0] = 0;
    expected.outputSource[1] = 1;
    expected.outputSource[5] = 5;
    expected.channels[1] = {127, 0};
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
    EXPECT_EQ(record.outputSource[2], 3);
    EXPECT_EQ(record.outputSource[7], 8) << "8 is inside the range";
}

// Latency 32 and 1024 are kept and 31, 1025 and 0 fall back to 256. irpBuffers 2 and 5 are kept
// and 1, 6 and 0 fall back to 4. 48000, 88200 and 96000 are kept, while 44099 and 0 become 44100.
TEST(NormalizeRecordTest, RangeEdges) {
    const struct {
        uint32_t latency, latencyAfter, irpBuffers, irpAfter, rate, rateAfter;
    } cases[] = {
        {32, 32, 2, 2, 48000, 48000},    {1024, 1024, 5, 5, 88200, 88200}, {31, 256, 1, 4, 96000, 96000},
        {1025, 256, 6, 4, 44099, 44100}, {0, 256, 0, 4, 0, 44100},
    };
    for (const auto& c : cases) {
        SettingsRecord record = DefaultSettingsRecord();
        record.latency = c.latency;
        record.irpBuffers = c.irpBuffers;
        record.sampleRate = c.rate;
        NormalizeRecord(record);
        EXPECT_EQ(record.latency, c.latencyAfter) << c.latency;
        EXPECT_EQ(record.irpBuffers, c.irpAfter) << c.irpBuffers;
        EXPECT_EQ(record.sampleRate, c.rateAfter) << c.rate;
    }
}

// Kind 4 prints just major.minor, with no padding: "1.6". Other kinds pad minor to two digits and
// add a letter and the build: 2 gives b, 3 rc, 1 a, 0 d. Kind 9 also gives d.
TEST(FormatVersionTest, ReleaseIsMajorDotMinorOthersCarryKindAndBuild) {
    const struct {
        int32_t major, minor, kind, build;
        const char* text;
    } cases[] = {
        {1, 6, 4, 1, "1.6"},     {1, 2, 2, 3, "1.02b3"}, {2, 5, 3, 1, "2.05rc1"},
        {0, 12, 1, 7, "0.12a7"}, {3, 1, 0, 2, "3.01d2"}, {3, 1, 9, 2, "3.01d2"},
    };
    for (const auto& c : cases) {
        VersionRecord version{};
        version.major = c.major;
        version.minor = c.minor;
        version.kind = c.kind;
        version.build = c.build;
        FormatVersion(version);
        EXPECT_STREQ(version.text, c.text);
    }
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(link_.Open(kDeviceInterfaceClass, 1, 0), 1);
        link_.Select(0);
        Engine().log.clear();
    }
    void TearDown() override { link_.CloseAll(); }

    FakeEngineTransport& Engine() { return scope_.Engine(); }
    FakeDevice& Device() { return Engine().devices[0]; }
    // Every request reaches the log, so its size counts the requests the model sent.
    size_t Requests() { return scope_.Engine().log.size(); }

    FakeEngineScope scope_{1};
    DeviceLink link_;
};

TEST_F(ModelTest, SampleRateIsReadAndChangedThroughTheRecord) {
    Device().record.sampleRate = 48000;
    uint32_t rate = 0;
    EXPECT_TRUE(GetSampleRate(link_, rate));
    EXPECT_EQ(rate, 48000u);

    uint32_t current = 48000;
    // Asking for the current rate returns FALSE without sending; the one logged request is the
    // GetSampleRate above.
    EXPECT_FALSE(SetSampleRate(link_, 48000, current)) << "the current rate";
    EXPECT_EQ(Requests(), 1u) << "without any request";

    Device().record.irpBuffers = 3;
    EXPECT_TRUE(SetSampleRate(link_, 96000, current));
    EXPECT_EQ(current, 96000u);
    EXPECT_EQ(Device().record.sampleRate, 96000u);
    EXPECT_EQ(Device().record.irpBuffers, 3u) << "the rest of the record is sent back unchanged";
    // A rate change reads the record, applies it with only the rate changed, and reads it back:
    // three requests after the first.
    ASSERT_EQ(Requests(), 4u);
    EXPECT_EQ(Engine().log[1].Command(), 1u);
    EXPECT_EQ(Engine().log[2].Command(), 2u);
    EXPECT_EQ(Engine().log[3].Command(), 1u) << "read back";

    Device().answers = false;
    EXPECT_FALSE(GetSampleRate(link_, rate));
    EXPECT_FALSE(SetSampleRate(link_, 44100, current));
    // After a failed change, current keeps the last rate that succeeded.
    EXPECT_EQ(current, 96000u);
}

TEST_F(ModelTest, IrpBuffersFallBackToFiveAndRejectOutOfRange) {
    const struct {
        bool answers;
        uint32_t stored;
        uint32_t reported;
    } reads[] = {{true, 3, 3}, {true, 2, 2}, {true, 7, 5}, {true, 1, 5}, {false, 3, 5}};
    for (const auto& c : reads) {
        Device().answers = c.answers;
        Device().record.irpBuffers = c.stored;
        EXPECT_EQ(GetIrpBuffers(link_), c.reported) << c.stored << (c.answers ? "" : " (device silent)");
    }
    Device().answers = true;
    Engine().log.clear();
    // Out-of-range counts are refused before any request, returning 0; success returns 1.
    EXPECT_EQ(SetIrpBuffers(link_, 1), 0);
    EXPECT_EQ(SetIrpBuffers(link_, 6), 0);
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(SetIrpBuffers(link_, 2), 1);
    EXPECT_EQ(Device().record.irpBuffers, 2u);
    Device().answers = false;
    EXPECT_EQ(SetIrpBuffers(link_, 3), 0);
}

TEST_F(ModelTest, ClockIsInternalAt44100WhateverTheRegisterSays) {
    uint32_t source = 7;
    uint32_t rate = 0;
    for (const bool answers : {true, false}) {
        Device().answers = answers;
        // The register read is sent, but its answer or failure does not matter. The result is
        // always TRUE with source 0 and rate 44100.
        EXPECT_TRUE(QueryClock(link_, source, rate));
        EXPECT_EQ(source, 0u);
        EXPECT_EQ(rate, 44100u);
    }
    ASSERT_EQ(Requests(), 2u);
    EXPECT_EQ(Engine().log[0].Group(), 1u);
    EXPECT_EQ(Engine().log[0].Command(), 11u);
}

TEST_F(ModelTest, DriverAndFirmwareVersions) {
    VersionRecord driver{};
    ASSERT_TRUE(GetDriverVersion(link_, driver));
    EXPECT_EQ(driver.major, 1);
    EXPECT_EQ(driver.minor, 6);
    EXPECT_EQ(driver.kind, 4);
    EXPECT_EQ(driver.build, 1);
    // The driver version comes from the fake's constants; revision '0' and kind 4 make the release
    // form "1.6".
    EXPECT_EQ(driver.revision, '0');
    EXPECT_STREQ(driver.text, "1.6");

    Device().record.firmwareRevision = 'C';
    Device().record.firmwareMajor = 2;
    Device().record.firmwareMinor = 17;
    VersionRecord firmware{};
    ASSERT_TRUE(GetFirmwareVersion(link_, firmware));
    EXPECT_EQ(firmware.revision, 'C');
    // Firmware versions always report build 9 and kind 4, so text is "major.minor" and detailText
    // adds two spaces and the revision in brackets.
    EXPECT_EQ(firmware.build, 9);
    EXPECT_EQ(firmware.kind, 4);
    EXPECT_STREQ(firmware.text, "2.17");
    EXPECT_STREQ(firmware.detailText, "2.17  (C)");

    Device().answers = false;
    VersionRecord unknown{};
    unknown.major = 5;
    EXPECT_FALSE(GetFirmwareVersion(link_, unknown));
    // On failure the firmware record is reset, even a major set beforehand, and both texts are
    // rebuilt from zeros.
    EXPECT_EQ(unknown.major, 0);
    EXPECT_STREQ(unknown.text, "0.0");
    EXPECT_STREQ(unknown.detailText, "0.0  (0)");
    VersionRecord none{};
    EXPECT_FALSE(GetDriverVersion(link_, none));
    // A failed driver query leaves text empty, unlike the firmware path, which still formats
    // zeros.
    EXPECT_STREQ(none.text, "");
}

// ApplyRecord sends the record, reads the latency, and sets it without force only when it differs.
// It then sends one volume frame per channel through the controller, whose sink here is
// SendToDeviceLink. That gives 3 or 2 settings requests followed by 8 codec requests.
TEST_F(ModelTest, ApplyRecordSendsTheRecordTheLatencyWhenItDiffersAndEveryVolume) {
    QELController port;
    port.SetSink(SendToDeviceLink, &link_);
    SettingsRecord record = DefaultSettingsRecord();
    record.latency = 512;
    record.channels[3] = {90, 1};
    record.channels[5] = {33, 0};

    for (const uint32_t deviceLatency : {256u, 512u}) {
        SCOPED_TRACE(deviceLatency);
        Device().latency = deviceLatency;
        Engine().log.clear();
        ApplyRecord(link_, port, record);
        const bool differs = deviceLatency != record.latency;
        const std::vector<LoggedRequest>& log = Engine().log;
        ASSERT_EQ(log.size(), (differs ? 3u : 2u) + 8u);
        EXPECT_EQ(log[0].Group(), 3u);
        EXPECT_EQ(log[0].Command(), 2u);
        EXPECT_EQ(std::memcmp(log[0].data.data(), &record, sizeof record), 0);
        EXPECT_EQ(log[1].Command(), 5u);
        if (differs) {
            EXPECT_EQ(log[2].Command(), 4u);
            EXPECT_EQ(log[2].sent.Get(control_request::kLatency), 512u);
            EXPECT_EQ(log[2].sent.Get(control_request::kForce), 0u);
        }
        EXPECT_EQ(Device().latency, 512u);
        const size_t first = differs ? 3 : 2;
        for (uint32_t channel = 0; channel < 8; ++channel) {
            const LoggedRequest& volume = log[first + channel];
            EXPECT_EQ(volume.Group(), 1u);
            EXPECT_EQ(volume.Command(), 10u);
            ASSERT_EQ(volume.data.size(), kVolumeFrameSize);
            // The data byte's seven volume bits, from the high halves of the last 7 bit pairs.
            uint32_t sent = 0;
            for (int bit = 0; bit < 7; ++bit) {
                sent = (sent << 1) | (volume.data[20 + 2 * bit + 1] == 0x7F ? 1 : 0);
            }
            // Channel 3's second field is 1, which sends volume 0. Channel 5's second field is 0,
            // so its 33 goes out as it is.
            const uint32_t expected = channel == 3 ? 0 : record.channels[channel].volume;
            EXPECT_EQ(sent, expected) << "channel " << channel;
        }
    }
}

} // namespace
} // namespace kalix::devctl::test
