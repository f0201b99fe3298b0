// The X11 back end on a real X server: Xvfb on a display of its own, a window that
// shows its pixels there, and xdotool clicking and typing into it.
#include "platform/gui/backend.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/gui_user.h"
#include "platform/gui/menu_table.h"
#include "platform/gui/metrics.h"
#include "platform/gui/screen.h"
#include "platform/gui/tray.h"

#include "tests/support/gui_pump.h"
#include "tests/support/xvfb_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None, Bool, Status) come last, after every header that could use the names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using kalix::test::MakeStateFolder;
using kalix::test::PumpUntil;
using kalix::test::RemoveStateFolder;
using kalix::test::Shell;
using kalix::test::StartXvfb;
using kalix::test::StopXvfb;
using Clock = std::chrono::steady_clock;
// Upper bound for every poll in this file; WaitForPopup, WaitForGrab and the file dialog's person
// each stop and report failure once it has passed.
constexpr auto kPatience = kalix::test::kGuiPatience;

// One message the test windows' procedure recorded. For WM_MEASUREITEM and WM_DRAWITEM, wParam
// holds the control type and lParam the item id instead of the message's own parameters.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Shared by every test in the suite and only cleared in the menu test, so checks made before that
// clear can also match messages recorded by an earlier test.
std::vector<Seen> seen;

