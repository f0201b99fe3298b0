// The main dialog's commands against the simulated device: output modes, the latency
// refused while ASIO streams, settings files, the output map, the keyboard and the
// close box, and what is left without a device.
#include "tests/machine/panel/panel_fixture.h"

#include "devctl/settings_document.h"
#include "panel/panel_identifiers.h"
#include "panelkit/routing_windows.h"
#include "platform/gui/resources.h"
#include "shared/commands.h"

#include <cstdio>
#include <filesystem>

namespace kalix::panel::test {
namespace {

// Copies each byte into one char16_t unit, so only plain ASCII text, such as the paths built by
// File here, comes through unchanged.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Sends rather than posts WM_COMMAND, with the id in wParam and lParam 0 as a menu item does, so
// the panel's handler has finished by the time the call returns.
void Command(HWND window, WORD id) {
    SendMessageW(window, WM_COMMAND, id, 0);
}

// Waits until the start-up gain writes for all eight ports have landed, so the frame counts below
// cover only this test's changes.
TEST_F(PanelMachineTest, AnUnbalancedPairSitsTenStepsLowerAndAMutedChannelWritesZero) {
    ASSERT_TRUE(StartPanel());
    DeliverVolumeFrames(kOutputPortCount);
    PanelConfigRecord record = Dialog().StoredConfig();
    record.outputGain[0] = 9;
    record.outputGain[1] = 127;
    record.outputGain[2] = 80;
    record.outputMute[3] = 1;
    Dialog().ApplyOutputGains(record, 0);
    // Three frames, because ports 0, 2 and 3 change while port 1 keeps the 127 it started with.
    DeliverVolumeFrames(3);

    // Mode buttons come two per pair, balanced then unbalanced, so +1 and +3 choose unbalanced for
    // the first two pairs, ports 0 to 3.
    Command(Dialog().Handle(), kFirstModeButtonId + 1); // pair 1 unbalanced
    Command(Dialog().Handle(), kFirstModeButtonId + 3); // pair 2 unbalanced
    DeliverVolumeFrames(4);
    const struct {
        unsigned port;
        uint8_t gain;
    } expected[] = {{0, 0}, {1, 117}, {2, 70}, {3, 0}, {4, 127}};
    for (const auto& each : expected) {
        EXPECT_EQ(DeviceGain(each.port), each.gain) << "port " << each.port;
    }
    EXPECT_EQ(Dialog().StoredConfig().outputMode[0], 1);
    EXPECT_TRUE(Dialog().ModeButtonChecked(1));
    EXPECT_FALSE(Dialog().ModeButtonChecked(0));
    // The mode is kept in the profile as well as in the dialog's record, so the second pair's
    // change is read back from there.
    PanelConfigRecord saved{};
    ASSERT_TRUE(ReadConfig(saved));
    EXPECT_EQ(saved.outputMode[1], 1);
}

TEST_F(PanelMachineTest, AFailedGainWriteIsShownPerChannelAndTheRecordIsStillStored) {
    ASSERT_TRUE(StartPanel());
    // Clears the boxes left from start-up, so the count below sees only this apply.
    TakeMessageBoxes();
    // From here every SendCodecBytes request of group 1 fails in the counting transport and never
    // reaches the driver.
    FailRequests(1, static_cast<uint32_t>(DeviceCommand::SendCodecBytes));
    PanelConfigRecord record = Dialog().StoredConfig();
    record.outputGain[0] = 60; // pair 1 stays balanced
    record.outputMode[1] = 1;  // pair 2 becomes unbalanced
    record.outputGain[7] = 30; // pair 4 stays balanced
    Dialog().ApplyOutputGains(record, 0);
    const std::vector<gui::ModalRecord> boxes = TakeMessageBoxes();
    // One box per channel whose write failed: two for the pair whose mode changed, then one each
    // for ports 0 and 7, which stay balanced but take new gains.
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].text, kGainWriteFailed) << "mode changed";
    EXPECT_EQ(boxes[1].text, kGainWriteFailed);
    EXPECT_EQ(boxes[2].text, kGainRewriteFailed) << "mode unchanged, balanced";
    EXPECT_EQ(boxes[3].text, kGainRewriteFailed);
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONSTOP);
    // The record keeps the new gain and mode even though no write reached the device.
    EXPECT_EQ(Dialog().StoredConfig().outputGain[0], 60);
    EXPECT_EQ(Dialog().StoredConfig().outputMode[1], 1);
}

