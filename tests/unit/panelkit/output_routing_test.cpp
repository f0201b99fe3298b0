// The output-channels window: the source channel of each output, alone or in pairs.
#include "kit_test_support.h"
#include "panelkit/routing_windows.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace kalix::panelkit::testing {
namespace {

class OutputRoutingTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        // The window gets a pointer to this heap array and reads and writes its eight entries in
        // place, so the tests watch the routing through Map(). Entries are 0-based channels
        // starting as the identity, while the window shows them 1-based.
        map_ = std::make_unique<std::array<int32_t, 8>>(std::array<int32_t, 8>{0, 1, 2, 3, 4, 5, 6, 7});
        owner_ = MakeOwner(ownerCalls_);
        window_ = CreateOutputRoutingWindow(nullptr, owner_, map_->data());
        ASSERT_NE(window_, nullptr) << GetLastError();
        ShowWindow(window_, SW_SHOW);
        UpdateWindow(window_);
        Pump();
        // Clears whatever the owner got during creation and showing, so each test counts only the
        // notifications its own steps cause.
        ownerCalls_.Clear();
    }
    int32_t& Map(int row) { return (*map_)[static_cast<size_t>(row)]; }
    void Press(WORD id) { SendMessageW(window_, WM_COMMAND, id, 0); }
    std::u16string Shown(int row) {
        // WM_GETTEXT is given 8 as the buffer length, so at most seven characters plus the
        // terminator come back.
        char16_t text[8] = {};
        SendMessageW(GetDlgItem(window_, kChannelNumberFirstId + row), WM_GETTEXT, 8,
                     reinterpret_cast<LPARAM>(text));
        return text;
    }
    // Pumps first so that queued notifications reach the owner before the recorded commands
    // carrying kOutputRoutingCommand are counted.
    size_t Notifications() {
        Pump();
        return Commands(ownerCalls_, kOutputRoutingCommand).size();
    }
    // A row counts as shown only when both its "+" and "-" buttons are visible.
    bool RowButtonsShown(int row) {
        return IsWindowVisible(GetDlgItem(window_, kIncrementButtonFirstId + row)) &&
               IsWindowVisible(GetDlgItem(window_, kDecrementButtonFirstId + row));
    }

    std::unique_ptr<std::array<int32_t, 8>> map_;
    Recorder ownerCalls_;
    HWND owner_ = nullptr;
    HWND window_ = nullptr;
};

// The client area is 135 by 269. The number labels sit at x = 70, one every 23 pixels from y = 34,
// so row 7 is at 34 + 23 * 7 = 195. Each label starts as its row plus one.
TEST_F(OutputRoutingTest, IsCreatedWithItsBackgroundsSizeTitleAndRows) {
    RECT client{};
    GetClientRect(window_, &client);
    EXPECT_EQ(client.right, 135);
    EXPECT_EQ(client.bottom, 269);
    char16_t title[32] = {};
    GetWindowTextW(window_, title, 32);
    EXPECT_EQ(std::u16string(title), u"LinkWEAVE Routing");
    for (int row = 0; row < kOutputRows; ++row) {
        EXPECT_EQ(Shown(row), std::u16string(1, static_cast<char16_t>(u'1' + row)));
        RECT place{};
        GetWindowRect(GetDlgItem(window_, kChannelNumberFirstId + row), &place);
        POINT corner{place.left, place.top};
        ScreenToClient(window_, &corner);
        EXPECT_EQ(corner.x, 70);
        EXPECT_EQ(corner.y, 34 + 23 * row);
    }
}

// Row 3 steps from 3 to 4 and shows "5". Row 5 at 7 and row 0 at 0 stay put at the ends of the
// range. Row 6 steps down from 6 to 5. The owner still gets four notifications, one per press,
// including the two that changed nothing.
TEST_F(OutputRoutingTest, ButtonsStepARowWithinOneToEightAndAlwaysTellTheOwner) {
    Press(kIncrementButtonFirstId + 3);
    EXPECT_EQ(Map(3), 4);
    EXPECT_EQ(Shown(3), u"5");
    Map(5) = 7;
    Press(kIncrementButtonFirstId + 5);
    EXPECT_EQ(Map(5), 7);
    Press(kDecrementButtonFirstId + 0);
    EXPECT_EQ(Map(0), 0);
    Press(kDecrementButtonFirstId + 6);
    EXPECT_EQ(Map(6), 5);
    EXPECT_EQ(Shown(6), u"6");
    EXPECT_EQ(Notifications(), 4u);
}

