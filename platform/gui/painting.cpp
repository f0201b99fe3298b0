// WM_PAINT: update areas, the paint source the message queues ask when they have
// nothing posted, BeginPaint/EndPaint with WM_ERASEBKGND.
//
// A window that becomes visible (with all its ancestors) gets its whole client area
// to paint; one that is hidden gives its place in the parent back to the parent. A
// parent that painted over its children has them repaint the part it touched, so
// children always show on top.
#include "platform/gui/backend.h"
#include "platform/gui/device_context.h"
#include "platform/gui/gui_user.h"
#include "platform/gui/window_state.h"
#include "platform/win32/message_queue.h"

namespace kalix::gui {
namespace {

using win32::Window;

// With WindowLock held: adds `rect` (client coordinates; null = all) to the update area.
void AddUpdateLocked(Window& window, const RECT* rect, bool erase) {
    // The update area is one bounding rectangle, so adding two distant rectangles grows it to
    // cover both. The addition is clipped to the client area; if nothing is left, neither the area
    // nor the erase flag changes. Once set, erase stays set until BeginPaint or a full
    // ValidateRect clears it.
    GuiWindow& state = StateLocked(window);
    RECT area = ClientRectLocked(window);
    if (rect != nullptr) {
        Intersect(&area, area, *rect);
    }
    if (Empty(area)) {
        return;
    }
    UnionRect(&state.update, &state.update, &area);
    state.erase = state.erase || erase;
}

// With WindowLock held: the window's rectangle in its parent's client coordinates.
RECT RectInParentLocked(const Window& window) {
    // x and y are the window's position in its parent's client area.
    return RECT{window.x, window.y, window.x + window.width, window.y + window.height};
}

// With WindowLock held: notices windows shown or hidden since the last look.
void NoticeVisibilityLocked(const std::shared_ptr<Window>& window) {
    // shownBefore holds the last visibility seen, so shows and hides are detected lazily here, not
    // when they happen. A newly visible window gets its whole client area with erase. A newly
    // hidden one drops its own update area and, if it is a child, invalidates its former place in
    // the parent; a hidden top-level window gives nothing back.
    GuiWindow& state = StateLocked(*window);
    const bool visible = EffectivelyVisibleLocked(*window);
    if (visible && !state.shownBefore) {
        state.shownBefore = true;
        AddUpdateLocked(*window, nullptr, true);
    } else if (!visible && state.shownBefore) {
        state.shownBefore = false;
        state.update = RECT{0, 0, 0, 0};
        if ((window->style & WS_CHILD) != 0) {
            if (const auto parent = win32::FindLocalWindowLocked(window->parent); parent != nullptr) {
                const RECT place = RectInParentLocked(*window);
                AddUpdateLocked(*parent, &place, true);
            }
        }
    }
}

// The walk stops at the first window without WS_CHILD, so a top-level window's parent link is
// never followed.
bool IsSelfOrDescendantLocked(HWND ancestor, const Window& window) {
    const Window* current = &window;
    while (current != nullptr) {
        if (current->handle == ancestor) {
            return true;
        }
        if ((current->style & WS_CHILD) == 0) {
            return false;
        }
        current = win32::FindLocalWindowLocked(current->parent).get();
    }
    return false;
}

bool PaintSource(HWND filter, UINT filterMin, UINT filterMax, MSG* out) {
    // A zero range means all messages; a non-zero range that excludes WM_PAINT gets nothing here.
    if ((filterMin != 0 || filterMax != 0) && (WM_PAINT < filterMin || WM_PAINT > filterMax)) {
        return false;
    }
    // A filter of -1 asks only for messages not tied to a window, so no WM_PAINT can match.
    if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        return false;
    }
    win32::MessageQueue* queue = win32::MessageQueue::CurrentIfAny();
    auto lock = win32::WindowLock();
    win32::WindowManager& manager = win32::Windows();
    std::vector<std::shared_ptr<Window>> mine;
    // Only live windows of the calling thread's queue count, and message-only windows are skipped.
    // A child is created after its parent, so in creationOrder a parent is offered before its
    // children, and its EndPaint then invalidates where they overlap.
    for (HWND handle : manager.creationOrder) {
        const auto& window = manager.windows.at(win32::HandleValue(handle));
        if (window->ownerQueue.get() == queue && window->life == win32::WindowLife::Alive &&
            window->parent != HWND_MESSAGE) {
            mine.push_back(window);
        }
    }
    // Visibility is checked for all windows before any is chosen, so a hide that invalidates a
    // parent listed earlier is already seen.
    for (const auto& window : mine) {
        NoticeVisibilityLocked(window);
    }
    for (const auto& window : mine) {
        GuiWindow& state = StateLocked(*window);
        if (Empty(state.update) || !EffectivelyVisibleLocked(*window)) {
            continue;
        }
        if (filter != nullptr && !IsSelfOrDescendantLocked(filter, *window)) {
            continue;
        }
        *out = MSG{window->handle, WM_PAINT, 0, 0, GetTickCount(), {}};
        return true;
    }
    return false;
}

std::shared_ptr<Window> WindowOrError(HWND handle) {
    std::shared_ptr<Window> window = win32::FindLocalWindow(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return window;
}

// Wakes the owning queue so its wait for messages asks the paint source again.
void Wake(const std::shared_ptr<Window>& window) {
    window->ownerQueue->Wake();
}

} // namespace

void InstallPaintSource() {
    win32::SetPaintMessageSource(&PaintSource);
}

} // namespace kalix::gui