TEST_F(PanelMachineTest, FiveHundredTwelveSamplesIsRefusedWhileAsioStreams) {
    ASSERT_TRUE(StartPanel());
    TakeMessageBoxes();
    SetAsioStreaming(true);
    // Latency items start at 256 on +3, so +4 is 512, the value refused while ASIO channel 0 is
    // active.
    Command(Dialog().Handle(), kFirstLatencyCommand + 4);
    const std::vector<gui::ModalRecord> boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kDriverInUseText);
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONQUESTION);
    // The clock moves one state period so the state timer runs before the menu marks are read.
    Advance(kStatePeriodMs);
    EXPECT_NE(MenuState(kFirstLatencyCommand + 3) & MF_CHECKED, 0u) << "still 256";
    EXPECT_EQ(MenuState(kFirstLatencyCommand + 4) & MF_CHECKED, 0u);
    SetAsioStreaming(false);

    Command(Dialog().Handle(), kFirstLatencyCommand + 4);
    EXPECT_TRUE(TakeMessageBoxes().empty());
    Advance(kStatePeriodMs);
    EXPECT_NE(MenuState(kFirstLatencyCommand + 4) & MF_CHECKED, 0u);
}

TEST_F(PanelMachineTest, RateAndUsbBufferItemsReachTheDevice) {
    ASSERT_TRUE(StartPanel());
    // The second rate item is 48000 Hz and the second USB buffer item is 3 buffers; the first
    // items are 44100 Hz and 2 buffers.
    Command(Dialog().Handle(), kFirstRateCommand + 1);
    Command(Dialog().Handle(), kFirstUsbBufferCommand + 1);
    // Read straight after the commands with no clock advance, so the device has already taken both
    // settings; only the label waits for the state timer.
    const SettingsRecord device = DeviceSettings();
    EXPECT_EQ(device.sampleRate, 48000u);
    EXPECT_EQ(device.irpBuffers, 3u);
    Advance(kStatePeriodMs);
    WCHAR label[32] = {};
    GetWindowTextW(Dialog().RateLabel(), label, 32);
    EXPECT_EQ(std::u16string(label), u"48000 Hz");
    EXPECT_NE(MenuState(kFirstRateCommand + 1) & MF_CHECKED, 0u);
    EXPECT_EQ(MenuState(kFirstRateCommand) & MF_CHECKED, 0u);
}

TEST_F(PanelMachineTest, ALoadedFileTakesGainsRateAndMapButALatencyBeyondTheDriverIssuesNoRequest) {
    ASSERT_TRUE(StartPanel());
    // Port volumes start at 127, so five frames later match the five ports the file changes (0 to
    // 4) while 5 to 7 stay at 127.
    DeliverVolumeFrames(kOutputPortCount);
    const std::string path = File("settings.xml");
    const BYTE volumes[kOutputPortCount] = {100, 100, 90, 90, 0, 127, 127, 127};
    // Ports 0 and 1 swap sources; every other port keeps its own index.
    const int32_t sources[kOutputPortCount] = {1, 0, 2, 3, 4, 5, 6, 7};
    // The writer reports to a stream sent to /dev/null, which keeps its output out of the test
    // log.
    std::FILE* quiet = std::fopen("/dev/null", "w");
    SettingsDocument writer(quiet);
    // The file asks for rate 48000, 3 buffers and latency 2048, and the latency is the value the
    // load must not pass on.
    ASSERT_EQ(writer.Write(Wide(path).c_str(), kOutputPortCount, volumes, sources, 48000, 3, 2048), S_OK);
    std::fclose(quiet);
    TakeMessageBoxes();
    // Counted before the load, so an unchanged count after it means the load sent no SetLatency
    // request of group 3.
    const uint32_t latencyRequests = RequestsSent(3, static_cast<uint32_t>(SettingsCommand::SetLatency));

    // The next file dialog answers IDOK with this path without user input, so the load command
    // opens this file.
    gui::ScriptModalAnswer(gui::ModalAnswer{gui::ModalKind::FileDialog, IDOK, Wide(path), {}});
    Command(Dialog().Handle(), kLoadCommand);
    const std::vector<gui::ModalRecord> boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kRestored);
    EXPECT_EQ(RequestsSent(3, static_cast<uint32_t>(SettingsCommand::SetLatency)), latencyRequests);
    const SettingsRecord device = DeviceSettings();
    EXPECT_EQ(device.latency, 256u)
        << "2048 is beyond the driver: the file's fallback, equal to the device's";
    EXPECT_EQ(device.sampleRate, 48000u);
    EXPECT_EQ(device.outputSource[0], 1);
    EXPECT_EQ(device.channels[4].mute, 1) << "volume 0 reads as muted";
    DeliverVolumeFrames(5);
    EXPECT_EQ(DeviceGain(0), 100);
    EXPECT_EQ(DeviceGain(2), 90);
    EXPECT_EQ(DeviceGain(4), 0);
}

