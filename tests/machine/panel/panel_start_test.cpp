// Kalix16Pan's start with and without the device, one instance at a time, the records it
// keeps in the profile, the "/default" switch, the hand-over of another program's
// record, the device's removal and return, and the meters' mapping of the status block.
#include "tests/machine/panel/panel_fixture.h"

#include "cmd/kalix16_cmd.h"
#include "devctl/device_listener.h"
#include "engine/driver/device_extension.h"
#include "engine/state/engine_state.h"
#include "panel/panel_identifiers.h"
#include "platform/gui/resources.h"
#include "shared/panel_identity.h"

#include <cstdio>

namespace kalix::panel::test {
namespace {

constexpr const char16_t* kDeviceTitleText = u"QEL Kalix16 Control Panel - Ver 1.6";
// The no-device title ends in a space, and the tests compare it exactly.
constexpr const char16_t* kNoDeviceTitleText = u"QEL Kalix16 Control Panel - Ver 1.6 - No Device ";

TEST_F(PanelMachineTest, StartsWithTheDeviceHidesItselfAndWritesEveryOutputGain) {
    ASSERT_TRUE(StartPanel());
    EXPECT_TRUE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kDeviceTitleText);
    EXPECT_FALSE(Visible()) << "the panel lives in the tray after start";
    EXPECT_TRUE(Dialog().Page().Attached());
    // Eight frames: one gain write for each output port at start.
    DeliverVolumeFrames(kOutputPortCount);
    for (unsigned port = 0; port < kOutputPortCount; ++port) {
        EXPECT_EQ(DeviceGain(port), 127) << "port " << port;
    }
    PanelConfigRecord config{};
    ASSERT_TRUE(ReadConfig(config)) << "the factory defaults are kept";
    EXPECT_EQ(config.sampleRate, 44100);
    EXPECT_EQ(config.outputGain[5], 127);
    SettingsRecord mixer{};
    EXPECT_TRUE(ReadMixer(mixer));

    WCHAR label[32] = {};
    GetWindowTextW(Dialog().RateLabel(), label, 32);
    EXPECT_EQ(std::u16string(label), u"44100 Hz");
    EXPECT_NE(MenuState(kFirstRateCommand) & MF_CHECKED, 0u);
    EXPECT_NE(MenuState(kFirstLatencyCommand + 3) & MF_CHECKED, 0u) << "256 samples";
    EXPECT_NE(MenuState(kFirstUsbBufferCommand) & MF_CHECKED, 0u) << "2 buffers";
    // The fourth to sixth buffer items are taken out, so GetMenuState reports its error value for
    // them.
    for (WORD removed = kFirstUsbBufferCommand + 3; removed < kFirstUsbBufferCommand + 6; ++removed) {
        EXPECT_EQ(MenuState(removed), KX_MENU_ERROR) << removed << " is taken out of the menu";
    }
}

TEST_F(PanelMachineTest, ASecondInstanceEndsAndBringsTheFirstToTheFront) {
    ASSERT_TRUE(StartPanel());
    ASSERT_FALSE(Visible());
    // Started without a state folder of its own, it finds the first instance running and fails.
    PanelApplication second(PanelOptions{});
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.Dialog(), nullptr);
    // The first instance shows itself only once its queue is pumped, so the request reaches it as
    // a message.
    Pump();
    EXPECT_TRUE(Visible());
}

