// Geometry and input: frames and client areas, moves and sizes with their messages,
// stacking with HWND_TOPMOST, pointer routing with capture and double clicks, focus
// and keys.
#include "gui_test_support.h"
#include "platform/gui/input_injection.h"
#include "platform/gui/metrics.h"
#include "platform/gui/resources.h"

namespace kalix::gui::testing {
namespace {

// This empty subclass gives the input tests their own suite name while keeping GuiTest's setup.
class InputTest : public GuiTest {};

TEST_F(InputTest, FramesCaptionsAndMenuBarsShrinkTheClientArea) {
    Recorder& recorder = NewRecorder();
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_STRING, 100, u"&File");
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    const HWND window = Make(recorder, 100, 50, 200, 150, style, nullptr, bar);
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    const int frame = GetSystemMetrics(SM_CXFIXEDFRAME);
    // With a fixed frame f, a 200-wide window leaves a client 200 - 2f wide. The height loses 2f
    // plus the caption and the menu bar, because both sit above the client area.
    EXPECT_EQ(client.right, 200 - 2 * frame);
    EXPECT_EQ(client.bottom, 150 - 2 * frame - GetSystemMetrics(SM_CYCAPTION) - GetSystemMetrics(SM_CYMENU));

    // AdjustWindowRectEx is the inverse.
    RECT outer = client;
    // TRUE tells it the window has a menu, so the menu bar height is added back. With FALSE the
    // result would come out SM_CYMENU short of 150.
    AdjustWindowRectEx(&outer, style, TRUE, 0);
    EXPECT_EQ(outer.right - outer.left, 200);
    EXPECT_EQ(outer.bottom - outer.top, 150);

    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    // The client origin on screen is the window origin (100, 50) moved right by the frame and down
    // by the frame, the caption and the menu bar.
    EXPECT_EQ(origin.x, 100 + frame);
    EXPECT_EQ(origin.y, 50 + frame + GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU));
    ScreenToClient(window, &origin);
    EXPECT_EQ(origin.x, 0);
    EXPECT_EQ(origin.y, 0);

    // Two pixels below the top frame lands in the caption, and two pixels below the caption's
    // bottom lands in the menu bar.
    EXPECT_EQ(SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(150, 50 + frame + 2)), HTCAPTION);
    EXPECT_EQ(SendMessageW(window, WM_NCHITTEST, 0,
                           MAKELPARAM(150, 50 + frame + GetSystemMetrics(SM_CYCAPTION) + 2)),
              HTMENU);
    EXPECT_EQ(SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(150, 120)), HTCLIENT);
    // (10, 10) is left of and above a window that starts at (100, 50), so the point hits no part
    // of it.
    EXPECT_EQ(SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(10, 10)), HTNOWHERE);
}

