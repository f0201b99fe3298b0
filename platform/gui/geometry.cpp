// Window places and sizes, coordinate mapping, stacking, and the metrics the system
// reports.
#include "platform/gui/backend.h"
#include "platform/gui/gui_user.h"
#include "platform/gui/metrics.h"
#include "platform/gui/text_fonts.h"
#include "platform/gui/window_state.h"

#include <atomic>
#include <cstring>

namespace kalix::gui {

uint64_t NextZOrder() {
    // The counter starts at 1, so HWND_BOTTOM's zOrder of 0 sorts below every window raised
    // through NextZOrder.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

} // namespace kalix::gui

using namespace kalix::gui;
using kalix::win32::Window;

namespace {

std::shared_ptr<Window> WindowOrError(HWND handle) {
    std::shared_ptr<Window> window = kalix::win32::FindLocalWindow(handle);
    if (window == nullptr) {
        // Callers return FALSE or null on a null result, and the last error already explains why.
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return window;
}

HWND TopLevelOf(const std::shared_ptr<Window>& window) {
    auto lock = kalix::win32::WindowLock();
    const Placement placement = PlaceLocked(window, true);
    // Returns null when the placement finds no top-level window, so NotifyWindowChanged may
    // receive null.
    return placement.topLevel == nullptr ? nullptr : placement.topLevel->handle;
}

// The cursor position the layer last saw (injected or from the display).
std::atomic<int64_t> cursor{0};

} // namespace

namespace kalix::gui {
void SetCursorPosition(POINT point) {
    // x goes in the high 32 bits and y in the low 32 bits; y is cast to unsigned first so a
    // negative y does not sign-extend over x. For example, (3, -1) is stored as
    // 0x00000003FFFFFFFF.
    cursor.store((static_cast<int64_t>(point.x) << 32) | static_cast<uint32_t>(point.y));
}
} // namespace kalix::gui

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
        LONG width = 0;
        LONG height = 0;
        // Screen size comes from the current display backend at each call; indexes not listed
        // below report 0.
        CurrentBackend().ScreenSize(&width, &height);
        return index == SM_CXSCREEN ? width : height;
    }
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        return 17;
    case SM_CYCAPTION:
        return kCaptionHeight;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return kFixedFrame;
    case SM_CXFRAME:
    case SM_CYFRAME:
        return kSizeFrame;
    case SM_CYMENU:
        return kMenuHeight;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
        return kDoubleClickSlop;
    default:
        return 0;
    }
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID value, UINT) {
    // Only the non-client metrics request is supported; any other action fails with
    // ERROR_INVALID_PARAMETER.
    if (action != SPI_GETNONCLIENTMETRICS || value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* metrics = static_cast<NONCLIENTMETRICSW*>(value);
    // cbSize must match this structure's size exactly; no smaller older layout is accepted.
    if (metrics->cbSize != sizeof(NONCLIENTMETRICSW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const LOGFONTW ui{-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial"};
    LOGFONTW caption = ui;
    // The caption font is the UI font made bold; menu, status and message fonts all use the plain
    // UI font.
    caption.lfWeight = FW_BOLD;
    *metrics = NONCLIENTMETRICSW{sizeof(NONCLIENTMETRICSW),
                                 kBorder,
                                 17,
                                 17,
                                 kCaptionHeight,
                                 kCaptionHeight,
                                 caption,
                                 kCaptionHeight,
                                 kCaptionHeight,
                                 ui,
                                 kMenuHeight,
                                 kMenuHeight,
                                 ui,
                                 ui,
                                 ui,
                                 0};
    return TRUE;
}

BOOL GetClientRect(HWND handle, LPRECT rect) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr || rect == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    *rect = ClientRectLocked(*window);
    return TRUE;
}

BOOL GetWindowRect(HWND handle, LPRECT rect) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr || rect == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    POINT origin{window->x, window->y};
    // A child window's x and y are relative to its parent's client area, so the parent's client
    // origin on screen is added; if the parent cannot be found, the rectangle stays in parent
    // coordinates.
    if ((window->style & WS_CHILD) != 0) {
        if (const auto parent = kalix::win32::FindLocalWindowLocked(window->parent); parent != nullptr) {
            const POINT parentOrigin = ClientOriginOnScreenLocked(parent);
            origin.x += parentOrigin.x;
            origin.y += parentOrigin.y;
        }
    }
    *rect = RECT{origin.x, origin.y, origin.x + window->width, origin.y + window->height};
    return TRUE;
}

BOOL SetWindowPos(HWND handle, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    StartGui();
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    bool moved = false;
    bool sized = false;
    HWND parent = nullptr;
    RECT oldPlace{};
    RECT client{};
    POINT position{};
    {
        auto lock = kalix::win32::WindowLock();
        oldPlace = RECT{window->x, window->y, window->x + window->width, window->y + window->height};
        if ((flags & SWP_NOMOVE) == 0 && (window->x != x || window->y != y)) {
            window->x = x;
            window->y = y;
            moved = true;
        }
        if ((flags & SWP_NOSIZE) == 0) {
            // Negative sizes are clamped to zero before the comparison, so -5 and 0 count as the
            // same size.
            width = std::max(width, 0);
            height = std::max(height, 0);
            if (window->width != width || window->height != height) {
                window->width = width;
                window->height = height;
                sized = true;
            }
        }
        GuiWindow& state = StateLocked(*window);
        // Stacking applies only to top-level windows; children ignore insertAfter.
        if ((flags & SWP_NOZORDER) == 0 && (window->style & WS_CHILD) == 0) {
            if (insertAfter == HWND_TOPMOST) {
                state.topmost = true;
                window->exStyle |= WS_EX_TOPMOST;
                // Becoming topmost also takes a fresh zOrder, so it rises above the other topmost
                // windows. HWND_NOTOPMOST keeps the old zOrder, and any other insertAfter handle
                // leaves the stacking unchanged.
                state.zOrder = NextZOrder();
            } else if (insertAfter == HWND_NOTOPMOST) {
                state.topmost = false;
                window->exStyle &= ~WS_EX_TOPMOST;
            } else if (insertAfter == HWND_TOP) {
                state.zOrder = NextZOrder();
            } else if (insertAfter == HWND_BOTTOM) {
                state.zOrder = 0;
            }
        }
        if ((window->style & WS_CHILD) != 0) {
            parent = window->parent;
        }
        // The client rectangle and position are captured while locked, so WM_SIZE and WM_MOVE
        // report the values this call set even if a handler moves the window again.
        client = ClientRectLocked(*window);
        position = POINT{window->x, window->y};
        if (sized) {
            // A size change empties the window's update rectangle; the InvalidateRect below then
            // marks the whole window again unless SWP_NOREDRAW is given.
            state.update = RECT{0, 0, 0, 0};
        }
    }
    if ((flags & SWP_SHOWWINDOW) != 0) {
        ShowWindow(handle, SW_SHOWNA);
    } else if ((flags & SWP_HIDEWINDOW) != 0) {
        ShowWindow(handle, SW_HIDE);
    }
    if (moved || sized) {
        SendMessageW(handle, WM_WINDOWPOSCHANGED, 0, 0);
    }
    if (moved) {
        // WM_MOVE carries the client area's position (in the parent's client area or on the screen).
        LONG dx = 0;
        LONG dy = 0;
        {
            auto lock = kalix::win32::WindowLock();
            const Insets insets = InsetsLocked(*window);
            dx = insets.left;
            dy = insets.top;
        }
        // For example, a window at (100,50) with a 4-pixel left frame and a 30-pixel caption
        // reports (104,80).
        SendMessageW(handle, WM_MOVE, 0, MAKELPARAM(position.x + dx, position.y + dy));
    }
    if (sized) {
        SendMessageW(handle, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    }
    if ((moved || sized) && (flags & SWP_NOREDRAW) == 0) {
        InvalidateRect(handle, nullptr, TRUE);
        if (parent != nullptr) {
            // oldPlace is in the parent's client coordinates, so this repaints the area the child
            // used to cover in the parent.
            InvalidateRect(parent, &oldPlace, TRUE);
        }
    }
    // Runs after every call, including calls that changed nothing.
    NotifyWindowChanged(TopLevelOf(window));
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    // A null insertAfter is harmless because SWP_NOZORDER skips stacking anyway.
    return SetWindowPos(window, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL BringWindowToTop(HWND window) {
    // HWND_TOP gives the window a fresh zOrder, placing it above every other window that is not
    // topmost.
    return SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

BOOL ClientToScreen(HWND handle, LPPOINT point) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr || point == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    const POINT origin = ClientOriginOnScreenLocked(window);
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

BOOL ScreenToClient(HWND handle, LPPOINT point) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr || point == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    const POINT origin = ClientOriginOnScreenLocked(window);
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count) {
    if (points == nullptr && count != 0) {
        return 0;
    }
    POINT offset{0, 0};
    if (from != nullptr) {
        // The offset is found by mapping the point (0,0): a null from or to means screen
        // coordinates. For example, from with its client origin at (100,50) and to at (20,10)
        // gives offset (80,40).
        ClientToScreen(from, &offset);
    }
    if (to != nullptr) {
        ScreenToClient(to, &offset);
    }
    for (UINT i = 0; i < count; ++i) {
        points[i].x += offset.x;
        points[i].y += offset.y;
    }
    // Both offsets are cut to 16 bits and packed as low word x and high word y.
    return MAKELONG(static_cast<WORD>(offset.x), static_cast<WORD>(offset.y));
}

BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle) {
    if (rect == nullptr) {
        return FALSE;
    }
    // The rectangle grows outward by the frame insets, turning a desired client rectangle into a
    // window rectangle.
    const Insets insets = FrameInsets(style, exStyle, menu != FALSE);
    rect->left -= insets.left;
    rect->top -= insets.top;
    rect->right += insets.right;
    rect->bottom += insets.bottom;
    return TRUE;
}

HWND GetParent(HWND handle) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return nullptr;
    }
    auto lock = kalix::win32::WindowLock();
    // A child reports its parent; a top-level window reports its owner, which may be null.
    return (window->style & WS_CHILD) != 0 ? window->parent : window->owner;
}

HWND GetDesktopWindow() {
    // The desktop is not a window of ours; a fixed handle that no window ever gets.
    return reinterpret_cast<HWND>(static_cast<intptr_t>(-4));
}

BOOL IsChild(HWND parent, HWND handle) {
    auto lock = kalix::win32::WindowLock();
    // The walk climbs parent links only while the window is a child, so parent is found at any
    // depth but never through an owner link.
    for (auto window = kalix::win32::FindLocalWindowLocked(handle);
         window != nullptr && (window->style & WS_CHILD) != 0;
         window = kalix::win32::FindLocalWindowLocked(window->parent)) {
        if (window->parent == parent) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL IsIconic(HWND handle) {
    const std::shared_ptr<Window> window = kalix::win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    const int command = window->showCommand;
    // A minimized window counts only while visible; a hidden window reports FALSE whatever its
    // show command.
    return (window->style & WS_VISIBLE) != 0 &&
                   (command == SW_SHOWMINIMIZED || command == SW_MINIMIZE || command == SW_SHOWMINNOACTIVE)
               ? TRUE
               : FALSE;
}

BOOL IsZoomed(HWND handle) {
    const std::shared_ptr<Window> window = kalix::win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    return (window->style & WS_VISIBLE) != 0 && window->showCommand == SW_SHOWMAXIMIZED ? TRUE : FALSE;
}

BOOL EnableWindow(HWND handle, BOOL enable) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    bool wasDisabled = false;
    {
        auto lock = kalix::win32::WindowLock();
        wasDisabled = (window->style & WS_DISABLED) != 0;
        if (enable) {
            window->style &= ~WS_DISABLED;
        } else {
            window->style |= WS_DISABLED;
        }
    }
    // WM_ENABLE is sent only when the state actually changes; for example, enabling a window that
    // was already enabled sends nothing.
    if (wasDisabled == (enable != FALSE)) {
        SendMessageW(handle, WM_ENABLE, enable ? TRUE : FALSE, 0);
    }
    // The return value is the previous state: TRUE means the window was disabled before this call.
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND handle) {
    const std::shared_ptr<Window> window = kalix::win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    return (window->style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

namespace {

// With WindowLock held: the deepest visible child of `window` at a client point of it.
std::shared_ptr<Window> DeepestChildLocked(std::shared_ptr<Window> window, POINT client) {
    // Each pass descends one level; the point is kept in the current window's client coordinates.
    for (;;) {
        std::shared_ptr<Window> hit;
        const auto& order = kalix::win32::Windows().creationOrder;
        // Later children lie above earlier ones.
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const auto& child = kalix::win32::Windows().windows.at(kalix::win32::HandleValue(*it));
            if ((child->style & WS_CHILD) == 0 || child->parent != window->handle ||
                (child->style & WS_VISIBLE) == 0 || child->life != kalix::win32::WindowLife::Alive) {
                continue;
            }
            const RECT place{child->x, child->y, child->x + child->width, child->y + child->height};
            if (PtInRect(&place, client)) {
                hit = child;
                break;
            }
        }
        if (hit == nullptr) {
            return window;
        }
        const Insets insets = InsetsLocked(*hit);
        // The point moves into the child's client coordinates by removing the child's position and
        // its frame insets.
        client.x -= hit->x + insets.left;
        client.y -= hit->y + insets.top;
        window = hit;
    }
}

} // namespace

namespace kalix::gui {

// With WindowLock held: the top-level window of this process at a screen point,
// topmost ones first, then by stacking.
std::shared_ptr<Window> TopLevelAtLocked(POINT screen) {
    std::shared_ptr<Window> best;
    bool bestTopmost = false;
    uint64_t bestZ = 0;
    for (const auto& [value, window] : kalix::win32::Windows().windows) {
        // Message-only, hidden and dying windows are never hit.
        if ((window->style & WS_CHILD) != 0 || window->parent == HWND_MESSAGE ||
            (window->style & WS_VISIBLE) == 0 || window->life != kalix::win32::WindowLife::Alive) {
            continue;
        }
        const RECT place{window->x, window->y, window->x + window->width, window->y + window->height};
        if (!PtInRect(&place, screen)) {
            continue;
        }
        GuiWindow& state = StateLocked(*window);
        // A topmost window beats any non-topmost one; between windows of the same kind, the higher
        // zOrder wins.
        if (best == nullptr || (state.topmost && !bestTopmost) ||
            (state.topmost == bestTopmost && state.zOrder > bestZ)) {
            best = window;
            bestTopmost = state.topmost;
            bestZ = state.zOrder;
        }
    }
    return best;
}

// With WindowLock held: the deepest window at a screen point.
std::shared_ptr<Window> WindowAtLocked(POINT screen) {
    std::shared_ptr<Window> top = TopLevelAtLocked(screen);
    if (top == nullptr) {
        return nullptr;
    }
    const POINT origin = ClientOriginOnScreenLocked(top);
    const RECT client = ClientRectLocked(*top);
    const POINT inClient{screen.x - origin.x, screen.y - origin.y};
    // A point on the frame or caption returns the top-level window itself without searching its
    // children.
    if (!PtInRect(&client, inClient)) {
        return top;
    }
    return DeepestChildLocked(top, inClient);
}

} // namespace kalix::gui

HWND WindowFromPoint(POINT point) {
    auto lock = kalix::win32::WindowLock();
    const std::shared_ptr<Window> window = WindowAtLocked(point);
    return window == nullptr ? nullptr : window->handle;
}

HWND ChildWindowFromPoint(HWND parent, POINT clientPoint) {
    const std::shared_ptr<Window> window = WindowOrError(parent);
    if (window == nullptr) {
        return nullptr;
    }
    auto lock = kalix::win32::WindowLock();
    const RECT client = ClientRectLocked(*window);
    if (!PtInRect(&client, clientPoint)) {
        return nullptr;
    }
    // Unlike WindowFromPoint, this searches only direct children, and hidden children still count.
    for (auto it = kalix::win32::Windows().creationOrder.rbegin();
         it != kalix::win32::Windows().creationOrder.rend(); ++it) {
        const auto& child = kalix::win32::Windows().windows.at(kalix::win32::HandleValue(*it));
        if ((child->style & WS_CHILD) != 0 && child->parent == parent &&
            child->life == kalix::win32::WindowLife::Alive) {
            const RECT place{child->x, child->y, child->x + child->width, child->y + child->height};
            if (PtInRect(&place, clientPoint)) {
                return child->handle;
            }
        }
    }
    // A point inside the client area but on no child returns the parent itself.
    return parent;
}

BOOL GetCursorPos(LPPOINT point) {
    if (point == nullptr) {
        return FALSE;
    }
    const int64_t value = cursor.load();
    *point = POINT{static_cast<LONG>(value >> 32), static_cast<LONG>(static_cast<int32_t>(value))};
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    // Only the stored position changes; the display's pointer is not moved.
    SetCursorPosition(POINT{x, y});
    return TRUE;
}

HICON SetCursor(HICON) {
    return nullptr; // the pointer's shape is the display's
}