TEST_F(PanelMachineTest, OnlyAWholeRecordHandedOverIsAppliedAndTheSenderIsAnsweredFirst) {
    ASSERT_TRUE(StartPanel());
    DeliverVolumeFrames(kOutputPortCount);
    const HWND messages = FindWindowExW(nullptr, nullptr, kPanelWindowClass, nullptr);
    ASSERT_NE(messages, nullptr);
    SettingsRecord record = DeviceSettings();
    record.channels[2].volume = 100;
    record.outputSource[6] = 1;

    // One byte short and a tag other than kPanelSettingsTag are both refused with FALSE and change
    // nothing.
    COPYDATASTRUCT shortData{kPanelSettingsTag, static_cast<DWORD>(kSettingsRecordSize - 1), &record};
    EXPECT_EQ(SendMessageW(messages, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&shortData)), FALSE);
    COPYDATASTRUCT otherTag{3, static_cast<DWORD>(kSettingsRecordSize), &record};
    EXPECT_EQ(SendMessageW(messages, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&otherTag)), FALSE);
    Pump();
    EXPECT_EQ(DeviceSettings().channels[2].volume, 127) << "ignored";

    COPYDATASTRUCT data{kPanelSettingsTag, static_cast<DWORD>(kSettingsRecordSize), &record};
    // Answers TRUE at once and posts the apply, so the device still shows 127 until the next Pump.
    EXPECT_EQ(SendMessageW(messages, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), TRUE);
    EXPECT_EQ(DeviceSettings().channels[2].volume, 127) << "applied later, from a posted message";
    Pump();
    const SettingsRecord applied = DeviceSettings();
    EXPECT_EQ(applied.channels[2].volume, 100);
    EXPECT_EQ(applied.outputSource[6], 1);
    DeliverVolumeFrames(1);
    EXPECT_EQ(DeviceGain(2), 100);
    EXPECT_EQ(Dialog().StoredConfig().outputGain[2], 100);
}

struct SwitchCase {
    std::vector<std::u16string> arguments;
    bool defaults;
};

class DefaultSwitch : public PanelMachineTest, public ::testing::WithParamInterface<SwitchCase> {};

// The profile holds gains of 50 before start; only a lone exact "/default" replaces them with the
// factory 127 and leaves the load-default value at 0, while the other cases keep 50 and leave the
// value absent.
TEST_P(DefaultSwitch, OnlyTheExactSwitchAloneAppliesFactorySettingsAtTheFirstArrival) {
    PanelConfigRecord config = DefaultPanelConfigRecord();
    for (uint8_t& gain : config.outputGain) {
        gain = 50;
    }
    WriteProfile(kConfigValue, &config, sizeof config);
    const SettingsRecord mixer = DeviceSettings();
    WriteProfile(kMixerValue, &mixer, sizeof mixer);

    ASSERT_TRUE(StartPanel(GetParam().arguments));
    DeliverVolumeFrames(kOutputPortCount);
    EXPECT_EQ(DeviceGain(3), GetParam().defaults ? 127 : 50);
    EXPECT_EQ(ReadLoadDefault(), GetParam().defaults ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(Arguments, DefaultSwitch,
                         ::testing::Values(SwitchCase{{u"/default"}, true}, SwitchCase{{u"/DEFAULT"}, false},
                                           SwitchCase{{u"/default", u"x"}, false}, SwitchCase{{}, false}));

TEST_F(PanelMachineTest, AWrongSizedProfileValueCountsAsAbsent) {
    // 347 zero bytes, not the record's size, which the panel treats as no record.
    const uint8_t shortConfig[347] = {};
    WriteProfile(kConfigValue, shortConfig, sizeof shortConfig);
    ASSERT_TRUE(StartPanel());
    PanelConfigRecord config{};
    ASSERT_TRUE(ReadConfig(config)) << "replaced by the defaults";
    EXPECT_EQ(config.latency, 256);
    EXPECT_EQ(config.pairLink[0], 1);
}

TEST_F(PanelMachineTest, RemovalShowsNoDeviceKeepsTheRecordAndTheStateTimerCatchesTheReturn) {
    ASSERT_TRUE(StartPanel());
    machine_->UnplugDevice(0);
    Pump();
    EXPECT_FALSE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kNoDeviceTitleText);
    // Passes when the page is detached or hidden.
    EXPECT_FALSE(Dialog().Page().Attached() && IsWindowVisible(Dialog().Page().Handle()));
    PanelConfigRecord config{};
    ASSERT_TRUE(ReadConfig(config));
    EXPECT_EQ(config.sampleRate, 44100) << "the last good record stays";
    // A removal that finds the listener's link empty stops the listener; so it is here.
    StopDeviceListener();

    ASSERT_TRUE(machine_->PlugDeviceBack(0));
    Pump();
    // The return is found by the state timer, so one period passes before the check.
    Advance(kStatePeriodMs);
    EXPECT_TRUE(DeviceListenerRunning());
    EXPECT_TRUE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kDeviceTitleText);
}

