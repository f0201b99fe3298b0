// The notification area ("tray"): icons programs add with Shell_NotifyIconW, and the
// callback messages a click on one sends. Headless, tests click an icon with
// ClickTrayIcon; on a display each icon is a small window of ours.
#pragma once

#include "platform/gui/gui_user.h"

#include <string>
#include <vector>

constexpr DWORD NIM_ADD = 0x0;
constexpr DWORD NIM_MODIFY = 0x1;
constexpr DWORD NIM_DELETE = 0x2;
constexpr DWORD NIM_SETVERSION = 0x4;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

struct NOTIFYICONDATAW {
    DWORD cbSize; // sizeof(NOTIFYICONDATAW)
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
};

// NIM_ADD fails for an icon (window, id) already there; NIM_MODIFY and NIM_DELETE for
// one that is not. The tip must be zero-terminated within szTip.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);

namespace kalix::gui {

struct TrayIcon {
    HWND window;
    UINT id;
    UINT callbackMessage;
    HICON icon;
    std::u16string tip;
    HWND shownWindow; // the icon's window on a display, else null
};

// The icons of live windows, in the order they were added.
std::vector<TrayIcon> TrayIcons();
// Posts the icon's callback message (wParam the id, lParam the mouse message such as
// WM_LBUTTONUP or WM_RBUTTONUP) as a click on it does; false without such icon.
bool ClickTrayIcon(HWND window, UINT id, UINT mouseMessage);

} // namespace kalix::gui
