/*
 * Computes the geometry the drawing layer shares and keeps each window's drawing state. Frame
 * insets follow from style bits, and the client rectangle is the window size minus those insets.
 * PlaceLocked walks from a child up to its top-level window, finding where the child's area lies
 * in that window's surface and how much each ancestor's client area cuts it. State and surfaces
 * are made on demand: a window's GuiWindow on its first request, and a top-level surface whenever
 * its size changes.
 */
#include "platform/gui/window_state.h"
#include "platform/gui/gui_user.h"
#include "platform/gui/metrics.h"

namespace kalix::gui {

using win32::Window;

GuiWindow& StateLocked(Window& window) {
    // Reuses the extension when it is a GuiWindow. Otherwise a new one is made, seeded with the
    // window's current WS_EX_TOPMOST and a new stacking number, and it replaces the extension.
    if (auto* state = dynamic_cast<GuiWindow*>(window.extension.get()); state != nullptr) {
        return *state;
    }
    auto state = std::make_unique<GuiWindow>();
    GuiWindow& result = *state;
    result.topmost = (window.exStyle & WS_EX_TOPMOST) != 0;
    result.zOrder = NextZOrder();
    window.extension = std::move(state);
    return result;
}

Insets FrameInsets(DWORD style, DWORD exStyle, bool hasMenuBar) {
    Insets insets;
    LONG frame = 0;
    // One frame width, chosen in order: sizing frame, then dialog frame, then thin border.
    // WS_CAPTION is WS_BORDER plus WS_DLGFRAME, so a captioned window without WS_THICKFRAME gets
    // kFixedFrame, and the caption height is added only when both bits are set.
    if ((style & WS_THICKFRAME) != 0) {
        frame = kSizeFrame;
    } else if ((style & WS_DLGFRAME) != 0 || (exStyle & WS_EX_DLGMODALFRAME) != 0) {
        frame = kFixedFrame;
    } else if ((style & WS_BORDER) != 0) {
        frame = kBorder;
    }
    if ((exStyle & WS_EX_CLIENTEDGE) != 0) {
        frame += 2;
    }
    insets.left = insets.right = insets.top = insets.bottom = frame;
    if ((style & WS_CAPTION) == WS_CAPTION) {
        insets.top += kCaptionHeight;
    }
    if (hasMenuBar) {
        insets.top += kMenuHeight;
    }
    return insets;
}

bool HasMenuBarLocked(const Window& window) {
    // menuOrId holds a menu only for non-child windows. Message-only windows never get a menu bar.
    return (window.style & WS_CHILD) == 0 && window.parent != HWND_MESSAGE && window.menuOrId != nullptr;
}

Insets InsetsLocked(const Window& window) {
    return FrameInsets(window.style, window.exStyle, HasMenuBarLocked(window));
}

RECT ClientRectLocked(const Window& window) {
    const Insets insets = InsetsLocked(window);
    // Clamped at zero, so a window smaller than its frame has an empty client area instead of a
    // negative one.
    const LONG width = std::max<LONG>(0, window.width - insets.left - insets.right);
    const LONG height = std::max<LONG>(0, window.height - insets.top - insets.bottom);
    return RECT{0, 0, width, height};
}

bool EffectivelyVisibleLocked(const Window& window) {
    const Window* current = &window;
    // Walks up through the parents while the windows are children, and a top-level window ends the
    // walk. A hidden or destroyed window on the way, or a parent that cannot be found, makes the
    // result false.
    while (current != nullptr) {
        if ((current->style & WS_VISIBLE) == 0 || current->gone.load(std::memory_order_relaxed)) {
            return false;
        }
        if ((current->style & WS_CHILD) == 0) {
            return true;
        }
        const auto parent = win32::FindLocalWindowLocked(current->parent);
        current = parent.get();
    }
    return false;
}

Placement PlaceLocked(const std::shared_ptr<Window>& window, bool whole) {
    Placement placement;
    const Insets insets = InsetsLocked(*window);
    // origin and clip start in the window's own window coordinates and are carried into each
    // parent's window coordinates in turn.
    POINT origin = whole ? POINT{0, 0} : POINT{insets.left, insets.top};
    RECT clip = whole ? RECT{0, 0, window->width, window->height}
                      : RECT{insets.left, insets.top, insets.left + ClientRectLocked(*window).right,
                             insets.top + ClientRectLocked(*window).bottom};
    std::shared_ptr<Window> current = window;
    while ((current->style & WS_CHILD) != 0) {
        const std::shared_ptr<Window> parent = win32::FindLocalWindowLocked(current->parent);
        // When a parent cannot be found, topLevel stays null; ClientOriginOnScreenLocked checks
        // for that.
        if (parent == nullptr) {
            return placement;
        }
        // Move into the parent's client coordinates and cut by its client area.
        OffsetRect(&clip, current->x, current->y);
        // For example, a child at (10, 20) inside a top-level window with a left inset of 4 and a
        // top inset of 30 ends with its client origin at (14, 50) in the surface.
        origin.x += current->x;
        origin.y += current->y;
        const RECT parentClient = ClientRectLocked(*parent);
        Intersect(&clip, clip, parentClient);
        const Insets parentInsets = InsetsLocked(*parent);
        OffsetRect(&clip, parentInsets.left, parentInsets.top);
        origin.x += parentInsets.left;
        origin.y += parentInsets.top;
        current = parent;
    }
    // Finally cut to the top-level window's own rectangle, which is the whole surface.
    Intersect(&clip, clip, RECT{0, 0, current->width, current->height});
    placement.topLevel = current;
    placement.origin = origin;
    placement.clip = clip;
    return placement;
}

POINT ClientOriginOnScreenLocked(const std::shared_ptr<Window>& window) {
    const Placement placement = PlaceLocked(window, false);
    if (placement.topLevel == nullptr) {
        return POINT{0, 0};
    }
    return POINT{placement.topLevel->x + placement.origin.x, placement.topLevel->y + placement.origin.y};
}

std::shared_ptr<Surface> SurfaceLocked(Window& topLevel) {
    GuiWindow& state = StateLocked(topLevel);
    // At least 1 by 1, so a zero-size window still has a surface.
    const int width = std::max(1, topLevel.width);
    const int height = std::max(1, topLevel.height);
    if (state.surface != nullptr && state.surface->Width() == width && state.surface->Height() == height) {
        return state.surface;
    }
    auto surface = std::make_shared<Surface>(width, height);
    // When the size changes, the old contents are copied to the top-left of the new surface, under
    // GdiLock like the other cairo drawing. Pixels beyond the old size stay as the new surface has
    // them.
    if (state.surface != nullptr && surface->Valid() && state.surface->Valid()) {
        auto lock = GdiLock();
        cairo_t* cr = cairo_create(surface->Image());
        cairo_set_source_surface(cr, state.surface->Image(), 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    state.surface = surface;
    return surface;
}

} // namespace kalix::gui