TEST_F(PanelMachineTest, TheMeterTimerTakesInputsThenOutputsFromTheStatusBlock) {
    ASSERT_TRUE(StartPanel());
    auto* main =
        static_cast<MAIN_DEVICE_EXTENSION*>(machine_->Device(0).Pdo()->AttachedDevice->DeviceExtension);
    StatusBlock* status = main->engineState->statusBlock;
    // Outputs get 10 to 25 and inputs 40 to 55, so each half of the levels can be told apart.
    for (uint8_t i = 0; i < 16; ++i) {
        status->outputPeak[i] = static_cast<uint8_t>(10 + i);
        status->inputPeak[i] = static_cast<uint8_t>(40 + i);
    }
    Advance(kMeterPeriodMs);
    const Levels& levels = Dialog().Page().LastLevels();
    for (std::size_t i = 0; i < 16; ++i) {
        // Inputs fill levels 0 to 15 and outputs 16 to 31: levels[0] is 40 and levels[16] is 10.
        EXPECT_EQ(levels[i], 40 + i);
        EXPECT_EQ(levels[16 + i], 10 + i);
    }
}

} // namespace
} // namespace kalix::panel::test

namespace kalix::panel::test {
namespace {

TEST_F(PanelMachineTest, AWithdrawnStatusViewReadsZeros) {
    ASSERT_TRUE(StartPanel());
    auto* main =
        static_cast<MAIN_DEVICE_EXTENSION*>(machine_->Device(0).Pdo()->AttachedDevice->DeviceExtension);
    main->engineState->statusBlock->inputPeak[0] = 99;
    Advance(kMeterPeriodMs);
    ASSERT_EQ(Dialog().Page().LastLevels()[0], 99);

    // The device goes before the panel has heard of it: its view is withdrawn under it.
    machine_->UnplugDevice(0);
    // Sent before Pump, so the meter timer runs while the panel still thinks the device is there,
    // and it must read zeros from the withdrawn view.
    SendMessageW(Dialog().Handle(), WM_TIMER, kMeterTimer, 0);
    EXPECT_EQ(Dialog().Page().LastLevels()[0], 0);
    Pump();
    EXPECT_FALSE(Dialog().HasDevice());
}

TEST_F(PanelMachineTest, Kalix16CmdHandsItsRecordToTheRunningPanel) {
    ASSERT_TRUE(StartPanel());
    DeliverVolumeFrames(kOutputPortCount);
    // argc is 4; the trailing null only ends the array. Channel "4" is index 3 in the settings.
    const WCHAR* argv[] = {u"Kalix16Cmd.exe", u"VOL", u"4", u"64", nullptr};
    std::FILE* out = std::fopen("/dev/null", "w");
    EXPECT_EQ(cmd::RunKalix16Cmd(4, argv, out, out), 0);
    std::fclose(out);
    // The command hands its record over, and the panel applies it from a posted message, so Pump
    // runs before the check.
    Pump();
    EXPECT_EQ(DeviceSettings().channels[3].volume, 64);
    EXPECT_EQ(Dialog().StoredConfig().outputGain[3], 64);
    DeliverVolumeFrames(1);
    EXPECT_EQ(DeviceGain(3), 64);
}

TEST_F(PanelMachineTest, TheMessageWindowHidesOnColourisationAndSavesWhenTheSessionEnds) {
    ASSERT_TRUE(StartPanel());
    const HWND messages = FindWindowExW(nullptr, nullptr, kPanelWindowClass, nullptr);
    ASSERT_NE(messages, nullptr);
    SendMessageW(messages, WM_SHOWWINDOW, kShowRequest, 0);
    ASSERT_TRUE(Visible());
    SendMessageW(messages, kColorizationMessage, 0, 0);
    EXPECT_FALSE(Visible());

    // A one-byte value, which the panel will not read as a record, so a readable record afterwards
    // proves the panel wrote it again.
    WriteProfile(kConfigValue, "x", 1);
    EXPECT_EQ(SendMessageW(messages, WM_QUERYENDSESSION, 0, 0), TRUE);
    PanelConfigRecord config{};
    EXPECT_TRUE(ReadConfig(config)) << "the dialog saved its records";
    EXPECT_FALSE(Dialog().HasDevice()) << "and let the device go";
}

} // namespace
} // namespace kalix::panel::test