// A real mouse click 3 pixels inside the button, not a synthesized WM_COMMAND. Only "at least one"
// notification is required, not exactly one.
TEST_F(OutputRoutingTest, AClickOnAnIncrementButtonChangesItsRow) {
    RECT place{};
    GetWindowRect(GetDlgItem(window_, kIncrementButtonFirstId + 2), &place);
    POINT inside{place.left + 3, place.top + 3};
    ScreenToClient(window_, &inside);
    Click(window_, inside);
    EXPECT_EQ(Map(2), 3);
    EXPECT_EQ(Shown(2), u"4");
    EXPECT_GE(Notifications(), 1u);
}

// With the link on, only the even rows keep their buttons, one pair per row 0, 2, 4, 6. A step on
// row 2 moves rows 2 and 3 together, from 2, 3 to 3, 4.
TEST_F(OutputRoutingTest, StereoLinkMovesPairsAndBlocksAStepThatWouldLeaveTheRange) {
    Press(kStereoLinkButtonId);
    EXPECT_EQ(SendMessageW(GetDlgItem(window_, kStereoLinkButtonId), BM_GETCHECK, 0, 0), BST_CHECKED);
    for (int row = 0; row < kOutputRows; ++row) {
        EXPECT_EQ(RowButtonsShown(row), row % 2 == 0) << row;
    }
    Press(kIncrementButtonFirstId + 2);
    EXPECT_EQ(Map(2), 3);
    EXPECT_EQ(Map(3), 4);
    // Row 2 already shows 8: "+" on row 1 changes neither.
    Map(0) = 3;
    Map(1) = 7;
    // Row 1 is already at 7, so stepping the pair 3, 7 would push row 1 out of range, and the
    // whole step is refused.
    Press(kIncrementButtonFirstId + 0);
    EXPECT_EQ(Map(0), 3);
    EXPECT_EQ(Map(1), 7);
    UpdateWindow(window_);
    Snapshot(window_, "panelkit_output_routing_linked");
    Press(kStereoLinkButtonId);
    EXPECT_TRUE(RowButtonsShown(1));
    EXPECT_EQ(SendMessageW(GetDlgItem(window_, kStereoLinkButtonId), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    // One notification for each of the four presses: link, step, refused step, unlink.
    EXPECT_EQ(Notifications(), 4u);
}

// Out-of-range entries are put back to their own row's identity, not clamped. Row 4 at 8 becomes 4
// rather than 7, and row 0 at -3 becomes 0.
TEST_F(OutputRoutingTest, EntriesOutsideZeroToSevenAreResetWhenShown) {
    ShowWindow(window_, SW_HIDE);
    Map(0) = -3;
    Map(4) = 8;
    Map(7) = 2147483647;
    ShowWindow(window_, SW_SHOW);
    EXPECT_EQ(Map(0), 0);
    EXPECT_EQ(Map(4), 4);
    EXPECT_EQ(Map(7), 7);
    EXPECT_EQ(Shown(7), u"8");
    // While shown, a wild entry is put back before it is stepped.
    Map(1) = 100;
    Press(kIncrementButtonFirstId + 1);
    EXPECT_EQ(Map(1), 2);
}

// Linking and stepping row 0 gives 1, 2 for rows 0 and 1. The first reset is answered with Cancel
// and leaves Map(0) at 1. The second reset restores 0..7, drops the link and brings back every
// row's buttons.
TEST_F(OutputRoutingTest, ResetAsksThenRestoresTheIdentityAndUnlinks) {
    Press(kStereoLinkButtonId);
    Press(kIncrementButtonFirstId + 0);
    gui::ScriptModalAnswer({gui::ModalKind::MessageBox, IDCANCEL, {}, {}});
    Press(kOutputResetMenuId);
    EXPECT_EQ(Map(0), 1);
    Press(kOutputResetMenuId);
    for (int row = 0; row < kOutputRows; ++row) {
        EXPECT_EQ(Map(row), row);
        EXPECT_TRUE(RowButtonsShown(row));
    }
    EXPECT_EQ(SendMessageW(GetDlgItem(window_, kStereoLinkButtonId), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_TRUE(IsWindowVisible(window_));
    const auto boxes = gui::ModalRecords();
    // Two message boxes, one per reset press. The second is the one whose answer restored the
    // identity.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].caption, u"Reset output channels");
    EXPECT_EQ(boxes[1].text, u"Are you sure ?");
}

// A click at (20, 5) lands on the window itself rather than on a child, and its button-up sends
// the owner exactly one notification.
TEST_F(OutputRoutingTest, ALeftButtonUpOnTheWindowTellsTheOwnerAndTheCloseBoxHides) {
    Click(window_, POINT{20, 5});
    EXPECT_EQ(Notifications(), 1u);
    Snapshot(window_, "panelkit_output_routing");
    // The close box only hides the window: it still exists afterwards.
    SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
    Pump();
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_FALSE(IsWindowVisible(window_));
}

} // namespace
} // namespace kalix::panelkit::testing
