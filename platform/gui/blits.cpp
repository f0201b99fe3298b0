// Block transfers between device contexts. The target's clip bounds what changes;
// source pixels outside the source surface read as black. A DC without a usable
// surface (a null or deleted bitmap) draws nothing.
#include "platform/gui/gdi_state.h"

#include <algorithm>
#include <cstring>

using namespace kalix::gui;

namespace {

// A copy of the source rectangle (source DC coordinates) as its own surface, so that a
// blit within one surface reads the pixels as they were before it.
cairo_surface_t* CopySource(const DeviceContext& source, int x, int y, int width, int height) {
    // RGB24 keeps no alpha; the copy is painted black first, and with EXTEND_NONE the source
    // pattern leaves any part outside the source surface black.
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(copy);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    // A source surface pixel is the DC coordinate plus the DC origin plus the viewport, so the
    // pattern is shifted by the negation; e.g. x=5, origin.x=10, viewport.x=0 puts surface column
    // 15 at copy column 0.
    cairo_set_source_surface(cr, source.target->Image(), -(x + source.origin.x + source.state.viewport.x),
                             -(y + source.origin.y + source.state.viewport.y));
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_NONE);
    cairo_paint(cr);
    cairo_destroy(cr);
    return copy;
}

// Only SRCPAINT (OR) and SRCAND (AND) combine; any other code yields the source value.
uint32_t Combine(uint32_t target, uint32_t source, DWORD rop) {
    switch (rop) {
    case SRCPAINT:
        return target | source;
    case SRCAND:
        return target & source;
    default:
        return source;
    }
}

// Per-pixel raster operations other than a copy: on the pixels inside the clip.
void CombinePixels(DeviceContext& target, int x, int y, int width, int height, cairo_surface_t* source,
                   DWORD rop) {
    // Each destination point is tested against the clip in the same DC coordinates as x and y,
    // then mapped to surface coordinates by adding origin and viewport, and skipped if it lands
    // off the surface.
    const RECT clip = ClipInDc(target);
    // Flushing makes the drawing cairo did into the copy visible in its raw data before it is
    // read.
    cairo_surface_flush(source);
    const unsigned char* data = cairo_image_surface_get_data(source);
    const int stride = cairo_image_surface_get_stride(source);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const POINT p{x + column, y + row};
            if (!PtInRect(&clip, p)) {
                continue;
            }
            const LONG sx = p.x + target.origin.x + target.state.viewport.x;
            const LONG sy = p.y + target.origin.y + target.state.viewport.y;
            if (sx < 0 || sy < 0 || sx >= target.target->Width() || sy >= target.target->Height()) {
                continue;
            }
            uint32_t value = 0;
            // Each RGB24 pixel is four bytes in native order with the top byte unused, hence the
            // mask before combining.
            std::memcpy(&value, data + static_cast<ptrdiff_t>(row) * stride + column * 4, sizeof value);
            target.target->SetPixel(sx, sy, Combine(target.target->Pixel(sx, sy), value & 0x00FFFFFF, rop));
        }
    }
}

BOOL Transfer(HDC targetHandle, int x, int y, int width, int height, HDC sourceHandle, int sourceX,
              int sourceY, int sourceWidth, int sourceHeight, DWORD rop) {
    // The GDI lock is held for the whole transfer, so the lookups of both DCs and all drawing see
    // one consistent table.
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> target = FindDcLocked(targetHandle);
    if (target == nullptr) {
        return FALSE;
    }
    if (width <= 0 || height <= 0) {
        return TRUE; // an empty range draws nothing
    }
    // These three fill the destination rectangle and need no source DC.
    if (rop == BLACKNESS || rop == WHITENESS || rop == PATCOPY) {
        cairo_t* cr = BeginDraw(*target);
        if (cr == nullptr) {
            return TRUE;
        }
        const Brush* brush =
            target->state.brush == nullptr ? nullptr : std::get_if<Brush>(&target->state.brush->value);
        // PATCOPY with no selected brush, or a hollow one, draws nothing but still reports
        // success.
        if (rop == PATCOPY && (brush == nullptr || brush->hollow)) {
            cairo_destroy(cr);
            return TRUE;
        }
        SetColor(cr, rop == BLACKNESS ? RGB(0, 0, 0) : rop == WHITENESS ? RGB(255, 255, 255) : brush->color);
        cairo_rectangle(cr, x, y, width, height);
        cairo_fill(cr);
        cairo_destroy(cr);
        return TRUE;
    }
    // Any other raster operation fails with FALSE.
    if (rop != SRCCOPY && rop != SRCPAINT && rop != SRCAND) {
        return FALSE;
    }
    const std::shared_ptr<DeviceContext> source = FindDcLocked(sourceHandle);
    if (source == nullptr) {
        return FALSE;
    }
    // A non-positive source size, or a DC with no valid surface, reports success without drawing.
    if (sourceWidth <= 0 || sourceHeight <= 0 || source->target == nullptr || !source->target->Valid() ||
        target->target == nullptr || !target->target->Valid()) {
        return TRUE;
    }
    cairo_surface_t* copy = CopySource(*source, sourceX, sourceY, sourceWidth, sourceHeight);
    if (rop != SRCCOPY) {
        // The combining path does no scaling: when the source and destination sizes differ,
        // nothing is drawn and TRUE is still returned.
        if (sourceWidth == width && sourceHeight == height) {
            CombinePixels(*target, x, y, width, height, copy, rop);
        }
        cairo_surface_destroy(copy);
        return TRUE;
    }
    if (cairo_t* cr = BeginDraw(*target); cr != nullptr) {
        cairo_rectangle(cr, x, y, width, height);
        cairo_clip(cr);
        cairo_translate(cr, x, y);
        // The source size is scaled onto the destination; e.g. a 10x10 source into 20x5 scales by
        // 2 across and 0.5 down. NEAREST keeps pixels hard-edged, and OPERATOR_SOURCE replaces
        // instead of blending.
        cairo_scale(cr, static_cast<double>(width) / sourceWidth, static_cast<double>(height) / sourceHeight);
        cairo_set_source_surface(cr, copy, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    cairo_surface_destroy(copy);
    return TRUE;
}

} // namespace

BOOL BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
            DWORD rop) {
    // BitBlt is StretchBlt with equal source and destination sizes, so it never scales and can
    // always take the combining path.
    return Transfer(target, x, y, width, height, source, sourceX, sourceY, width, height, rop);
}

BOOL StretchBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                int sourceWidth, int sourceHeight, DWORD rop) {
    return Transfer(target, x, y, width, height, source, sourceX, sourceY, sourceWidth, sourceHeight, rop);
}

int SetStretchBltMode(HDC dc, int mode) {
    // Out-of-range modes fail with 0. Any valid mode on a known DC is accepted, but nothing is
    // stored and the reply is COLORONCOLOR.
    if (mode < BLACKONWHITE || mode > HALFTONE) {
        return 0;
    }
    auto lock = GdiLock();
    return FindDcLocked(dc) == nullptr ? 0 : COLORONCOLOR;
}
