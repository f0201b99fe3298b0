// The LinkWEAVE windows' frame, menu and placement.
#include "panelkit/tool_window.h"

namespace kalix::panelkit::detail {

// Creates, hides and notifies the tool windows. CreateToolWindow sizes a popup so its client area
// fits the background bitmap and gives it a one-item menu. HideOnClose turns close requests into
// hiding, and NotifyOwner reports a command to the owner.
HWND CreateToolWindow(HINSTANCE instance, HWND owner, LPCWSTR className, LPCWSTR title, HBITMAP background,
                      SIZE fallback, WORD menuId, void* block) {
    SIZE clientSize = BitmapSize(background);
    // A width of 0 is taken as a missing bitmap, and the fallback size is used instead.
    if (clientSize.cx == 0) {
        clientSize = fallback;
    }
    HMENU menu = CreateMenu();
    if (menu == nullptr) {
        return nullptr;
    }
    AppendMenuW(menu, MF_STRING, menuId, u"Reset");
    RECT frame{0, 0, clientSize.cx, clientSize.cy};
    // Grows the client rectangle into the window rectangle for this style with a menu bar (TRUE),
    // so the client area keeps the bitmap's size.
    AdjustWindowRectEx(&frame, kToolWindowStyle, TRUE, 0);
    HWND window =
        CreateWindowExW(0, className, title, kToolWindowStyle, kToolWindowPlace.x, kToolWindowPlace.y,
                        frame.right - frame.left, frame.bottom - frame.top, owner, menu, instance, block);
    if (window == nullptr) {
        // The menu is tied to the window only if the window exists; otherwise it is freed here.
        DestroyMenu(menu);
    }
    return window;
}

bool HideOnClose(HWND window, UINT message, WPARAM wParam) {
    // The low four bits of a system command are used by the system, so they are masked off before
    // comparing with SC_CLOSE.
    if ((message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) || message == WM_CLOSE) {
        ShowWindow(window, SW_HIDE);
        return true;
    }
    return false;
}

void NotifyOwner(HWND window, HWND owner, WORD commandId) {
    if (owner != nullptr) {
        // The message is posted, not sent, so the owner handles it later; lParam carries the
        // window the way a control's notification does.
        PostMessageW(owner, WM_COMMAND, commandId, reinterpret_cast<LPARAM>(window));
    }
}

} // namespace kalix::panelkit::detail