// Window procedure for both test classes: it paints the whole client area blue, answers
// owner-drawn menu items, and records the clicks, keys, commands and tray callbacks the tests look
// for.
LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        RECT client{};
        GetClientRect(window, &client);
        // A fresh brush each paint, deleted before EndPaint; the first test reads back exactly
        // this blue from the X server.
        HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
        FillRect(dc, &client, blue);
        DeleteObject(reinterpret_cast<HGDIOBJ>(blue));
        EndPaint(window, &paint);
        return 0;
    }
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        // A fixed size for the owner-drawn item, so the menu can lay it out without any text.
        measure->itemWidth = 40;
        measure->itemHeight = 16;
        // Stores CtlType and itemID; ownerSaw later matches these against ODT_MENU and 104.
        seen.push_back({message, measure->CtlType, static_cast<LPARAM>(measure->itemID)});
        return TRUE;
    }
    case WM_DRAWITEM: {
        const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        FillRect(draw->hDC, &draw->rcItem, GetSysColorBrush(COLOR_HIGHLIGHT));
        seen.push_back({message, draw->CtlType, static_cast<LPARAM>(draw->itemID)});
        return TRUE;
    }
    // Must equal tray.uCallbackMessage; for it, wParam carries the icon's uID and lParam the mouse
    // message.
    case WM_USER + 100: // the tray icon's callback
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_CHAR:
    case WM_KEYDOWN:
    case WM_COMMAND:
        seen.push_back({message, wParam, lParam});
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// A shown top-level window of the test's class; its X window's id in `xid`.
HWND ShowTestWindow(const char16_t* title, ::Window* xid) {
    // Uses the class KxX11MenuTest, so that class must already be registered, as the menu test
    // does first.
    const HWND window = CreateWindowExW(0, u"KxX11MenuTest", title, WS_POPUP | WS_CAPTION | WS_VISIBLE, 50,
                                        50, 200, 150, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    std::string id;
    // Narrows each char16_t to a char, which keeps only plain ASCII titles intact, e.g. "Kalix
    // menu owner".
    const std::string name(title, title + std::char_traits<char16_t>::length(title));
    // Polls xdotool for a window of that title; on timeout the Win32 window is destroyed so
    // nothing stays shown.
    if (!PumpUntil([&] {
            id = Shell("xdotool search --name '" + name + "' 2>/dev/null");
            return !id.empty();
        })) {
        DestroyWindow(window);
        return nullptr;
    }
    *xid = std::stoul(id);
    return window;
}

// Waits (bounded) for the popup menu's X window; 0 when it never came.
::Window WaitForPopup() {
    // Runs on the person thread and only sleeps between polls; the menu's message loop keeps
    // running on the tracking thread meanwhile.
    const auto deadline = Clock::now() + kPatience;
    const std::string title(kalix::gui::kPopupMenuTitle,
                            kalix::gui::kPopupMenuTitle +
                                std::char_traits<char16_t>::length(kalix::gui::kPopupMenuTitle));
    while (Clock::now() < deadline) {
        const std::string id = Shell("xdotool search --name '" + title + "' 2>/dev/null");
        if (!id.empty()) {
            return std::stoul(id);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Whether some client holds the pointer grab (ours, when a menu tracks): our own
// attempt to grab it is refused.
bool PointerGrabbedElsewhere() {
    // A connection of its own, so the grab attempt comes from a client other than the back end's.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    // Succeeding means nobody held the pointer, so the grab is released at once; only
    // AlreadyGrabbed counts as held, and any other refusal reads as not held.
    const int answer = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask,
                                    GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
    if (answer == GrabSuccess) {
        XUngrabPointer(display, CurrentTime);
    }
    XCloseDisplay(display);
    return answer == AlreadyGrabbed;
}

// Waits (bounded) until the tracking menu holds the pointer and the keyboard.
bool WaitForGrab() {
    const auto deadline = Clock::now() + kPatience;
    // Tries again every 20 ms until the grab shows or kPatience has passed.
    while (!PointerGrabbedElsewhere()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Plays `user` on its own thread while the menu tracks on this one. When the user
// cannot do its part, an Escape posted to the tracking thread ends the menu so the
// test fails instead of hanging.
UINT_PTR TrackWhile(HMENU menu, UINT flags, HWND owner, const std::function<bool(::Window)>& user) {
    // Written by the person thread and read only after join, which orders the two.
    bool played = false;
    std::thread person([&] {
        const ::Window popup = WaitForPopup();
        played = popup != 0 && user(popup);
        if (!played) {
            // Ends the tracking loop so TrackPopupMenu returns and the failure is reported rather
            // than the test blocking.
            PostMessageW(owner, WM_KEYDOWN, VK_ESCAPE, 0);
        }
    });
    // Blocks this thread until the menu ends, with the menu placed at screen point (300, 200);
    // with TPM_RETURNCMD it returns the chosen id or 0, without it a BOOL.
    const auto chosen = static_cast<UINT_PTR>(TrackPopupMenu(menu, flags, 300, 200, 0, owner, nullptr));
    person.join();
    // Checked after join, so a person that failed shows even when the returned value happens to
    // match.
    EXPECT_TRUE(played);
    return chosen;
}

class X11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A server_ of 0 means Xvfb did not start; every test asserts on it first.
        server_ = StartXvfb(90, 140);
        stateFolder_ = MakeStateFolder("/tmp/kx-gui-x11-XXXXXX");
    }
    static void TearDownTestSuite() {
        StopXvfb(server_);
        RemoveStateFolder(stateFolder_);
    }

    // Static so one Xvfb and one state folder serve every test of the suite.
    static inline pid_t server_ = 0;
    static inline std::string stateFolder_;
};

TEST_F(X11Test, ARealWindowShowsItsPixelsAndTakesClicksAndTyping) {
    ASSERT_NE(server_, 0) << "Xvfb did not start";
    ASSERT_STREQ(kalix::gui::CurrentBackend().Name(), "x11");

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = u"KxX11Test";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    const HWND window =
        CreateWindowExW(0, u"KxX11Test", u"Kalix X11 test", WS_POPUP | WS_CAPTION | WS_VISIBLE, 50, 50, 200,
                        150, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();

    std::string id;
    ASSERT_TRUE(PumpUntil([&] {
        id = Shell("xdotool search --name 'Kalix X11 test' 2>/dev/null");
        return !id.empty();
    }));
    const ::Window xid = std::stoul(id);

    // What the X server shows inside the client area is what the window painted.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The client area starts kFixedFrame in from the left and kFixedFrame plus kCaptionHeight down
    // from the top of the X window, so all X coordinates are shifted by these amounts.
    const int frame = kalix::gui::kFixedFrame;
    const int clientTop = frame + kalix::gui::kCaptionHeight;
    unsigned long pixel = 0;
    EXPECT_TRUE(PumpUntil([&] {
        // One pixel 10 in and 10 down from the client area's corner, read repeatedly until the
        // paint has reached the server.
        XImage* image = XGetImage(display, xid, frame + 10, clientTop + 10, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // Only the low 24 bits are compared, against the value expected for RGB(0, 0, 255).
        return (pixel & 0xFFFFFF) == 0x0000FF;
    })) << std::hex
        << pixel;
    XCloseDisplay(display);

    const std::string target = " --window " + std::to_string(xid);
    // X window point (40, 60) should arrive as client point (40 - frame, 60 - clientTop), which
    // the loop below checks.
    Shell("xdotool mousemove" + target + " 40 60 click 1");
    // Focus is synchronised first so the typed keys reach this window; "hi" should yield WM_CHAR
    // 'h' and 'i' and a WM_KEYDOWN with virtual key 'H'.
    Shell("xdotool windowfocus --sync " + std::to_string(xid) + " type hi");
    // A wParam of 0 matches any wParam.
    const auto has = [](UINT message, WPARAM wParam) {
        for (const Seen& s : seen) {
            if (s.message == message && (wParam == 0 || s.wParam == wParam)) {
                return true;
            }
        }
        return false;
    };
    // Waits for the last events of each input (button up, the second character) before checking
    // the earlier ones.
    EXPECT_TRUE(PumpUntil([&] { return has(WM_LBUTTONUP, 0) && has(WM_CHAR, u'i'); }));
    ASSERT_TRUE(has(WM_LBUTTONDOWN, 0));
    for (const Seen& s : seen) {
        if (s.message == WM_LBUTTONDOWN) {
            EXPECT_EQ(GET_X_LPARAM(s.lParam), 40 - frame);
            EXPECT_EQ(GET_Y_LPARAM(s.lParam), 60 - clientTop);
        }
    }
    EXPECT_TRUE(has(WM_CHAR, u'h'));
    EXPECT_TRUE(has(WM_KEYDOWN, 'H'));

    // The tray icon is a small window of ours on the display; a click on it calls back.
    NOTIFYICONDATAW tray{};
    tray.cbSize = sizeof tray;
    tray.hWnd = window;
    tray.uID = 7;
    tray.uFlags = NIF_MESSAGE | NIF_TIP;
    tray.uCallbackMessage = WM_USER + 100;
    const std::u16string tip = u"Kalix tray test";
    // Copies without a terminator; the zero-initialised struct supplies it.
    std::copy(tip.begin(), tip.end(), tray.szTip);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &tray));
    std::string trayId;
    ASSERT_TRUE(PumpUntil([&] {
        trayId = Shell("xdotool search --name 'Kalix tray test' 2>/dev/null");
        return !trayId.empty();
    }));
    // Clicks inside the tray icon's own X window, found by its tip text.
    Shell("xdotool mousemove --window " + std::to_string(std::stoul(trayId)) + " 5 5 click 1");
    EXPECT_TRUE(PumpUntil([&] {
        for (const Seen& s : seen) {
            // The callback carries the icon's uID 7 in wParam and the mouse message in lParam.
            if (s.message == WM_USER + 100 && s.wParam == 7 && s.lParam == WM_LBUTTONUP) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &tray));

    const std::string folder = KALIX_GUI_ARTIFACTS;
    std::filesystem::create_directories(folder);
    // The same window kept twice: once as rendered by the back end, once as the X server holds it
    // via xwd.
    EXPECT_TRUE(kalix::gui::SaveWindowPng(window, folder + "/x11_window.png"));
    Shell("xwd -silent -id " + std::to_string(xid) + " -out " + folder + "/x11_window.xwd");
    DestroyWindow(window);
    UnregisterClassW(u"KxX11Test", nullptr);
}

TEST_F(X11Test, APopupMenuIsChosenByARealClickAndCancelledByEscapeOrAPressOutside) {
    ASSERT_NE(server_, 0) << "Xvfb did not start";
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = u"KxX11MenuTest";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    ::Window xid = 0;
    const HWND owner = ShowTestWindow(u"Kalix menu owner", &xid);
    ASSERT_NE(owner, nullptr);
    SetActiveWindow(owner);
    SetFocus(owner);

    const HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 101, u"One");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | MF_CHECKED, 102, u"Two");
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 103, u"Three");
    // Item 104 is owner-drawn, so the owner is sent WM_MEASUREITEM and WM_DRAWITEM for it, matched
    // below by ODT_MENU and 104.
    AppendMenuW(menu, MF_OWNERDRAW, 104, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(0x1234)));
    using kalix::gui::kPopupBorder;
    using kalix::gui::kPopupItemHeight;
    using kalix::gui::kPopupSeparatorHeight;
    // Builds a user step that clicks at x 30 and the given y inside the popup and always reports
    // success.
    const auto clickAt = [](LONG y) {
        return [y](::Window popup) {
            Shell("xdotool mousemove --window " + std::to_string(popup) + " 30 " + std::to_string(y) +
                  " click 1");
            return true;
        };
    };
    // Middle of "Two": past the top border, the whole "One" item and the separator, then half an
    // item; "Three" is one item lower.
    const LONG two = kPopupBorder + kPopupItemHeight + kPopupSeparatorHeight + kPopupItemHeight / 2;
    const LONG three = two + kPopupItemHeight;

    // TPM_RETURNCMD: the item clicked comes back. (Its picture, hovered, is kept.)
    const std::string folder = KALIX_GUI_ARTIFACTS;
    std::filesystem::create_directories(folder);
    // Hovers first so the saved picture shows "Two" highlighted, then clicks it; 102 is its id.
    EXPECT_EQ(TrackWhile(menu, TPM_RETURNCMD, owner,
                         [&](::Window popup) {
                             Shell("xdotool mousemove --window " + std::to_string(popup) + " 30 " +
                                   std::to_string(two));
                             kalix::gui::SaveWindowPng(FindWindowW(nullptr, kalix::gui::kPopupMenuTitle),
                                                       folder + "/x11_popup_menu.png");
                             return clickAt(two)(popup);
                         }),
              102u);
    // The owner measured and drew its owner-drawn item.
    const auto ownerSaw = [&](UINT message) {
        return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
            return s.message == message && s.wParam == ODT_MENU && s.lParam == 104;
        });
    };
    EXPECT_TRUE(ownerSaw(WM_MEASUREITEM));
    EXPECT_TRUE(ownerSaw(WM_DRAWITEM));

    // Without it: the command goes to the owner; a grayed item cannot be chosen, so the
    // menu stays until Escape.
    seen.clear();
    // Without TPM_RETURNCMD success returns TRUE; the click on grayed "Three" is ignored and the
    // click on the middle of "One" then chooses 101.
    EXPECT_EQ(TrackWhile(menu, 0, owner,
                         [&](::Window popup) {
                             clickAt(three)(popup);
                             clickAt(kPopupBorder + kPopupItemHeight / 2)(popup);
                             return true;
                         }),
              TRUE);
    // The WM_COMMAND for 101 is waited for with pumping rather than checked at once after the menu
    // returns.
    EXPECT_TRUE(PumpUntil([&] {
        for (const Seen& s : seen) {
            if (s.message == WM_COMMAND && LOWORD(s.wParam) == 101) {
                return true;
            }
        }
        return false;
    }));
    // Cancelled: by Escape, and by a press outside every window of ours (which the menu
    // sees through its pointer grab).
    EXPECT_EQ(TrackWhile(menu, TPM_RETURNCMD, owner,
                         [](::Window) {
                             // Escape is pressed only once the menu holds the grab; if it never
                             // does, returning false makes TrackWhile post Escape and the test
                             // fail.
                             if (!WaitForGrab()) {
                                 return false;
                             }
                             Shell("xdotool key Escape");
                             return true;
                         }),
              0u);
    EXPECT_EQ(TrackWhile(menu, TPM_RETURNCMD, owner,
                         [](::Window) {
                             if (!WaitForGrab()) {
                                 return false;
                             }
                             // Root point (900, 700) is away from the owner at (50, 50) and the
                             // menu at (300, 200); the menu sees the press through its grab and
                             // returns 0.
                             Shell("xdotool mousemove 900 700 click 1");
                             return true;
                         }),
              0u);
    DestroyMenu(menu);
    DestroyWindow(owner);
    UnregisterClassW(u"KxX11MenuTest", nullptr);
}

