// Per-window state of the drawing layer (kept in the window's extension slot) and the
// geometry every part of it shares: frame insets, client areas, and where a window's
// client area lies in its top-level window's surface.
//
// Coordinates. A top-level window's x/y are screen coordinates; a child's are client
// coordinates of its parent. Each top-level window owns one surface the size of the
// whole window; its children draw into it.
#pragma once

#include "platform/gui/gdi_state.h"
#include "platform/win32/window_object.h"

namespace kalix::gui {

struct GuiWindow : win32::WindowExtension {
    std::shared_ptr<Surface> surface; // top-level windows only
    RECT update{0, 0, 0, 0};          // client coordinates; empty when nothing to paint
    bool erase = false;
    bool shownBefore = false; // visible at the last look of the paint source
    bool topmost = false;
    bool menuPopup = false; // a tracked popup menu: no frame from a window manager, takes the pointer
    bool enabled = true;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    HFONT font = nullptr; // WM_SETFONT
    uint64_t zOrder = 0;  // top-level stacking: higher is nearer the viewer
};

// With WindowLock held: the window's state, made at the first call.
GuiWindow& StateLocked(win32::Window& window);

struct Insets {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
};
// Frame, caption and menu bar of a window with these styles.
Insets FrameInsets(DWORD style, DWORD exStyle, bool hasMenuBar);
// With WindowLock held.
Insets InsetsLocked(const win32::Window& window);
bool HasMenuBarLocked(const win32::Window& window);
// Client rectangle in client coordinates (0, 0, w, h).
RECT ClientRectLocked(const win32::Window& window);

// Where a window draws: its top-level window, the surface position of its client (or
// whole window) origin, and the part of the surface it may touch (its own area cut by
// every ancestor's client area).
struct Placement {
    std::shared_ptr<win32::Window> topLevel;
    POINT origin{0, 0};
    RECT clip{0, 0, 0, 0};
};
// With WindowLock held; `whole` for the window rectangle instead of the client area.
Placement PlaceLocked(const std::shared_ptr<win32::Window>& window, bool whole);
// With WindowLock held: screen position of the client origin.
POINT ClientOriginOnScreenLocked(const std::shared_ptr<win32::Window>& window);
// With WindowLock held: the top-level window's surface, made or resized to its size.
std::shared_ptr<Surface> SurfaceLocked(win32::Window& topLevel);
// Visible together with all its ancestors.
bool EffectivelyVisibleLocked(const win32::Window& window);

// Installs the window manager hooks (paint messages, default handling). Idempotent.
void StartGui();

} // namespace kalix::gui