using namespace kalix::gui;
using kalix::win32::Window;

BOOL InvalidateRect(HWND handle, const RECT* rect, BOOL erase) {
    StartGui();
    // A null handle invalidates every window except message-only ones, whole area. Queues are
    // woken only after WindowLock is released.
    if (handle == nullptr) {
        std::vector<std::shared_ptr<Window>> all;
        {
            auto lock = kalix::win32::WindowLock();
            for (const auto& [value, window] : kalix::win32::Windows().windows) {
                if (window->parent != HWND_MESSAGE) {
                    AddUpdateLocked(*window, nullptr, erase != FALSE);
                    all.push_back(window);
                }
            }
        }
        for (const auto& window : all) {
            Wake(window);
        }
        return TRUE;
    }
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    {
        auto lock = kalix::win32::WindowLock();
        AddUpdateLocked(*window, rect, erase != FALSE);
    }
    Wake(window);
    return TRUE;
}

BOOL ValidateRect(HWND handle, const RECT* rect) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    GuiWindow& state = StateLocked(*window);
    if (rect == nullptr) {
        state.update = RECT{0, 0, 0, 0};
        state.erase = false;
        return TRUE;
    }
    // The update area is one rectangle: validating a band along one side shrinks it,
    // validating a part that covers it empties it, anything else leaves it.
    RECT& u = state.update;
    // Example: with update {0,0,100,100}, validating {0,0,100,30} moves top to 30, while
    // validating the inner {20,20,50,50} changes nothing.
    if (rect->left <= u.left && rect->right >= u.right) {
        if (rect->top <= u.top && rect->bottom > u.top) {
            u.top = std::min(u.bottom, rect->bottom);
        } else if (rect->bottom >= u.bottom && rect->top < u.bottom) {
            u.bottom = std::max(u.top, rect->top);
        }
    } else if (rect->top <= u.top && rect->bottom >= u.bottom) {
        if (rect->left <= u.left && rect->right > u.left) {
            u.left = std::min(u.right, rect->right);
        } else if (rect->right >= u.right && rect->left < u.right) {
            u.right = std::max(u.left, rect->left);
        }
    }
    // The erase flag is dropped only when the area becomes empty.
    if (Empty(u)) {
        u = RECT{0, 0, 0, 0};
        state.erase = false;
    }
    return TRUE;
}

BOOL GetUpdateRect(HWND handle, LPRECT rect, BOOL) {
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    auto lock = kalix::win32::WindowLock();
    const RECT update = StateLocked(*window).update;
    if (rect != nullptr) {
        *rect = update;
    }
    // The rectangle is copied unclipped and the erase argument is ignored; the result says whether
    // anything is pending.
    return Empty(update) ? FALSE : TRUE;
}

