// The LinkWEAVE patch bay in a real X11 window: Xvfb on a display of its own and
// xdotool pressing, dragging and releasing the mouse as a person would.
#include "panelkit/artwork.h"
#include "panelkit/kit.h"
#include "panelkit/patch_bay.h"
#include "panelkit/routing_windows.h"
#include "platform/gui/backend.h"
#include "platform/gui/screen.h"

#include "tests/support/gui_pump.h"
#include "tests/support/xvfb_display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kalix::test::Installed;
using kalix::test::MakeStateFolder;
using kalix::test::PumpUntil;
using kalix::test::RemoveStateFolder;
using kalix::test::Shell;
using kalix::test::StartXvfb;
using kalix::test::StopXvfb;
using namespace kalix::panelkit;

// One Xvfb server and one state folder serve the whole suite; when either tool is missing, server_
// stays 0 and no folder is made.
class PanelKitX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Installed("Xvfb") || !Installed("xdotool")) {
            return;
        }
        server_ = StartXvfb(140, 190);
        stateFolder_ = MakeStateFolder("/tmp/kx-panelkit-x11-XXXXXX");
    }
    static void TearDownTestSuite() {
        StopXvfb(server_);
        RemoveStateFolder(stateFolder_);
    }

    static inline pid_t server_ = 0;
    static inline std::string stateFolder_;
};

TEST_F(PanelKitX11Test, ACableIsDraggedFromInput3ToMmeIn5WithTheMouse) {
    // A missing tool skips the test, while an Xvfb that failed to start fails it.
    if (!Installed("Xvfb") || !Installed("xdotool")) {
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    }
    ASSERT_NE(server_, 0) << "Xvfb did not start";
    ASSERT_STREQ(kalix::gui::CurrentBackend().Name(), "x11");
    ASSERT_GT(RegisterArtwork(KALIX_ARTWORK_DIR), 0);
    ASSERT_TRUE(Register(nullptr));

    // Every entry starts cleared with no hardware source; the window edits this vector through its
    // data pointer, so the vector must outlive the window.
    std::vector<kalix::LinkWeaveEntry> matrix(
        kalix::kLinkWeaveEntryCount, kalix::LinkWeaveEntry{0, 0, 0, 0, 0, 0, kalix::kNoHardwareSource});
    const HWND window = CreateLweaveAdvanceWindow(nullptr, nullptr, matrix.data());
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    std::string id;
    // The window has no X id until it is mapped, so the pump runs until a search for its exact
    // title finds it.
    ASSERT_TRUE(PumpUntil([&] {
        id = Shell("xdotool search --name '^LinkWEAVE$' 2>/dev/null");
        return !id.empty();
    }));
    const std::string xid = std::to_string(std::stoul(id));

    // Client points in the X window: the frame, caption and menu bar come first.
    RECT frame{};
    GetWindowRect(window, &frame);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    // The frame offset plus the client point gives a position relative to the X window's own
    // corner, which lies outside the client area.
    const auto at = [&](POINT client) {
        return std::to_string(origin.x - frame.left + client.x) + " " +
               std::to_string(origin.y - frame.top + client.y);
    };
    const POINT from = JackCentre(Jack{3, JackSide::Source, 2});
    const POINT to = JackCentre(Jack{0, JackSide::Destination, 4});
    // The midpoint is pushed 30 pixels down, so the drag passes through a point off the straight
    // line between the two jacks.
    const POINT middle{(from.x + to.x) / 2, (from.y + to.y) / 2 + 30};
    // Press, move and release are separate xdotool calls, so the window sees a real drag rather
    // than a single click.
    Shell("xdotool mousemove --window " + xid + " " + at(from) + " mousedown 1");
    Shell("xdotool mousemove --window " + xid + " " + at(middle));
    Shell("xdotool mousemove --window " + xid + " " + at(to) + " mouseup 1");

    // A source entry sits at kind × kChannelSlotsPerKind + slot; the destination is matrix[4],
    // kind 0 slot 4.
    const kalix::LinkWeaveEntry& input3 = matrix[3 * kalix::kChannelSlotsPerKind + 2];
    EXPECT_TRUE(PumpUntil([&] { return input3.sendEnable == 1 && matrix[4].receiveEnable == 1; }))
        << input3.sendEnable << " " << matrix[4].receiveEnable;
    EXPECT_EQ(input3.targetKind, 0);
    EXPECT_EQ(input3.targetPort, 4);
    // After the release the window must have let go of the mouse capture.
    EXPECT_EQ(GetCapture(), nullptr);

    const std::string folder = KALIX_GUI_ARTIFACTS;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(kalix::gui::SaveWindowPng(window, folder + "/panelkit_x11_linkweave.png"));
    // The window is destroyed before Unregister, and the matrix outlives it.
    DestroyWindow(window);
    Unregister();
}

} // namespace
