// The panel's record rules: the repair of a configuration record read back from the
// registry, the codec gain of an output, the default settings and version texts read
// within their field.
#include <gtest/gtest.h>

#include <cstring>

#include "panel/about_box.h"
#include "panel/panel_records.h"

namespace kalix::panel {
namespace {

// Starts from the record returned for an unread configuration and sets a few fields to known
// values. Validation must keep legal values such as gain 127, mute 1, link 0 and latency 2048. It
// must replace gain 128 with 127 and fill the untouched fields with defaults.
TEST(PanelRecords, ARecordReadBackIsRepairedFieldByField) {
    PanelConfigRecord record = UnreadPanelConfig();
    record.outputGain[1] = 127;
    record.outputGain[2] = 128;
    record.outputMute[3] = 1;
    record.pairLink[1] = 0;
    record.latency = 2048;
    ValidatePanelConfig(record);
    EXPECT_EQ(record.sampleRate, 44100);
    EXPECT_EQ(record.usbBuffer, 4);
    EXPECT_EQ(record.latency, 2048) << "an ASIO buffer size the panel knows";
    EXPECT_EQ(record.outputMode[0], 0);
    EXPECT_EQ(record.pairLink[0], 1);
    EXPECT_EQ(record.pairLink[1], 0);
    EXPECT_EQ(record.outputMute[0], 0);
    EXPECT_EQ(record.outputMute[3], 1);
    EXPECT_EQ(record.outputGain[0], 127);
    EXPECT_EQ(record.outputGain[2], 127);

    // 48000/2/32 and 96000/7/1024 are kept as they are. 22050, USB buffer 1 and latency 300 all
    // fall back to 44100, 4 and 512. 88200 is a kept rate, but USB buffer 8 and latency 0 are
    // reset, which shows each field is repaired on its own.
    const struct {
        int32_t rate, usb, latency;
        int32_t expectedRate, expectedUsb, expectedLatency;
    } cases[] = {{48000, 2, 32, 48000, 2, 32},
                 {96000, 7, 1024, 96000, 7, 1024},
                 {22050, 1, 300, 44100, 4, 512},
                 {88200, 8, 0, 88200, 4, 512}};
    for (const auto& each : cases) {
        PanelConfigRecord item = DefaultPanelConfigRecord();
        item.sampleRate = each.rate;
        item.usbBuffer = each.usb;
        item.latency = each.latency;
        ValidatePanelConfig(item);
        EXPECT_EQ(item.sampleRate, each.expectedRate);
        EXPECT_EQ(item.usbBuffer, each.expectedUsb);
        EXPECT_EQ(item.latency, each.expectedLatency);
    }
}

// Mode 0 passes the gain through (9 gives 9). Mode 1 takes 10 off and stops at 0: 9 and 10 give 0,
// 11 gives 1, 127 gives 117. Mute gives 0 in either mode, and modes 2 and -1 give no value.
TEST(PanelRecords, TheCodecGainFollowsModeGainAndMute) {
    const struct {
        int32_t mode;
        uint8_t gain, mute;
        std::optional<uint32_t> expected;
    } cases[] = {{0, 9, 0, 9u},
                 {1, 9, 0, 0u},
                 {1, 10, 0, 0u},
                 {1, 11, 0, 1u},
                 {1, 127, 0, 117u},
                 {0, 127, 1, 0u},
                 {1, 127, 1, 0u},
                 {2, 50, 0, std::nullopt},
                 {-1, 50, 0, std::nullopt}};
    for (const auto& each : cases) {
        EXPECT_EQ(CodecGain(each.mode, each.gain, each.mute), each.expected)
            << "mode " << each.mode << " gain " << int(each.gain) << " mute " << int(each.mute);
    }
}

// The settings take rate, latency, buffers and channel volume from the default configuration, and
// programWordA from the base record. ResetRouting puts the output map back to its own index (entry
// 2 becomes 2) and clears the send and link-mute flags, but leaves hwSourcePort.
TEST(PanelRecords, DefaultSettingsTakeTheConfigurationAndClearTheRouting) {
    SettingsRecord base{};
    base.outputSource[2] = 5;
    base.linkWeave[3].sendEnable = 1;
    base.linkWeave[3].linkMute = 1;
    base.linkWeave[3].hwSourcePort = 4;
    base.programWordA = 7;
    SettingsRecord record = DefaultPanelSettings(DefaultPanelConfigRecord(), base);
    ResetRouting(record);
    EXPECT_EQ(record.channels[0].volume, 127);
    EXPECT_EQ(record.sampleRate, 44100u);
    EXPECT_EQ(record.latency, 256u);
    EXPECT_EQ(record.irpBuffers, 2u);
    EXPECT_EQ(record.programWordA, 7u) << "not the panel's";
    EXPECT_EQ(record.outputSource[2], 2);
    EXPECT_EQ(record.linkWeave[3].sendEnable, 0);
    EXPECT_EQ(record.linkWeave[3].linkMute, 0);
    EXPECT_EQ(record.linkWeave[3].hwSourcePort, 4) << "the seventh word stays";
}

// Entries hold 8, 7, ... 1, so entry 0 keeps 8 and shows 8 is still legal. 9 and -1 are out of
// range and become the entry's own index.
TEST(PanelRecords, MapEntriesBeyondEightBecomeTheirOwnIndex) {
    SettingsRecord record{};
    for (int32_t c = 0; c < 8; ++c) {
        record.outputSource[c] = 8 - c;
    }
    record.outputSource[3] = 9;
    record.outputSource[4] = -1;
    RepairOutputMap(record);
    EXPECT_EQ(record.outputSource[0], 8);
    EXPECT_EQ(record.outputSource[3], 3);
    EXPECT_EQ(record.outputSource[4], 4);
}

// Filled with 'x' and no terminator, the text comes back as exactly the field's size and does not
// run on into detailText. Once terminated, it stops at the terminator.
TEST(PanelRecords, AVersionTextIsReadNoFurtherThanItsField) {
    VersionRecord version{};
    std::memset(version.text, 'x', sizeof version.text);
    std::memset(version.detailText, 'y', sizeof version.detailText);
    EXPECT_EQ(FieldText(version.text), std::string(sizeof version.text, 'x'));
    std::strcpy(version.text, "1.6");
    EXPECT_EQ(FieldText(version.text), "1.6");
}

} // namespace
} // namespace kalix::panel
