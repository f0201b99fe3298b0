// Kalix16Pan in a real X11 window (Xvfb on a display of its own) against the embedded
// machine: opened from the tray, an output-mode button pressed with the mouse through
// xdotool as a person would, a fader dragged, and ended with "E&xit".
#include "panel/panel_identifiers.h"
#include "platform/gui/backend.h"
#include "platform/gui/tray.h"
#include "tests/machine/panel/panel_fixture.h"
#include "tests/support/xvfb_display.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kalix::panel::test {
namespace {

using kalix::test::Installed;
using kalix::test::Shell;

class PanelX11Test : public PanelMachineTest {
protected:
    static void SetUpTestSuite() {
        if (Installed("Xvfb") && Installed("xdotool")) {
            server_ = kalix::test::StartXvfb(190, 240);
        }
    }
    static void TearDownTestSuite() { kalix::test::StopXvfb(server_); }

    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            Pump();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Opens the dialog from the tray and answers the X window's id and where a point of
    // the dialog's client area lies in that window.
    std::string OpenAndFind() {
        EXPECT_TRUE(gui::ClickTrayIcon(Dialog().Handle(), kTrayMenuId, WM_LBUTTONUP));
        std::string id;
        EXPECT_TRUE(PumpUntil([&] {
            id = Shell("xdotool search --name '^QEL Kalix16 Control Panel - Ver 1.6$' 2>/dev/null");
            return !id.empty();
        }));
        return id.empty() ? std::string() : std::to_string(std::stoul(id));
    }
    std::string At(POINT client) {
        RECT frame{};
        GetWindowRect(Dialog().Handle(), &frame);
        POINT origin{0, 0};
        ClientToScreen(Dialog().Handle(), &origin);
        return std::to_string(origin.x - frame.left + client.x) + " " +
               std::to_string(origin.y - frame.top + client.y);
    }

    static inline pid_t server_ = 0;
};

TEST_F(PanelX11Test, AFaderDraggedWithTheMouseSetsTheGainOfItsLinkedPair) {
    if (server_ == 0) {
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    }
    ASSERT_TRUE(StartPanel());
    DeliverVolumeFrames(kOutputPortCount);
    const std::string xid = OpenAndFind();
    ASSERT_FALSE(xid.empty());
    // The knob of output 1's fader (at 240, 47, the knob 16 high at the top), dragged 72 down.
    const std::string drag = "xdotool mousemove --window " + xid + " " + At({245, 55}) +
                             " mousedown 1 mousemove --window " + xid + " " + At({245, 100}) +
                             " mousemove --window " + xid + " " + At({245, 127}) + " mouseup 1";
    // A drag that came before the window took input is made again (it always ends at 63).
    int polls = 0;
    ASSERT_TRUE(PumpUntil([&] {
        if (polls++ % 100 == 0) {
            Shell(drag);
        }
        return Dialog().StoredConfig().outputGain[0] == 63;
    })) << int{Dialog().StoredConfig().outputGain[0]};
    EXPECT_EQ(Dialog().StoredConfig().outputGain[1], 63) << "its pair is linked";
    // The drag passed a gain on its way; its frames go out first.
    for (int frame = 0; frame < 8 && (DeviceGain(0) != 63 || DeviceGain(1) != 63); ++frame) {
        DeliverVolumeFrames(1);
    }
    EXPECT_EQ(DeviceGain(0), 63);
    EXPECT_EQ(DeviceGain(1), 63);
    Screenshot(Dialog().Handle(), "panel_x11_fader");
}

TEST_F(PanelX11Test, OpenedFromTheTrayItsOutputModeButtonTakesAMouseClick) {
    if (server_ == 0) {
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    }
    ASSERT_STREQ(gui::CurrentBackend().Name(), "x11");
    ASSERT_TRUE(StartPanel());
    DeliverVolumeFrames(kOutputPortCount);
    ASSERT_TRUE(gui::ClickTrayIcon(Dialog().Handle(), kTrayMenuId, WM_LBUTTONUP));
    std::string id;
    ASSERT_TRUE(PumpUntil([&] {
        id = Shell("xdotool search --name '^QEL Kalix16 Control Panel - Ver 1.6$' 2>/dev/null");
        return !id.empty();
    }));
    const std::string xid = std::to_string(std::stoul(id));
    RECT frame{};
    GetWindowRect(Dialog().Handle(), &frame);
    POINT origin{0, 0};
    ClientToScreen(Dialog().Handle(), &origin);
    // The unbalanced button of outputs 1-2.
    const POINT button{607, 110};
    const std::string at = std::to_string(origin.x - frame.left + button.x) + " " +
                           std::to_string(origin.y - frame.top + button.y);
    Shell("xdotool mousemove --window " + xid + " " + at + " click 1");
    ASSERT_TRUE(PumpUntil([&] { return Dialog().StoredConfig().outputMode[0] == 1; }));
    EXPECT_TRUE(Dialog().ModeButtonChecked(1));
    DeliverVolumeFrames(2);
    EXPECT_EQ(DeviceGain(0), 117);
    Screenshot(Dialog().Handle(), "panel_x11_main");

    SendMessageW(Dialog().Handle(), WM_COMMAND, kExitCommand, 0);
    EXPECT_TRUE(Pump());
    application_->Shutdown();
    EXPECT_TRUE(gui::TrayIcons().empty());
}

} // namespace
} // namespace kalix::panel::test
