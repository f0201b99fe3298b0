// With a control panel running (a window of class "KALIX16 Class"), ROUT, VOL and LOAD
// hand the whole new settings record to it by WM_COPYDATA and leave the device alone.
#include "tests/machine/cmd/cmd_fixture.h"

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "devctl/registry_snapshot.h"
#include "platform/win32/win_user.h"

namespace kalix::cmd::test {
namespace {

// One WM_COPYDATA message as the panel saw it: the dwData tag, the cbData size, the wParam and a
// copy of the data.
struct Received {
    ULONG_PTR tag = 0;
    DWORD size = 0;
    WPARAM wParam = 1;
    std::vector<uint8_t> bytes;
};

LRESULT CALLBACK PanelProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The list of received messages is kept in the window's user data. Until SetUp stores it, the
    // pointer is null and every message goes to DefWindowProcW.
    auto* received = reinterpret_cast<std::vector<Received>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && received != nullptr) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // The data is copied because lpData is valid only while the message is being handled;
        // returning TRUE reports the message handled.
        const auto* bytes = static_cast<const uint8_t*>(data->lpData);
        received->push_back(
            {data->dwData, data->cbData, wParam, std::vector<uint8_t>(bytes, bytes + data->cbData)});
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class PanelHandOver : public CmdMachineTest {
protected:
    void SetUp() override {
        CmdMachineTest::SetUp();
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = PanelProcedure;
        // This is the class name the tool looks for. The window is created on the test thread, the
        // same thread on which Run calls the tool.
        windowClass.lpszClassName = u"KALIX16 Class";
        ASSERT_NE(RegisterClassW(&windowClass), 0);
        panel_ = CreateWindowExW(0, u"KALIX16 Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(panel_, nullptr) << GetLastError();
        SetWindowLongPtrW(panel_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&received_));
    }
    void TearDown() override {
        if (panel_ != nullptr) {
            DestroyWindow(panel_);
        }
        // The class is unregistered even when window creation failed, so the next test can
        // register it again.
        UnregisterClassW(u"KALIX16 Class", nullptr);
        CmdMachineTest::TearDown();
    }

    // The one record the panel received.
    SettingsRecord OnlyRecord() {
        SettingsRecord record{};
        // Expects exactly one message, with tag 2, the record's size and wParam 0. The bytes are
        // copied only when their count matches, so a wrong size leaves a zeroed record, and the
        // list is cleared so the next command is checked on its own.
        EXPECT_EQ(received_.size(), 1u);
        if (received_.size() == 1) {
            EXPECT_EQ(received_[0].tag, 2u);
            EXPECT_EQ(received_[0].size, kSettingsRecordSize);
            EXPECT_EQ(received_[0].wParam, 0u);
            if (received_[0].bytes.size() == kSettingsRecordSize) {
                std::memcpy(&record, received_[0].bytes.data(), kSettingsRecordSize);
            }
        }
        received_.clear();
        return record;
    }

    HWND panel_ = nullptr;
    std::vector<Received> received_;
};

TEST_F(PanelHandOver, CommandsSendTheWholeRecordToThePanelInsteadOfTheDevice) {
    SettingsRecord snapshot = DeviceSettings();
    // Volume 77 on channel index 4 and source 2 on port index 6 make the loaded snapshot
    // recognizable in what the panel receives.
    snapshot.channels[4] = {77, 0};
    snapshot.outputSource[6] = 2;
    ASSERT_TRUE(SaveSnapshot(u"PANEL", snapshot));
    const SettingsRecord device = DeviceSettings();
    const uint32_t frames = VolumeFramesApplied();

    CmdResult result = Run({u"ROUT", u"1", u"5"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "ROUTING: 1 - 5\n");
    SettingsRecord sent = OnlyRecord();
    // ROUT 1 5 sets port index 0 to source index 4, because both numbers on the command line count
    // from 1. The channels and link weave are the device's own, so the whole current record is
    // sent.
    EXPECT_EQ(sent.outputSource[0], 4);
    EXPECT_EQ(std::memcmp(&sent.channels, &device.channels, sizeof device.channels), 0);
    EXPECT_EQ(std::memcmp(&sent.linkWeave, &device.linkWeave, sizeof device.linkWeave), 0);

    result = Run({u"VOL", u"2", u"0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "VOLUME 2 - 0\n");
    sent = OnlyRecord();
    // A volume of 0 is handed over as mute on channel index 1, with the stored volume kept.
    EXPECT_EQ(sent.channels[1].mute, 1);
    EXPECT_EQ(sent.channels[1].volume, device.channels[1].volume);

    // The lower-case name finds the snapshot saved as "PANEL".
    result = Run({u"LOAD", u"REG", u"panel"});
    EXPECT_EQ(result.status, 0);
    sent = OnlyRecord();
    EXPECT_EQ(sent.channels[4].volume, 77);
    EXPECT_EQ(sent.outputSource[6], 2);

    // SAVE reads the device and hands nothing over.
    result = Run({u"SAVE", u"REG", u"after"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(received_.empty());

    // After all four commands, the device record, the engine's source for port 0 and the volume
    // frame count are unchanged, and port 1's gain is still 127.
    const SettingsRecord after = DeviceSettings();
    EXPECT_EQ(std::memcmp(&device, &after, sizeof device), 0) << "the device was changed";
    EXPECT_EQ(EngineOutputSource(0), 0);
    for (int step = 0; step < 50; ++step) {
        machine_->Device(0).StepOut();
    }
    EXPECT_EQ(VolumeFramesApplied(), frames) << "a volume frame was sent";
    EXPECT_EQ(DeviceGain(1), 127);
}

// A panel whose thread takes no messages: the hand-over gives up after the time a
// window is given to answer, and the run says so.
TEST_F(CmdMachineTest, AHungPanelFailsTheHandOver) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = PanelProcedure;
    windowClass.lpszClassName = u"KALIX16 Class";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    std::promise<HWND> created;
    std::promise<void> release;
    // The thread creates the window, then waits on release without taking messages, so the window
    // exists but never answers.
    std::thread panel([&] {
        created.set_value(
            CreateWindowExW(0, u"KALIX16 Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
        release.get_future().wait();
    });
    // Waits until the window exists before the tool looks for it.
    const HWND window = created.get_future().get();
    const SettingsRecord before = DeviceSettings();

    // Run returns only after the hand-over gives up; release is set afterwards so the panel thread
    // can end and be joined.
    const CmdResult result = Run({u"ROUT", u"2", u"3"});
    release.set_value();
    panel.join();
    EXPECT_NE(window, nullptr);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out, "ROUTING: 2 - 3\n");
    EXPECT_EQ(result.err, "Send settings to panel failed\n");
    const SettingsRecord after = DeviceSettings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the device was changed";
    // The window is destroyed when its thread ends, so only the class is left to unregister.
    UnregisterClassW(u"KALIX16 Class", nullptr);
}

} // namespace
} // namespace kalix::cmd::test
