// The channel strip against the device: faders and their readouts, linked pairs, mute
// buttons, and the meters' scale, fall and hold line.
#include "tests/machine/panel/panel_fixture.h"

#include "panel/channel_strip_controls.h"
#include "panel/channel_strip_logic.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_records.h"

namespace kalix::panel::test {
namespace {

class ChannelStripTest : public PanelMachineTest {
protected:
    ChannelPage& Page() { return Dialog().Page(); }
    // Reads the scroll position the fader control reports.
    int Position(std::size_t channel) {
        return static_cast<int>(SendMessageW(Page().Fader(channel), SBM_GETPOS, 0, 0));
    }
    std::u16string Readout(std::size_t channel) { return LabelText(Page().Readout(channel)); }
    // Press and release both at (2, 2), inside the button, so the pair counts as a click.
    void Click(HWND button) {
        SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        SendMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
        Pump();
    }
    bool Checked(HWND button) { return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }
    // The same CodecGain mapping of the stored settings that the device should receive.
    uint8_t ExpectedDeviceGain(std::size_t channel) {
        const PanelConfigRecord& stored = Dialog().StoredConfig();
        return static_cast<uint8_t>(*CodecGain(stored.outputMode[channel / 2], stored.outputGain[channel],
                                               stored.outputMute[channel]));
    }
    void ExpectMeter(HWND meter, int bar, int held, const char* step) {
        EXPECT_EQ(SendMessageW(meter, kMeterGetBar, 0, 0), bar) << step;
        EXPECT_EQ(SendMessageW(meter, kMeterGetHold, 0, 0), held) << step;
    }
};

TEST_F(ChannelStripTest, FaderStepsReadInHalfDecibelsAndReachTheDevice) {
    ASSERT_TRUE(StartPanel());
    ASSERT_TRUE(Page().Attached());
    DeliverVolumeFrames(kOutputPortCount);
    // Position 127 reads 0.0dB, and each step is 0.5 dB: 126 reads -0.5dB and 0 reads -63.5dB.
    EXPECT_EQ(Position(3), 127);
    EXPECT_EQ(Readout(3), u"0.0dB");

    const HWND fader = Page().Fader(3);
    SendMessageW(fader, WM_KEYDOWN, VK_DOWN, 0);
    Pump();
    EXPECT_EQ(Position(3), 126);
    EXPECT_EQ(Readout(3), u"-0.5dB");
    EXPECT_EQ(Dialog().StoredConfig().outputGain[3], 126);
    DeliverVolumeFrames(2);
    EXPECT_EQ(DeviceGain(3), ExpectedDeviceGain(3));
    EXPECT_NE(DeviceGain(3), DeviceGain(0));

    // Released far below the track: the bottom, clamped.
    SendMessageW(fader, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 100));
    // The release at y = 400 is far below the track, and the position clamps to 0.
    SendMessageW(fader, WM_LBUTTONUP, 0, MAKELPARAM(5, 400));
    Pump();
    EXPECT_EQ(Position(3), 0);
    EXPECT_EQ(Readout(3), u"-63.5dB");
    EXPECT_EQ(Dialog().StoredConfig().outputGain[3], 0);