TEST_F(PanelMachineTest, SaveAsWritesTheFileAndAPathTooLongForTheDialogFails) {
    ASSERT_TRUE(StartPanel());
    TakeMessageBoxes();
    const std::string path = File("saved.xml");
    // The scripted dialog answers with this path, so Save As writes there with no user input.
    gui::ScriptModalAnswer(gui::ModalAnswer{gui::ModalKind::FileDialog, IDOK, Wide(path), {}});
    Command(Dialog().Handle(), kSaveAsCommand);
    std::vector<gui::ModalRecord> boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kSaved);
    EXPECT_TRUE(std::filesystem::exists(path));

    // 600 'a' characters plus ".xml", inside the state folder, make a name the panel must answer
    // with kSaveFailed.
    const std::string longPath = File(std::string(600, 'a') + ".xml");
    gui::ScriptModalAnswer(gui::ModalAnswer{gui::ModalKind::FileDialog, IDOK, Wide(longPath), {}});
    Command(Dialog().Handle(), kSaveAsCommand);
    boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kSaveFailed);
}

TEST_F(PanelMachineTest, AnOutputMapEntryOfNineIsShownAndStoredAsItsOwnIndex) {
    ASSERT_TRUE(StartPanel());
    SettingsRecord record = DeviceSettings();
    // Set through a separate link, not the panel, so the panel meets the entry 9 only when it
    // reads the device's settings.
    record.outputSource[3] = 9;
    ApplyToDevice(record);
    Command(Dialog().Handle(), kOutputChannelsCommand);
    Pump();
    EXPECT_EQ(Dialog().SettingsCopy().outputSource[3], 3);
    EXPECT_TRUE(IsWindowVisible(Dialog().OutputWindow()));
    WCHAR number[8] = {};
    GetWindowTextW(GetDlgItem(Dialog().OutputWindow(), panelkit::kChannelNumberFirstId + 3), number, 8);
    // The number control shows index 3 as "4", counting from one.
    EXPECT_EQ(std::u16string(number), u"4");
}