TEST_F(InputTest, MovingAndSizingSendTheirMessagesWithClientFigures) {
    Recorder& parentRecorder = NewRecorder();
    Recorder& recorder = NewRecorder();
    const HWND parent = Make(parentRecorder, 0, 0, 300, 200);
    const HWND child = Make(recorder, 10, 10, 50, 40, WS_CHILD | WS_VISIBLE | WS_BORDER, parent);
    Pump();
    // Pump and Clear drop the creation messages, so only the move is recorded.
    recorder.Clear();
    // The child has WS_BORDER, so its client area starts one pixel inside the window. Moved to
    // (20, 30), it reports (21, 31), and a 60x50 window gives a 58x48 client.
    ASSERT_TRUE(MoveWindow(child, 20, 30, 60, 50, TRUE));
    // Messages keeps only the listed kinds, in arrival order, so this checks both that each
    // message is present and the order they come in.
    EXPECT_EQ(recorder.Messages({WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE}),
              (std::vector<UINT>{WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE}));
    for (const Call& call : recorder.Calls()) {
        if (call.message == WM_MOVE) {
            EXPECT_EQ(GET_X_LPARAM(call.lParam), 21); // the client area, inside the border
            EXPECT_EQ(GET_Y_LPARAM(call.lParam), 31);
        } else if (call.message == WM_SIZE) {
            EXPECT_EQ(GET_X_LPARAM(call.lParam), 58);
            EXPECT_EQ(GET_Y_LPARAM(call.lParam), 48);
        }
    }
    RECT place{};
    // GetWindowRect is in screen coordinates, and the parent sits at (0, 0), so the values match
    // the parent-relative figures: left 20 and bottom 30 + 50 = 80.
    GetWindowRect(child, &place);
    EXPECT_EQ(place.left, 20);
    EXPECT_EQ(place.bottom, 80);

    Pump();
    recorder.Clear();
    // Leftovers from the move were pumped and cleared first. A call that changes neither position,
    // size nor z-order must send no WM_MOVE or WM_SIZE and must invalidate nothing, which is
    // checked after one more Pump.
    SetWindowPos(child, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(recorder.Count(WM_MOVE) + recorder.Count(WM_SIZE), 0u); // nothing changed
    Pump();
    EXPECT_EQ(recorder.Count(WM_PAINT), 0u);
}

TEST_F(InputTest, MinimisingAndRestoringSendTheirSizeKindsOnce) {
    Recorder& recorder = NewRecorder();
    const HWND window = Make(recorder, 0, 0, 120, 90, WS_POPUP | WS_VISIBLE | WS_BORDER);
    Pump();
    // This collects WM_SIZE as (wParam, lParam) pairs and clears the recorder, so each call sees
    // only what happened since the previous call.
    const auto sizes = [&] {
        std::vector<std::pair<WPARAM, LPARAM>> seen;
        for (const Call& call : recorder.Calls()) {
            if (call.message == WM_SIZE) {
                seen.emplace_back(call.wParam, call.lParam);
            }
        }
        recorder.Clear();
        return seen;
    };
    using Sizes = std::vector<std::pair<WPARAM, LPARAM>>;
    recorder.Clear();
    ShowWindow(window, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(window));
    // A minimised window reports a zero client size in lParam.
    EXPECT_EQ(sizes(), (Sizes{{SIZE_MINIMIZED, 0}}));
    // Showing it again (without restoring) and minimising it again change nothing.
    ShowWindow(window, SW_SHOW);
    ShowWindow(window, SW_SHOWMINIMIZED);
    EXPECT_TRUE(IsIconic(window));
    EXPECT_EQ(sizes(), Sizes{});

    // A 120x90 window with a one-pixel border restores to a 118x88 client, because 120 - 2 = 118
    // and 90 - 2 = 88.
    ShowWindow(window, SW_RESTORE);
    EXPECT_FALSE(IsIconic(window));
    EXPECT_EQ(sizes(), (Sizes{{SIZE_RESTORED, MAKELPARAM(118, 88)}})); // the client area inside the border
    ShowWindow(window, SW_SHOW);
    EXPECT_EQ(sizes(), Sizes{});

    // The system command minimises and restores as well.
    SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    // Both system commands ran before this collection, so their two WM_SIZE messages appear
    // together, in the order the commands were sent.
    EXPECT_EQ(sizes(), (Sizes{{SIZE_MINIMIZED, 0}, {SIZE_RESTORED, MAKELPARAM(118, 88)}}));

    // A minimised window is shown by its icon.
    const HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    // The default handling of WM_QUERYDRAGICON answers with the big icon that WM_SETICON stored.
    EXPECT_EQ(reinterpret_cast<HICON>(DefWindowProcW(window, WM_QUERYDRAGICON, 0, 0)), icon);
}

TEST_F(InputTest, TopmostWindowsStayAboveOthersUntilMadeNotTopmost) {
    Recorder& a = NewRecorder();
    Recorder& b = NewRecorder();
    const HWND first = Make(a, 0, 0, 100, 100);
    // The first window is made topmost before the second one exists. BringWindowToTop on the
    // second window then cannot lift it above the first.
    ASSERT_TRUE(SetWindowPos(first, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    const HWND second = Make(b, 50, 50, 100, 100);
    BringWindowToTop(second);
    // (75, 75) lies inside both windows, first at 0..100 and second at 50..150, so the topmost one
    // wins.
    EXPECT_EQ(WindowFromPoint(POINT{75, 75}), first);
    EXPECT_NE(GetWindowLongW(first, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    SetWindowPos(first, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    BringWindowToTop(second);
    EXPECT_EQ(WindowFromPoint(POINT{75, 75}), second);
    // (25, 25) lies only inside first, and (500, 500) lies inside neither window.
    EXPECT_EQ(WindowFromPoint(POINT{25, 25}), first);
    EXPECT_EQ(WindowFromPoint(POINT{500, 500}), nullptr);
}

TEST_F(InputTest, ClicksGoToTheDeepestWindowInItsClientCoordinates) {
    Recorder& parentRecorder = NewRecorder();
    Recorder& childRecorder = NewRecorder();
    const HWND parent = Make(parentRecorder, 100, 100, 200, 200);
    const HWND child = Make(childRecorder, 40, 30, 50, 50, WS_CHILD | WS_VISIBLE, parent);
    Pump();
    childRecorder.Clear();
    // The parent has no frame, so its client starts at (100, 100) and the child's client at (140,
    // 130). The click at (145, 140) therefore arrives as (5, 10). The last argument is the event
    // time.
    ASSERT_TRUE(InjectMouseButton(MouseButton::Left, true, POINT{145, 140}, 1000));
    Pump();
    const std::vector<Call> calls = childRecorder.Calls();
    ASSERT_EQ(childRecorder.Count(WM_LBUTTONDOWN), 1u);
    for (const Call& call : calls) {
        if (call.message == WM_LBUTTONDOWN) {
            EXPECT_EQ(GET_X_LPARAM(call.lParam), 5);
            EXPECT_EQ(GET_Y_LPARAM(call.lParam), 10);
            EXPECT_EQ(call.wParam & MK_LBUTTON, MK_LBUTTON);
        }
    }
    EXPECT_EQ(parentRecorder.Count(WM_LBUTTONDOWN), 0u);
    // Releasing the button here keeps it from staying down into the disabled-child part.
    InjectMouseButton(MouseButton::Left, false, POINT{145, 140}, 1001);

    // A disabled child passes nothing on.
    EnableWindow(child, FALSE);
    Pump();
    childRecorder.Clear();
    InjectMouseButton(MouseButton::Left, true, POINT{145, 140}, 5000);
    Pump();
    // Only the child's side is checked here: a disabled window receives no button message.
    EXPECT_EQ(childRecorder.Count(WM_LBUTTONDOWN), 0u);
}

TEST_F(InputTest, CaptureTakesThePointerEvenOutsideTheWindow) {
    Recorder& recorder = NewRecorder();
    Recorder& otherRecorder = NewRecorder();
    const HWND window = Make(recorder, 0, 0, 50, 50);
    Make(otherRecorder, 200, 0, 50, 50);
    Pump();
    // SetCapture returns the previous capture window, and nothing held the capture before.
    EXPECT_EQ(SetCapture(window), nullptr);
    EXPECT_EQ(GetCapture(), window);
    InjectMouseMove(POINT{210, 20});
    Pump();
    EXPECT_EQ(otherRecorder.Count(WM_MOUSEMOVE), 0u);
    ASSERT_EQ(recorder.Count(WM_MOUSEMOVE), 1u);
    for (const Call& call : recorder.Calls()) {
        if (call.message == WM_MOUSEMOVE) {
            // The captured window starts at the screen origin with no frame, so its client x
            // equals the screen x of 210, even though that point lies outside the window.
            EXPECT_EQ(GET_X_LPARAM(call.lParam), 210);
        }
    }
    recorder.Clear();
    ReleaseCapture();
    // This is counted without Pump, because ReleaseCapture delivers WM_CAPTURECHANGED before it
    // returns.
    EXPECT_EQ(recorder.Count(WM_CAPTURECHANGED), 1u);
    EXPECT_EQ(GetCapture(), nullptr);
    InjectMouseMove(POINT{210, 20});
    Pump();
    EXPECT_EQ(otherRecorder.Count(WM_MOUSEMOVE), 1u);
    POINT cursor{};
    GetCursorPos(&cursor);
    // The cursor position follows the injected moves.
    EXPECT_EQ(cursor.x, 210);
}

// name becomes the test name suffix. secondPressAfterMs is measured from the first press, not from
// the release. secondPressOffset moves the second press along x only.
struct DoubleClickCase {
    const char* name;
    bool classWantsThem;
    DWORD secondPressAfterMs;
    LONG secondPressOffset;
    bool expectDouble;
};

class DoubleClickTest : public InputTest, public ::testing::WithParamInterface<DoubleClickCase> {};

TEST_P(DoubleClickTest, ASecondPressBecomesADoubleClickOnlyWhenCloseInTimeAndPlace) {
    const DoubleClickCase& c = GetParam();
    Recorder& recorder = NewRecorder();
    // Cases without class style use the base fixture's kClass. The withoutClassStyle case expects
    // that class to produce no double click.
    const HWND window = c.classWantsThem ? Make(recorder, 0, 0, 100, 100)
                                         : CreateWindowExW(0, kClass, u"", WS_POPUP | WS_VISIBLE, 0, 0, 100,
                                                           100, nullptr, nullptr, nullptr, &recorder);
    ASSERT_NE(window, nullptr);
    Pump();
    const POINT at{50, 50};
    InjectMouseButton(MouseButton::Left, true, at, 10000);
    InjectMouseButton(MouseButton::Left, false, at, 10010);
    const POINT again{at.x + c.secondPressOffset, at.y};
    // Example: quick presses again at 10000 + 200 = 10200. tooSlow presses at 10000 +
    // kDoubleClickMs + 1, one millisecond past the limit.
    InjectMouseButton(MouseButton::Left, true, again, 10000 + c.secondPressAfterMs);
    InjectMouseButton(MouseButton::Left, false, again, 10010 + c.secondPressAfterMs);
    Pump();
    // On a double click only the second down is replaced, by WM_LBUTTONDBLCLK; its button-up stays
    // WM_LBUTTONUP.
    const std::vector<UINT> expected =
        c.expectDouble ? std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}
                       : std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP};
    EXPECT_EQ(recorder.Messages({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK}), expected);
}

// Each failing case changes exactly one thing from quick: the class style, a time one past
// kDoubleClickMs, or a distance one past kDoubleClickSlop.
INSTANTIATE_TEST_SUITE_P(Cases, DoubleClickTest,
                         ::testing::Values(DoubleClickCase{"quick", true, 200, 0, true},
                                           DoubleClickCase{"withoutClassStyle", false, 200, 0, false},
                                           DoubleClickCase{"tooSlow", true, kDoubleClickMs + 1, 0, false},
                                           DoubleClickCase{"tooFar", true, 200, kDoubleClickSlop + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputTest, FocusMovesWithItsMessagesAndKeysAndTheWheelFollowIt) {
    Recorder& a = NewRecorder();
    Recorder& b = NewRecorder();
    const HWND first = Make(a, 0, 0, 50, 50);
    const HWND second = Make(b, 100, 0, 50, 50);
    Pump();
    SetFocus(first);
    // The first SetFocus happens before Clear, so only the kill-focus message from the hand-over
    // is recorded.
    a.Clear();
    // SetFocus returns the window that held the focus before.
    EXPECT_EQ(SetFocus(second), first);
    EXPECT_EQ(a.Messages({WM_KILLFOCUS}), (std::vector<UINT>{WM_KILLFOCUS}));
    EXPECT_EQ(b.Messages({WM_SETFOCUS}), (std::vector<UINT>{WM_SETFOCUS}));
    EXPECT_EQ(GetFocus(), second);

    InjectKey(VK_SHIFT, true);
    InjectKey('A', true);
    InjectChar(u'A');
    InjectKey('A', false);
    // (10, 10) lies over first, but the wheel message goes to the focused second window.
    InjectMouseWheel(POINT{10, 10}, -WHEEL_DELTA);
    // This is checked before Pump and while Shift is still down. The high bit 0x8000 marks the key
    // as pressed.
    EXPECT_NE(GetKeyState(VK_SHIFT) & 0x8000, 0);
    InjectKey(VK_SHIFT, false);
    Pump();
    // The injection order is kept: Shift down, A down, the character, A up, the wheel, then Shift
    // up.
    EXPECT_EQ(b.Messages({WM_KEYDOWN, WM_KEYUP, WM_CHAR, WM_MOUSEWHEEL}),
              (std::vector<UINT>{WM_KEYDOWN, WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_MOUSEWHEEL, WM_KEYUP}));
    for (const Call& call : b.Calls()) {
        if (call.message == WM_MOUSEWHEEL) {
            EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(call.wParam), -WHEEL_DELTA);
            // Shift was down when the wheel turned, so MK_SHIFT rides along in wParam.
            EXPECT_EQ(call.wParam & MK_SHIFT, MK_SHIFT);
        }
    }
    EXPECT_EQ(a.Count(WM_KEYDOWN), 0u);
    EXPECT_EQ(GetKeyState(VK_SHIFT), 0);
}

TEST_F(InputTest, AWheelTurnAChildLeavesGoesToItsParent) {
    Recorder& parentRecorder = NewRecorder();
    Recorder& childRecorder = NewRecorder();
    const HWND parent = Make(parentRecorder, 0, 0, 100, 100);
    const HWND child = Make(childRecorder, 0, 0, 10, 10, WS_CHILD | WS_VISIBLE, parent);
    SetFocus(child);
    InjectMouseWheel(POINT{5, 5}, WHEEL_DELTA);
    Pump();
    EXPECT_EQ(childRecorder.Count(WM_MOUSEWHEEL), 1u);
    // The child's recorder has no answer, so its WM_MOUSEWHEEL goes unhandled and is passed up
    // once to the parent.
    EXPECT_EQ(parentRecorder.Count(WM_MOUSEWHEEL), 1u);
}

} // namespace
} // namespace kalix::gui::testing
