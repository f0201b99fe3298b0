/*
 * Keeps the process's notification icons in one mutex-guarded list. Shell_NotifyIconW adds,
 * changes and removes entries keyed by (window, id), and every access first drops entries whose
 * window is gone. When the back end is interactive, adding an icon also opens a small topmost
 * popup owned by the icon's window. The popup's procedure paints the icon from the list and passes
 * mouse messages to ClickTrayIcon, which posts the icon's callback message to its window. The lock
 * is released before any window is created, repainted, destroyed or posted to, because the popup's
 * procedure takes the same lock through TrayIcons and ClickTrayIcon.
 */
#include "platform/gui/tray.h"
#include "platform/gui/backend.h"
#include "platform/gui/resources.h"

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
    // Allocated once and never freed, so no destructor runs at exit.
    static Tray* tray = new Tray; // lives until the process ends
    return *tray;
}

// With the tray locked: drops icons whose window is gone (as the shell does on its next look).
void PruneLocked(Tray& tray) {
    // Run under the lock at the start of every access, so callers never see or match an icon whose
    // window is destroyed.
    std::erase_if(tray.icons, [](const TrayIcon& icon) { return !IsWindow(icon.window); });
}

// On a display each icon is a small window of ours, owned by the icon's window (so it
// goes with it): it shows the icon and turns its clicks into the callback message.
constexpr const char16_t* kTrayClass = u"KxTrayIcon";
// Byte offsets into the popup's 16 extra window bytes (cbWndExtra). The owner handle is at 0 and
// the icon id at 8, each stored as a LONG_PTR.
constexpr int kOwnerSlot = 0;
constexpr int kIdSlot = 8;
constexpr int kTraySize = 24;

// The icon is looked up again on every paint, so an icon changed by NIM_MODIFY shows at the next
// repaint. Gives null once the icon is gone.
HICON IconOf(HWND owner, UINT id) {
    for (const TrayIcon& icon : TrayIcons()) {
        if (icon.window == owner && icon.id == id) {
            return icon.icon;
        }
    }
    return nullptr;
}

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto owner = reinterpret_cast<HWND>(GetWindowLongPtrW(window, kOwnerSlot));
    const auto id = static_cast<UINT>(GetWindowLongPtrW(window, kIdSlot));
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        RECT client{};
        GetClientRect(window, &client);
        FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
        DrawIcon(dc, 2, 2, IconOf(owner, id));
        EndPaint(window, &paint);
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEMOVE:
        // Every listed mouse message, moves included, is passed on as a click. ClickTrayIcon
        // decides whether there is a callback to post.
        ClickTrayIcon(owner, id, message);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

HWND ShowOnDisplay(HWND owner, UINT id, const std::u16string& tip, size_t place) {
    static std::once_flag registered;
    // The class is registered once per process, when the first popup is shown. CS_DBLCLKS is
    // needed for WM_LBUTTONDBLCLK to arrive.
    std::call_once(registered, [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_DBLCLKS;
        windowClass.lpfnWndProc = TrayWindowProc;
        windowClass.cbWndExtra = 16;
        windowClass.lpszClassName = kTrayClass;
        RegisterClassExW(&windowClass);
    });
    // Popups run leftwards from the top-right corner of the screen, 28 pixels apart (24 plus a
    // 4-pixel gap), by their index at the time they were added. On a screen 1920 wide, index 0
    // sits at x 1892 and index 1 at 1864.
    const int left = GetSystemMetrics(SM_CXSCREEN) - static_cast<int>(place + 1) * (kTraySize + 4);
    const HWND window =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kTrayClass, tip.c_str(), WS_POPUP | WS_BORDER, left,
                        0, kTraySize, kTraySize, owner, nullptr, nullptr, nullptr);
    if (window != nullptr) {
        // Owner and id are stored right after creation. Any message handled before this reads 0
        // from both slots and matches no icon.
        SetWindowLongPtrW(window, kOwnerSlot, reinterpret_cast<LONG_PTR>(owner));
        SetWindowLongPtrW(window, kIdSlot, static_cast<LONG_PTR>(id));
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    }
    return window;
}

} // namespace

std::vector<TrayIcon> TrayIcons() {
    Tray& tray = TheTray();
    std::lock_guard<std::mutex> lock(tray.mutex);
    PruneLocked(tray);
    return tray.icons;
}

// The callback message is copied under the lock and posted after the lock is released. An icon
// added without NIF_MESSAGE has callback 0, and the call returns false.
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
    // cbSize must match exactly. A handle that is not a live window is refused before the list is
    // touched.
    if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAW) || !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string tip;
    // The tip is read only when it will be stored. It must end within szTip's 128 characters; with
    // no NUL in the buffer the whole call fails.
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
    std::unique_lock<std::mutex> lock(tray.mutex);
    PruneLocked(tray);
    const auto found = std::find_if(tray.icons.begin(), tray.icons.end(), [&](const TrayIcon& icon) {
        return icon.window == data->hWnd && icon.id == data->uID;
    });
    switch (message) {
    case NIM_ADD: {
        if (found != tray.icons.end()) {
            return FALSE;
        }
        TrayIcon icon{data->hWnd, data->uID, 0, nullptr, {}, nullptr};
        icon.callbackMessage = (data->uFlags & NIF_MESSAGE) != 0 ? data->uCallbackMessage : 0;
        icon.icon = (data->uFlags & NIF_ICON) != 0 ? data->hIcon : nullptr;
        icon.tip = tip;
        tray.icons.push_back(std::move(icon));
        // The index is taken before unlocking and only chooses the popup's place on screen.
        const size_t place = tray.icons.size() - 1;
        lock.unlock();
        if (CurrentBackend().Interactive()) {
            const HWND shown = ShowOnDisplay(data->hWnd, data->uID, tip, place);
            lock.lock();
            // The entry is found again by (window, id) instead of through an iterator, because the
            // list may have changed while it was unlocked.
            for (TrayIcon& added : tray.icons) {
                if (added.window == data->hWnd && added.id == data->uID) {
                    added.shownWindow = shown;
                }
            }
        }
        // Succeeds once the entry is in the list, whether or not a popup could be made.
        return TRUE;
    }
    case NIM_MODIFY:
        if (found == tray.icons.end()) {
            return FALSE;
        }
        // Only the parts named in uFlags change; the others keep their earlier values.
        if ((data->uFlags & NIF_MESSAGE) != 0) {
            found->callbackMessage = data->uCallbackMessage;
        }
        if ((data->uFlags & NIF_ICON) != 0) {
            found->icon = data->hIcon;
        }
        if ((data->uFlags & NIF_TIP) != 0) {
            found->tip = tip;
        }
        // The popup is repainted to show the change, with the lock released first. When there is
        // no popup, unique_lock releases the lock on return.
        if (const HWND shown = found->shownWindow; shown != nullptr) {
            lock.unlock();
            InvalidateRect(shown, nullptr, TRUE);
        }
        return TRUE;
    case NIM_DELETE: {
        if (found == tray.icons.end()) {
            return FALSE;
        }
        // The popup handle is saved before erase invalidates `found`.
        const HWND shown = found->shownWindow;
        tray.icons.erase(found);
        lock.unlock();
        if (shown != nullptr && IsWindow(shown)) {
            DestroyWindow(shown);
        }
        return TRUE;
    }
    case NIM_SETVERSION:
        // A known icon is accepted here with no other effect.
        return found == tray.icons.end() ? FALSE : TRUE;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}
