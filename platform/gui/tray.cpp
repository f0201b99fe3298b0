#include "platform/gui/tray.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace kalix::gui {
namespace {

struct Tray {
    std::mutex mutex;
    std::vector<TrayIcon> icons;
};

Tray& TheTray() {
    static Tray* tray = new Tray; // lives until the process ends
    return *tray;
}

// With the tray locked: drops icons whose window is gone (as the shell does on its next look).
void PruneLocked(Tray& tray) {
    std::erase_if(tray.icons, [](const TrayIcon& icon) { return !IsWindow(icon.window); });
}

} // namespace

std::vector<TrayIcon> TrayIcons() {
    Tray& tray = TheTray();
    std::lock_guard<std::mutex> lock(tray.mutex);
    PruneLocked(tray);
    return tray.icons;
}

bool ClickTrayIcon(HWND window, UINT id, UINT mouseMessage) {
    UINT callback = 0;
    {
        Tray& tray = TheTray();
        std::lock_guard<std::mutex> lock(tray.mutex);
        PruneLocked(tray);
        const auto found = std::find_if(tray.icons.begin(), tray.icons.end(), [&](const TrayIcon& icon) {
            return icon.window == window && icon.id == id;
        });
        if (found == tray.icons.end() || found->callbackMessage == 0) {
            return false;
        }
        callback = found->callbackMessage;
    }
    return PostMessageW(window, callback, id, static_cast<LPARAM>(mouseMessage)) != FALSE;
}

} // namespace kalix::gui

using namespace kalix::gui;

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
    if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAW) || !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string tip;
    if ((data->uFlags & NIF_TIP) != 0 && (message == NIM_ADD || message == NIM_MODIFY)) {
        const std::u16string_view all(data->szTip, std::size(data->szTip));
        const size_t end = all.find(u'\0');
        if (end == std::u16string_view::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        tip = all.substr(0, end);
    }
    Tray& tray = TheTray();
    std::lock_guard<std::mutex> lock(tray.mutex);
    PruneLocked(tray);
    const auto found = std::find_if(tray.icons.begin(), tray.icons.end(), [&](const TrayIcon& icon) {
        return icon.window == data->hWnd && icon.id == data->uID;
    });
    switch (message) {
    case NIM_ADD: {
        if (found != tray.icons.end()) {
            return FALSE;
        }
        TrayIcon icon{data->hWnd, data->uID, 0, nullptr, {}};
        icon.callbackMessage = (data->uFlags & NIF_MESSAGE) != 0 ? data->uCallbackMessage : 0;
        icon.icon = (data->uFlags & NIF_ICON) != 0 ? data->hIcon : nullptr;
        icon.tip = tip;
        tray.icons.push_back(std::move(icon));
        return TRUE;
    }
    case NIM_MODIFY:
        if (found == tray.icons.end()) {
            return FALSE;
        }
        if ((data->uFlags & NIF_MESSAGE) != 0) {
            found->callbackMessage = data->uCallbackMessage;
        }
        if ((data->uFlags & NIF_ICON) != 0) {
            found->icon = data->hIcon;
        }
        if ((data->uFlags & NIF_TIP) != 0) {
            found->tip = tip;
        }
        return TRUE;
    case NIM_DELETE:
        if (found == tray.icons.end()) {
            return FALSE;
        }
        tray.icons.erase(found);
        return TRUE;
    case NIM_SETVERSION:
        return found == tray.icons.end() ? FALSE : TRUE;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}