TEST_F(PanelMachineTest, EnterAndEscapeLeaveTheDialogOpenAndTheCloseBoxOnlyHidesIt) {
    ASSERT_TRUE(StartPanel());
    Command(Dialog().Handle(), kOpenCommand);
    ASSERT_TRUE(Visible());
    for (WPARAM key : {VK_RETURN, VK_ESCAPE}) {
        // Posted rather than sent, so the keys go through Pump and IsDialogMessageW as real
        // keystrokes do.
        PostMessageW(Dialog().Handle(), WM_KEYDOWN, key, 0);
        Pump();
        EXPECT_TRUE(Visible()) << "key " << key;
    }
    SendMessageW(Dialog().Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(Visible());
    // WM_CLOSE only hides the dialog, so the window still exists and can be shown again.
    EXPECT_TRUE(IsWindow(Dialog().Handle()));
    // The open command below is sent and runs at once, while this posted hide waits in the queue
    // until Pump, so the hide is handled last.
    PostMessageW(Dialog().Handle(), kHideMessage, 0, 0);
    Command(Dialog().Handle(), kOpenCommand);
    Pump();
    EXPECT_FALSE(Visible()) << "WM_USER+101 hides it too";
}

TEST_F(PanelMachineTest, RoutingEditsReachTheDeviceAndLightTheMenu) {
    ASSERT_TRUE(StartPanel());
    Command(Dialog().Handle(), kDeviceRoutingCommand);
    EXPECT_TRUE(IsWindowVisible(Dialog().RoutingWindow()));
    EXPECT_FALSE(Dialog().RoutingHighlighted());
    // The first increment button on the output window moves port 0's source from 0 to 1.
    SendMessageW(Dialog().OutputWindow(), WM_COMMAND, panelkit::kIncrementButtonFirstId + 0, 0);
    Pump();
    EXPECT_EQ(DeviceSettings().outputSource[0], 1);
    EXPECT_TRUE(Dialog().RoutingHighlighted());
    EXPECT_NE(MenuState(kOutputChannelsCommand) & MF_CHECKED, 0u);

    Command(Dialog().Handle(), kFactoryDefaultCommand);
    EXPECT_EQ(DeviceSettings().outputSource[0], 0);
    EXPECT_FALSE(IsWindowVisible(Dialog().RoutingWindow())) << "factory default hides the routing windows";
    // The highlight is cleared only once the state timer sees the factory routing.
    Advance(kStatePeriodMs);
    EXPECT_FALSE(Dialog().RoutingHighlighted());
}

TEST_F(PanelMachineTest, AlwaysOnTopTogglesItsMarkAndAudioSettingsSayWhenTheToolIsMissing) {
    ASSERT_TRUE(StartPanel());
    Command(Dialog().Handle(), kAlwaysOnTopCommand);
    EXPECT_NE(MenuState(kAlwaysOnTopCommand) & MF_CHECKED, 0u);
    Command(Dialog().Handle(), kAlwaysOnTopCommand);
    EXPECT_EQ(MenuState(kAlwaysOnTopCommand) & MF_CHECKED, 0u);

    TakeMessageBoxes();
    // StartPanel points the tool folder at the state folder, which holds no kalix16 program, so
    // this command reports the missing tool.
    Command(Dialog().Handle(), kWindowsAudioCommand);
    const std::vector<gui::ModalRecord> boxes = TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kNoAudioSettings);
    EXPECT_EQ(boxes[0].caption, kAudioSettingsCaption);
}

class NoDevicePanel : public PanelMachineTest {
protected:
    // SetUp boots the machine with this count, so this test runs with no simulated device at all.
    int DeviceCount() const override { return 0; }
};

TEST_F(NoDevicePanel, WithoutADeviceCommandsAreIgnoredAndNothingIsChecked) {
    ASSERT_TRUE(StartPanel());
    EXPECT_FALSE(Dialog().HasDevice());
    EXPECT_EQ(Title(), kResourceTitle);
    TakeMessageBoxes();
    // A rate, the refused 512 latency, a buffer count and factory default, none of which may show
    // a box or change a menu mark.
    for (WORD id : {static_cast<WORD>(kFirstRateCommand + 2), static_cast<WORD>(kFirstLatencyCommand + 4),
                    static_cast<WORD>(kFirstUsbBufferCommand + 1), kFactoryDefaultCommand}) {
        Command(Dialog().Handle(), id);
    }
    EXPECT_TRUE(TakeMessageBoxes().empty());
    WCHAR label[32] = {};
    GetWindowTextW(Dialog().RateLabel(), label, 32);
    EXPECT_EQ(std::u16string(label), kNoRateText);
    // All four rate items stay unmarked when no device gives a rate.
    for (WORD id = kFirstRateCommand; id < kFirstRateCommand + 4; ++id) {
        EXPECT_EQ(MenuState(id) & MF_CHECKED, 0u);
    }
    Command(Dialog().Handle(), kOpenCommand);
    Screenshot(Dialog().Handle(), "panel_main_no_device");
}

} // namespace
} // namespace kalix::panel::test
