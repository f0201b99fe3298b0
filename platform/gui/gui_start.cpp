// Start of the drawing layer: the window manager's hooks, and the default handling of
// the messages this layer adds (DefWindowProcW passes them here).
#include "platform/gui/backend.h"
#include "platform/gui/gui_user.h"
#include "platform/gui/non_client.h"
#include "platform/gui/window_state.h"

#include <mutex>

namespace kalix::gui {

// Defined elsewhere; StartGui calls it once, before it registers the default message handler and
// the show-state observer.
void InstallPaintSource();

namespace {

// Edit and list box controls get the window colour as their background, and every other control
// kind gets the button face colour. In each case the text uses the window text colour, and the
// returned brush matches the background that was set on the DC.
LRESULT CtlColor(UINT message, HDC dc) {
    const int background =
        message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX ? COLOR_WINDOW : COLOR_BTNFACE;
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(background));
    return reinterpret_cast<LRESULT>(GetSysColorBrush(background));
}

// Returns true, with *result set, when this layer handles the message. It returns false for any
// other message, and also when a message that needs window state names a window that is not found
// locally.
bool DefaultHandling(HWND handle, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        if (BeginPaint(handle, &paint) != nullptr) {
            EndPaint(handle, &paint);
        }
        *result = 0;
        return true;
    }
    // The brush and client rectangle are copied out under the window lock, so FillRect runs with
    // the lock released. The result is 1 after filling, and 0 when the window class has no
    // background brush.
    case WM_ERASEBKGND: {
        HBRUSH background = nullptr;
        RECT client{};
        {
            auto lock = win32::WindowLock();
            const auto window = win32::FindLocalWindowLocked(handle);
            if (window == nullptr) {
                return false;
            }
            background = window->windowClass->background;
            client = ClientRectLocked(*window);
        }
        if (background == nullptr) {
            *result = 0;
            return true;
        }
        FillRect(reinterpret_cast<HDC>(wParam), &client, background);
        *result = 1;
        return true;
    }
    case WM_SETICON:
    case WM_GETICON:
    case WM_SETFONT:
    case WM_GETFONT: {
        auto lock = win32::WindowLock();
        const auto window = win32::FindLocalWindowLocked(handle);
        if (window == nullptr) {
            return false;
        }
        GuiWindow& state = StateLocked(*window);
        if (message == WM_SETFONT) {
            state.font = reinterpret_cast<HFONT>(wParam);
            *result = 0;
        } else if (message == WM_GETFONT) {
            *result = reinterpret_cast<LRESULT>(state.font);
        } else {
            // wParam ICON_BIG selects the big slot and any other value the small one. The old
            // handle is read before a set overwrites it: if the small slot holds A, WM_SETICON
            // with ICON_SMALL and B returns A and stores B.
            HICON& slot = wParam == ICON_BIG ? state.bigIcon : state.smallIcon;
            *result = reinterpret_cast<LRESULT>(slot);
            if (message == WM_SETICON) {
                slot = reinterpret_cast<HICON>(lParam);
            }
        }
        return true;
    }
    case WM_QUERYDRAGICON: {
        // A minimised window shows (and drags) its own icon, the big one first.
        auto lock = win32::WindowLock();
        const auto window = win32::FindLocalWindowLocked(handle);
        if (window == nullptr) {
            return false;
        }
        const GuiWindow& state = StateLocked(*window);
        *result = reinterpret_cast<LRESULT>(state.bigIcon != nullptr ? state.bigIcon : state.smallIcon);
        return true;
    }
    case WM_NCHITTEST:
        *result = HitTest(handle, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return true;
    case WM_NCLBUTTONDOWN:
        *result = 0;
        // Only a click on the menu bar starts menu tracking; other non-client clicks return 0 with
        // no effect.
        if (wParam == static_cast<WPARAM>(HTMENU)) {
            TrackMenuBar(handle, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        }
        return true;
    case WM_SYSCOMMAND:
        *result = 0;
        // The low four bits are masked off, so 0xF061 still matches SC_CLOSE (0xF060). Commands
        // not listed, such as SC_MOVE, do nothing.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            // Posted rather than sent, so WM_CLOSE is handled after this handler has returned.
            PostMessageW(handle, WM_CLOSE, 0, 0);
            break;
        case SC_MINIMIZE:
            ShowWindow(handle, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(handle, SW_MAXIMIZE);
            break;
        case SC_RESTORE:
            ShowWindow(handle, SW_RESTORE);
            break;
        default:
            break;
        }
        return true;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        *result = CtlColor(message, reinterpret_cast<HDC>(wParam));
        return true;
    case WM_MOUSEWHEEL: {
        // Unhandled wheel turns go up to the parent, as the system passes them on.
        const HWND parent = (GetWindowLongW(handle, GWL_STYLE) & WS_CHILD) != 0 ? GetParent(handle) : nullptr;
        *result = parent != nullptr ? SendMessageW(parent, message, wParam, lParam) : 0;
        return true;
    }
    case WM_RBUTTONUP:
        // Every right-button release raises WM_CONTEXTMENU on the same window, with the window
        // itself as wParam and -1 in place of packed coordinates.
        SendMessageW(handle, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(handle), -1);
        *result = 0;
        return true;
    case WM_DESTROY: {
        // A visible child gives its place back to its parent; a top-level window leaves the display.
        HWND parent = nullptr;
        RECT place{};
        {
            auto lock = win32::WindowLock();
            const auto window = win32::FindLocalWindowLocked(handle);
            if (window == nullptr) {
                return false;
            }
            // Only a child that has been shown invalidates its old rectangle in the parent: one at
            // x=10, y=20 with size 100x50 invalidates {10, 20, 110, 70}. Top-level windows and
            // never-shown children go to NotifyWindowChanged instead, after the lock is released.
            if ((window->style & WS_CHILD) != 0 && StateLocked(*window).shownBefore) {
                parent = window->parent;
                place = RECT{window->x, window->y, window->x + window->width, window->y + window->height};
            }
        }
        if (parent != nullptr) {
            InvalidateRect(parent, &place, TRUE);
        } else {
            NotifyWindowChanged(handle);
        }
        *result = 0;
        return true;
    }
    case WM_MOUSEACTIVATE:
        *result = 1; // MA_ACTIVATE
        return true;
    default:
        return false;
    }
}

bool Minimised(int command) {
    return command == SW_SHOWMINIMIZED || command == SW_MINIMIZE || command == SW_SHOWMINNOACTIVE;
}

// Minimising and restoring tell the window its new size kind, as the system does.
void ShowStateChanged(HWND handle, int previousCommand, bool wasVisible, int command) {
    // The previous command counts only if the window was visible, so a hidden window is never
    // treated as minimised. Entering the minimised state sends SIZE_MINIMIZED with lParam 0.
    // Leaving it for any command but SW_HIDE sends the client size, for example MAKELPARAM(300,
    // 200), and invalidates the whole client area. Any other change returns before notifying.
    const bool wasMinimised = wasVisible && Minimised(previousCommand);
    const bool minimised = Minimised(command);
    if (minimised && !wasMinimised) {
        SendMessageW(handle, WM_SIZE, SIZE_MINIMIZED, 0);
    } else if (wasMinimised && !minimised && command != SW_HIDE) {
        RECT client{};
        GetClientRect(handle, &client);
        SendMessageW(handle, WM_SIZE, command == SW_SHOWMAXIMIZED ? SIZE_MAXIMIZED : SIZE_RESTORED,
                     MAKELPARAM(client.right, client.bottom));
        InvalidateRect(handle, nullptr, TRUE);
    } else {
        return;
    }
    // Only top-level windows report the change; child windows only repaint.
    if ((GetWindowLongW(handle, GWL_STYLE) & WS_CHILD) == 0) {
        NotifyWindowChanged(handle);
    }
}

} // namespace

void StartGui() {
    // call_once makes repeated calls to StartGui, from static initialisation or elsewhere, install
    // the hooks exactly once, even when threads race.
    static std::once_flag started;
    std::call_once(started, [] {
        InstallPaintSource();
        win32::SetDefaultMessageHandler(&DefaultHandling);
        win32::SetShowStateObserver(&ShowStateChanged);
    });
}

namespace {
// Programs that paint link painting.cpp and so this start: the hooks are in place
// before their first message loop.
const bool startedAtLoad = (StartGui(), true);
} // namespace

} // namespace kalix::gui