TEST_F(X11Test, AFileDialogIsAnsweredByTypingANameAndEnter) {
    ASSERT_NE(server_, 0) << "Xvfb did not start";
    const std::filesystem::path folder = std::filesystem::path(stateFolder_) / "takes";
    std::filesystem::create_directories(folder);
    const std::string narrow = folder.string();
    // Widens byte by byte, which keeps only an ASCII path intact.
    const std::u16string where(narrow.begin(), narrow.end());

    // The person finds the dialog by its title, types a name and presses the keys. When
    // that cannot be done, or the dialog stays, Escape (taken by the dialog from any
    // window) ends it, so the test fails instead of hanging.
    const auto answer = [](const std::string& typed, const std::string& keys) {
        const auto deadline = Clock::now() + kPatience;
        std::string id;
        while (id.empty() && Clock::now() < deadline) {
            id = Shell("xdotool search --name 'Kalix file test' 2>/dev/null");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (id.empty()) {
            return false;
        }
        const std::string window = std::to_string(std::stoul(id));
        // The name is quoted for the shell; with lpstrDefExt, typing "take1" should give
        // take1.wav.
        Shell("xdotool windowfocus --sync " + window + " type --window " + window + " '" + typed + "'");
        kalix::gui::SaveWindowPng(FindWindowW(nullptr, u"Kalix file test"),
                                  std::string(KALIX_GUI_ARTIFACTS) + "/x11_file_dialog.png");
        Shell("xdotool windowfocus --sync " + window + " key " + keys);
        // Waits until the dialog's window is gone, i.e. the dialog call has answered or cancelled.
        while (FindWindowW(nullptr, u"Kalix file test") != nullptr) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    struct Case {
        const char* name;
        bool open;
        DWORD flags;
        std::string keys;
        DWORD bufferSize;
        BOOL expectOk;
        DWORD expectedError;
    };
    const std::u16string chosen = where + u"/take1.wav";
    // One WCHAR too few: the name fits but its terminator does not, so the dialog must fail with
    // FNERR_BUFFERTOOSMALL.
    const auto small = static_cast<DWORD>(chosen.size());
    for (const Case& c : {
             Case{"answered", false, 0, "Return", 260, TRUE, 0},
             Case{"bufferTooSmall", false, 0, "Return", small, FALSE, FNERR_BUFFERTOOSMALL},
             // take1.wav is not there yet: Enter does not answer, Escape then cancels.
             Case{"mustExist", true, OFN_FILEMUSTEXIST, "Return Escape", 260, FALSE, 0},
         }) {
        SCOPED_TRACE(c.name);
        // Zero-filled, so the dialog starts with no name in its field.
        std::vector<WCHAR> buffer(c.bufferSize, u'\0');
        OPENFILENAMEW dialog{};
        dialog.lStructSize = sizeof dialog;
        // The literal's own terminator supplies the second zero a filter list ends with.
        dialog.lpstrFilter = u"Sound (*.wav)\0*.wav\0";
        dialog.lpstrFile = buffer.data();
        dialog.nMaxFile = c.bufferSize;
        dialog.lpstrInitialDir = where.c_str();
        dialog.lpstrDefExt = u"wav";
        dialog.lpstrTitle = u"Kalix file test";
        dialog.Flags = c.flags;
        bool played = false;
        std::thread person([&] {
            played = answer("take1", c.keys);
            if (!played) {
                // Posted to the dialog found by title, which takes Escape from any of its windows.
                PostMessageW(FindWindowW(nullptr, u"Kalix file test"), WM_KEYDOWN, VK_ESCAPE, 0);
            }
        });
        const BOOL ok = c.open ? GetOpenFileNameW(&dialog) : GetSaveFileNameW(&dialog);
        person.join();
        EXPECT_TRUE(played);
        EXPECT_EQ(ok, c.expectOk);
        // Checked in every case: 0 both after an answer and after a plain cancel, as in mustExist.
        EXPECT_EQ(CommDlgExtendedError(), c.expectedError);
        if (c.expectOk) {
            EXPECT_EQ(std::u16string(buffer.data()), chosen);
        } else if (c.expectedError == FNERR_BUFFERTOOSMALL) {
            EXPECT_EQ(buffer[0], static_cast<WCHAR>(chosen.size() + 1)); // the size it needs
        }
    }
}

} // namespace