    // Set from code (a configuration given back): no scroll message, nothing written.
    const uint32_t framesBefore = VolumeFramesApplied();
    // Setting 500 from code clamps to the top, 127. No scroll message goes out, so neither the
    // stored gain nor the device changes.
    SendMessageW(fader, SBM_SETPOS, 500, 0);
    Pump();
    EXPECT_EQ(Position(3), 127);
    EXPECT_EQ(Dialog().StoredConfig().outputGain[3], 0);
    EXPECT_EQ(VolumeFramesApplied(), framesBefore);
}

TEST_F(ChannelStripTest, ALinkedPairMovesAndMutesTogetherAndUnlinkingLeavesBothWhereTheyAre) {
    ASSERT_TRUE(StartPanel());
    DeliverVolumeFrames(kOutputPortCount);
    ASSERT_TRUE(Checked(Page().LinkButton(1))) << "pairs start linked";
    // The frame count before the link change, to show that a link toggle sends no gain.
    const uint32_t gainWrites = VolumeFramesApplied();
    Click(Page().LinkButton(1));
    EXPECT_FALSE(Checked(Page().LinkButton(1)));
    EXPECT_EQ(Page().Config().pairLink[1], 0);
    EXPECT_EQ(VolumeFramesApplied(), gainWrites) << "the link writes no gain";

    for (int i = 0; i < 4; ++i) {
        // Four wheel notches down on the unlinked fader 2 take it from 127 to 123 (-2.0dB); fader
        // 3 stays.
        SendMessageW(Page().Fader(2), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    }
    Pump();
    EXPECT_EQ(Position(2), 123);
    EXPECT_EQ(Readout(2), u"-2.0dB");
    EXPECT_EQ(Position(3), 127);
    EXPECT_EQ(Readout(3), u"0.0dB");
    EXPECT_EQ(Dialog().StoredConfig().pairLink[1], 0) << "stored with the gain change";

    Click(Page().LinkButton(1));
    ASSERT_TRUE(Checked(Page().LinkButton(1)));
    // Once relinked, moving fader 3 to 126 sets fader 2 from 123 to 126 as well.
    SendMessageW(Page().Fader(3), WM_KEYDOWN, VK_DOWN, 0);
    Pump();
    EXPECT_EQ(Position(3), 126);
    EXPECT_EQ(Position(2), 126) << "the partner takes the same position";
    EXPECT_EQ(Readout(2), u"-0.5dB");
    EXPECT_EQ(Dialog().StoredConfig().outputGain[2], 126);

    Click(Page().MuteButton(3));
    EXPECT_TRUE(Checked(Page().MuteButton(2)));
    EXPECT_TRUE(Checked(Page().MuteButton(3)));
    EXPECT_EQ(Dialog().StoredConfig().outputMute[2], 1);
    // Five volume frames from these steps: the wheel, the linked move and the linked mute.
    DeliverVolumeFrames(5); // the wheel (one new gain), the linked move, the linked mute
    EXPECT_EQ(DeviceGain(2), ExpectedDeviceGain(2));
    EXPECT_EQ(DeviceGain(3), ExpectedDeviceGain(3));

    // Unlinking leaves both where they are; then each moves alone.
    Click(Page().LinkButton(1));
    // Unlinking leaves both faders at 126 and both mutes set.
    EXPECT_EQ(Position(2), 126);
    EXPECT_EQ(Position(3), 126);
    SendMessageW(Page().Fader(3), WM_KEYDOWN, VK_DOWN, 0);
    Pump();
    // Each control now acts alone: fader 3 goes to 125 and mute 3 clears, while channel 2 keeps
    // 126 and its mute.
    Click(Page().MuteButton(3));
    EXPECT_EQ(Position(3), 125);
    EXPECT_EQ(Position(2), 126);
    EXPECT_FALSE(Checked(Page().MuteButton(3)));
    EXPECT_TRUE(Checked(Page().MuteButton(2)));
}

TEST_F(ChannelStripTest, AButtonReleasedOutsideDoesNotClick) {
    ASSERT_TRUE(StartPanel());
    const HWND mute = Page().MuteButton(0);
    SendMessageW(mute, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    // The release at x = 200 lies outside the button, so the press does not toggle it.
    SendMessageW(mute, WM_LBUTTONUP, 0, MAKELPARAM(200, 2));
    Pump();
    EXPECT_FALSE(Checked(mute));
}

TEST_F(ChannelStripTest, MetersRiseATickLateFallByTwoAndHoldTheirPeakInColour) {
    ASSERT_TRUE(StartPanel());
    ChannelPage& page = Page();
    const HWND input = page.InputMeter(4);
    const HWND output = page.OutputMeter(7);
    Levels levels{};
    // Sets input level 4 and output level 7 in one levels array and hands it to the meters as one
    // tick.
    const auto tick = [&](uint8_t in, uint8_t out) {
        levels[4] = in;
        levels[kOutputLevelOffset + 7] = out;
        page.UpdateMeters(levels);
    };
    // Out of silence the first tick keeps both meters dark; the level shows one tick later.
    tick(1, 123);
    ExpectMeter(input, 0, 0, "out of silence: dark for one tick");
    ExpectMeter(output, 0, 0, "out of silence: dark for one tick");
    tick(1, 123);
    // Level 1 shows as bar 18 and level 123 as bar 126. The hold colour is green for the low level
    // and red for the high one.
    ExpectMeter(input, 18, 18, "level 1");
    ExpectMeter(output, 126, 126, "level 123");
    EXPECT_EQ(static_cast<COLORREF>(SendMessageW(input, kMeterGetHoldColour, 0, 0)), kHoldGreen);
    EXPECT_EQ(static_cast<COLORREF>(SendMessageW(output, kMeterGetHoldColour, 0, 0)), kHoldRed);
    // At zero each bar falls by 2 per tick while its hold stays at the peak.
    tick(0, 0);
    ExpectMeter(input, 16, 18, "falls by 2, the peak held");
    ExpectMeter(output, 124, 126, "falls by 2, the peak held");
    // An input byte of 200 reads full scale (126). The output's 100 is below its falling bar, so
    // that bar keeps falling.
    tick(200, 100); // a byte above 127 is the loudest reading
    ExpectMeter(input, 126, 126, "full scale");
    ExpectMeter(output, 122, 126, "a lower level still falls by 2");

    // Reset clears the hold but not the bar, and the next tick sets the hold to the current bar,
    // 120.
    page.ResetPeakHold();
    ExpectMeter(output, 122, 0, "reset");
    tick(200, 100);
    ExpectMeter(output, 120, 120, "held again after the reset");
    EXPECT_EQ(static_cast<COLORREF>(SendMessageW(output, kMeterGetHoldColour, 0, 0)), kHoldRed);

    // Sends kOpenCommand to the dialog before the screenshot is taken.
    SendMessageW(Dialog().Handle(), WM_COMMAND, kOpenCommand, 0);
    Screenshot(Dialog().Handle(), "channel_strip_meters");
}

} // namespace
} // namespace kalix::panel::test