BOOL UpdateWindow(HWND handle) {
    StartGui();
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return FALSE;
    }
    bool paint = false;
    {
        auto lock = kalix::win32::WindowLock();
        NoticeVisibilityLocked(window);
        // The window is painted only if something is pending and it is visible; WM_PAINT is then
        // sent directly, bypassing the queue.
        paint = !Empty(StateLocked(*window).update) && EffectivelyVisibleLocked(*window);
    }
    if (paint) {
        SendMessageW(handle, WM_PAINT, 0, 0);
    }
    return TRUE;
}

BOOL RedrawWindow(HWND handle, const RECT* rect, HRGN, UINT flags) {
    // The region argument is ignored. Only RDW_INVALIDATE, RDW_ERASE, RDW_ALLCHILDREN and
    // RDW_UPDATENOW have any effect.
    if ((flags & RDW_INVALIDATE) != 0 && !InvalidateRect(handle, rect, (flags & RDW_ERASE) != 0)) {
        return FALSE;
    }
    if ((flags & RDW_INVALIDATE) != 0 && (flags & RDW_ALLCHILDREN) != 0) {
        std::vector<HWND> children;
        {
            auto lock = kalix::win32::WindowLock();
            for (const auto& [value, window] : kalix::win32::Windows().windows) {
                if ((window->style & WS_CHILD) != 0 && window->parent == handle) {
                    // Children are collected under the lock and handled after it is released,
                    // because InvalidateRect takes the lock itself. The flags are passed down, so
                    // grandchildren follow, and with RDW_UPDATENOW children update before this
                    // window.
                    children.push_back(window->handle);
                }
            }
        }
        for (HWND child : children) {
            RedrawWindow(child, nullptr, nullptr, flags);
        }
    }
    if ((flags & RDW_UPDATENOW) != 0) {
        return UpdateWindow(handle);
    }
    return TRUE;
}

HDC BeginPaint(HWND handle, PAINTSTRUCT* paint) {
    StartGui();
    if (paint == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::shared_ptr<Window> window = WindowOrError(handle);
    if (window == nullptr) {
        return nullptr;
    }
    RECT update{};
    bool erase = false;
    {
        auto lock = kalix::win32::WindowLock();
        NoticeVisibilityLocked(window);
        GuiWindow& state = StateLocked(*window);
        // The area is clipped to the client area and cleared before WM_ERASEBKGND is sent, so
        // invalidations made while painting collect for the next WM_PAINT.
        Intersect(&update, state.update, ClientRectLocked(*window));
        erase = state.erase;
        state.update = RECT{0, 0, 0, 0};
        state.erase = false;
    }
    HDC dc = MakeWindowDc(handle, false, &update, true);
    if (dc == nullptr) {
        return nullptr;
    }
    // fErase is TRUE only when an erase was pending and WM_ERASEBKGND returned zero, leaving the
    // window to erase its background itself.
    const bool erased = erase && SendMessageW(handle, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) != 0;
    *paint = PAINTSTRUCT{dc, erase && !erased ? TRUE : FALSE, update, FALSE, FALSE, {}};
    return dc;
}

// After the DC is released, each live, visible child overlapping rcPaint gets the overlap added to
// its update area without erase.
BOOL EndPaint(HWND handle, const PAINTSTRUCT* paint) {
    if (paint == nullptr) {
        return FALSE;
    }
    ReleaseWindowDc(paint->hdc);
    std::vector<std::shared_ptr<Window>> touched;
    {
        auto lock = kalix::win32::WindowLock();
        for (const auto& [value, child] : kalix::win32::Windows().windows) {
            if ((child->style & WS_CHILD) == 0 || child->parent != handle ||
                child->life != kalix::win32::WindowLife::Alive || !EffectivelyVisibleLocked(*child)) {
                continue;
            }
            RECT overlap{};
            if (!Intersect(&overlap, paint->rcPaint, RectInParentLocked(*child))) {
                continue;
            }
            const Insets insets = InsetsLocked(*child);
            // Converts from parent client coordinates to the child's client coordinates. For a
            // child at {10,20,110,120} with insets 1 and painted area {0,0,50,50}, the overlap
            // {10,20,50,50} becomes {-1,-1,39,29}, which AddUpdateLocked then clips.
            OffsetRect(&overlap, -child->x - insets.left, -child->y - insets.top);
            AddUpdateLocked(*child, &overlap, false);
            touched.push_back(child);
        }
    }
    for (const auto& child : touched) {
        Wake(child);
    }
    return TRUE;
}
