// The panel following its device: removal and return with their titles, the record kept
// across them, the stored gains written back to a device that powered up afresh, and an
// arrival whose device cannot be opened.
#include "tests/machine/panel/panel_fixture.h"

#include "devctl/device_listener.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_records.h"

namespace kalix::panel::test {
namespace {

// Titles compared exactly, including the trailing space of the no-device title.
constexpr const char16_t* kDeviceTitleText = u"QEL Kalix16 Control Panel - Ver 1.6";
constexpr const char16_t* kNoDeviceTitleText = u"QEL Kalix16 Control Panel - Ver 1.6 - No Device ";

class ArrivalTest : public PanelMachineTest {
protected:
    // Its own flag: the dialog itself may sit hidden in the tray.
    static bool Shown(HWND window) { return (GetWindowLongPtrW(window, GWL_STYLE) & WS_VISIBLE) != 0; }
    // Maps the stored gain through CodecGain with the output mode of the channel's pair (channel /
    // 2) and the channel's mute. The result is dereferenced, so the stored settings must give a
    // value.
    uint8_t StoredDeviceGain(std::size_t channel) {
        const PanelConfigRecord& stored = Dialog().StoredConfig();
        return static_cast<uint8_t>(*CodecGain(stored.outputMode[channel / 2], stored.outputGain[channel],
                                               stored.outputMute[channel]));
    }
};

TEST_F(ArrivalTest, UnplugAndReplugKeepTheRecordAndWriteTheStoredGainsToTheFreshDevice) {
    ASSERT_TRUE(StartPanel());
    DeliverVolumeFrames(kOutputPortCount);
    // Two steps down from the starting 127 leave fader 5 at 125.
    SendMessageW(Dialog().Page().Fader(5), WM_KEYDOWN, VK_DOWN, 0);
    SendMessageW(Dialog().Page().Fader(5), WM_KEYDOWN, VK_DOWN, 0);
    Pump();
    ASSERT_EQ(Dialog().StoredConfig().outputGain[5], 125);

    // After removal the dialog has no device, shows the no-device title and hides the strip's
    // controls. The record on disk keeps 125.
    machine_->UnplugDevice(0);
    Pump();
    EXPECT_FALSE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kNoDeviceTitleText);
    EXPECT_FALSE(Shown(Dialog().Page().Fader(5)));
    EXPECT_FALSE(Shown(Dialog().Page().LinkButton(0)));
    PanelConfigRecord config{};
    ASSERT_TRUE(ReadConfig(config));
    EXPECT_EQ(config.outputGain[5], 125) << "the last settings are kept";

    // The second call of the removal finds the record unread and does not save it.
    Dialog().OnDeviceEvent(nullptr, kDeviceGone);
    // Repeating the removal event leaves the record as it was, with gain and sample rate
    // unchanged.
    ASSERT_TRUE(ReadConfig(config));
    EXPECT_EQ(config.outputGain[5], 125);
    EXPECT_EQ(config.sampleRate, 44100);

    ASSERT_TRUE(machine_->PlugDeviceBack(0));
    Pump();
    // Advancing by one state period lets the panel's periodic work notice the returned device.
    Advance(kStatePeriodMs);
    Pump();
    ASSERT_TRUE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kDeviceTitleText);
    EXPECT_TRUE(Shown(Dialog().Page().Fader(5)));
    EXPECT_EQ(SendMessageW(Dialog().Page().Fader(5), SBM_GETPOS, 0, 0), 125);
    DeliverVolumeFrames(kOutputPortCount);
    // Channel 5's gain differs from channel 0's, so the device holds the stored value rather than
    // its power-up value.
    EXPECT_EQ(DeviceGain(5), StoredDeviceGain(5)) << "written back over the power-up gain";
    EXPECT_NE(DeviceGain(5), DeviceGain(0));

    // The second call of an arrival pair changes nothing.
    const uint32_t frames = VolumeFramesApplied();
    // A repeated arrival event keeps the device and the title, and sends no volume frames.
    Dialog().OnDeviceEvent(nullptr, kDevicePresent);
    Pump();
    EXPECT_TRUE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kDeviceTitleText);
    EXPECT_EQ(VolumeFramesApplied(), frames);
}

TEST_F(ArrivalTest, APanelEndingRightAfterTheArrivalKeepsAWholeRecordForItsNextStart) {
    PanelConfigRecord config = DefaultPanelConfigRecord();
    config.outputGain[6] = 50;
    // Writes a custom config and the device's own mixer settings before the first start.
    WriteProfile(kConfigValue, &config, sizeof config);
    const SettingsRecord mixer = DeviceSettings();
    WriteProfile(kMixerValue, &mixer, sizeof mixer);
    ASSERT_TRUE(StartPanel());
    // Shutdown comes straight after start; the record must still be written whole.
    application_->Shutdown();
    Pump();
    application_.reset();

    ASSERT_TRUE(ReadConfig(config));
    EXPECT_EQ(config.sampleRate, 44100);
    // A sample rate and a usbBuffer other than -1 show that the record was written whole, not
    // partly.
    EXPECT_NE(config.usbBuffer, -1);
    ASSERT_TRUE(StartPanel());
    EXPECT_EQ(Dialog().StoredConfig().outputGain[6], 50) << "not the factory settings";
}

class ArrivalWithoutDeviceTest : public ArrivalTest {
protected:
    // Boots the machine with no device, so the arrival below has nothing to open.
    int DeviceCount() const override { return 0; }
};

TEST_F(ArrivalWithoutDeviceTest, ALinkThatCannotBeOpenedIsLetGoSoTheNextArrivalIsTaken) {
    ASSERT_TRUE(StartPanel());
    // A link never opened to a device. AddRef gives the test the one reference the check below
    // expects to remain.
    auto* link = new DeviceLink();
    link->AddRef();
    Dialog().OnDeviceEvent(link, kDevicePresent);
    EXPECT_FALSE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kNoDeviceTitleText);
    // The failed open leaves the count at 1: the dialog kept no reference.
    EXPECT_EQ(link->refCount, 1) << "the dialog holds no reference";
    EXPECT_FALSE(Shown(Dialog().Page().Handle()));
    link->CloseAll();
    link->Release();

    // A real device plugged afterwards must still be taken up.
    ASSERT_GE(machine_->PlugDevice(), 0);
    Pump();
    Advance(kStatePeriodMs);
    Pump();
    EXPECT_TRUE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kDeviceTitleText);
}

} // namespace
} // namespace kalix::panel::test
