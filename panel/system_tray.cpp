/*
 * Manages the notification-area icon for the main dialog. Create registers a class, creates a
 * small hidden window for the object and adds the icon with the owner as its message target. The
 * owner passes its callback messages on to OnTrayNotification. RemoveIcon, also run by the
 * destructor, deletes the icon only if it was added and then destroys the window.
 */
#include "panel/system_tray.h"

#include "platform/gui/resources.h"
#include "platform/gui/tray.h"

#include <algorithm>

namespace kalix::panel {

namespace {
constexpr const char16_t* kTrayClass = u"KalixPanelTray";
constexpr int kTrayWindowSize = 10;
constexpr int kDefaultPosition = 0;
} // namespace

SystemTray::~SystemTray() {
    RemoveIcon();
}

bool SystemTray::Create(HWND owner, UINT callbackMessage, LPCWSTR tip, HICON icon, UINT menuId) {
    // The window is created but never shown; the icon's messages go to owner, not to it.
    if (!RegisterWindowClass(kTrayClass, 0) ||
        !Window::Create(kTrayClass, u"", WS_POPUP, 0, 0, kTrayWindowSize, kTrayWindowSize, nullptr)) {
        return false;
    }
    owner_ = owner;
    id_ = menuId;
    callbackMessage_ = callbackMessage;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = menuId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = callbackMessage;
    data.hIcon = icon;
    const std::u16string text = tip != nullptr ? tip : u"";
    // The tip is cut to one less than szTip's length; data was zeroed, so the last character
    // remains the terminator.
    const std::size_t length = std::min(text.size(), std::size(data.szTip) - 1);
    std::copy_n(text.begin(), length, data.szTip);
    // enabled_ records whether the icon exists, and RemoveIcon sends NIM_DELETE only while it is
    // set.
    enabled_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    return enabled_;
}

void SystemTray::RemoveIcon() {
    if (enabled_) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = owner_;
        data.uID = id_;
        Shell_NotifyIconW(NIM_DELETE, &data);
        enabled_ = false;
    }
    Destroy();
}

void SystemTray::OnTrayNotification(WPARAM id, LPARAM mouseMessage) {
    if (id != id_ || owner_ == nullptr) {
        return;
    }
    const UINT mouse = static_cast<UINT>(mouseMessage);
    if (mouse == WM_LBUTTONUP || mouse == WM_LBUTTONDBLCLK) {
        SetForegroundWindow(owner_);
        // The menu id serves as both the icon id and the resource id, and the command at position
        // 0 of the first popup is sent to the owner as a WM_COMMAND.
        HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(static_cast<WORD>(id_)));
        if (menu == nullptr) {
            return;
        }
        const UINT command = GetMenuItemID(GetSubMenu(menu, 0), kDefaultPosition);
        DestroyMenu(menu);
        SendMessageW(owner_, WM_COMMAND, command, 0);
    } else if (mouse == WM_RBUTTONUP) {
        HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(static_cast<WORD>(id_)));
        if (menu == nullptr) {
            return;
        }
        HMENU popup = GetSubMenu(menu, 0);
        SetMenuDefaultItem(popup, kDefaultPosition, TRUE);
        POINT cursor{};
        GetCursorPos(&cursor);
        // The owner is brought to the foreground before the menu opens so that a click elsewhere
        // closes the menu.
        SetForegroundWindow(owner_);
        TrackPopupMenu(popup, TPM_LEFTBUTTON, cursor.x, cursor.y, 0, owner_, nullptr);
        // Lets the menu close properly once the owner's queue is read again.
        PostMessageW(owner_, WM_NULL, 0, 0);
        DestroyMenu(menu);
    }
}

} // namespace kalix::panel
