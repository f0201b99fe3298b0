/*
 * Reads back what a window shows from its top-level surface. Each call first takes WindowLock to
 * resolve the window's placement and surface and releases it before taking GdiLock to read the
 * pixels; the shared_ptr keeps the surface alive between the two.
 */
#include "platform/gui/screen.h"
#include "platform/gui/non_client.h"
#include "platform/gui/window_state.h"

namespace kalix::gui {

COLORREF ClientPixel(HWND handle, int x, int y) {
    const auto window = win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return CLR_INVALID;
    }
    std::shared_ptr<Surface> surface;
    POINT at{};
    {
        auto lock = win32::WindowLock();
        if (!EffectivelyVisibleLocked(*window)) {
            return CLR_INVALID;
        }
        const Placement placement = PlaceLocked(window, false);
        if (placement.topLevel == nullptr) {
            return CLR_INVALID;
        }
        // Client coordinates are moved by the placement origin into the top-level surface, then
        // clipped, so a point covered by the parent's clip gives CLR_INVALID.
        at = POINT{placement.origin.x + x, placement.origin.y + y};
        if (!PtInRect(&placement.clip, at)) {
            return CLR_INVALID;
        }
        surface = SurfaceLocked(*placement.topLevel);
    }
    auto lock = GdiLock();
    if (!surface->Valid()) {
        return CLR_INVALID;
    }
    const uint32_t rgb = surface->Pixel(at.x, at.y);
    // The surface packs pixels as 0x00RRGGBB, so the bytes are split out and rebuilt as a COLORREF
    // through RGB.
    return RGB(static_cast<BYTE>(rgb >> 16), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb));
}

bool SaveWindowPng(HWND handle, const std::string& path) {
    const auto window = win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return false;
    }
    // The frame, caption and menu bar are drawn first, so the file shows them in their current
    // state.
    DrawNonClient(handle);
    std::shared_ptr<Surface> surface;
    {
        auto lock = win32::WindowLock();
        const Placement placement = PlaceLocked(window, true);
        if (placement.topLevel == nullptr) {
            return false;
        }
        surface = SurfaceLocked(*placement.topLevel);
    }
    auto lock = GdiLock();
    return surface->Valid() &&
           cairo_surface_write_to_png(surface->Image(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

} // namespace kalix::gui
