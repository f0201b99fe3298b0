// Lines, shapes, fills and pixels. Cosmetic pens draw one-pixel lines without
// antialiasing, as the system does; a line leaves out its last pixel.
#include "platform/gui/gdi_state.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kalix::gui;

namespace {

// Scope of one drawing call. It holds the GDI lock for its whole life, looks up the DC and opens a
// cairo context on it, which is destroyed on exit. dc is null for an unknown handle; cr is null
// when BeginDraw gives no context, and callers then succeed without drawing.
struct Drawing {
    std::unique_lock<std::recursive_mutex> lock;
    std::shared_ptr<DeviceContext> dc;
    cairo_t* cr = nullptr;

    // The lock member is declared before dc, so the lock is taken before FindDcLocked runs.
    explicit Drawing(HDC handle) : lock(GdiLock()), dc(FindDcLocked(handle)) {
        if (dc != nullptr) {
            cr = BeginDraw(*dc);
        }
    }
    ~Drawing() {
        if (cr != nullptr) {
            cairo_destroy(cr);
        }
    }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
    // Null for no pen, a non-pen object or PS_NULL, so callers skip stroking.
    const Pen* CurrentPen() const {
        const Pen* pen = dc->state.pen == nullptr ? nullptr : std::get_if<Pen>(&dc->state.pen->value);
        return pen == nullptr || pen->style == PS_NULL ? nullptr : pen;
    }
    // A hollow brush counts as no brush, so callers skip filling.
    const Brush* CurrentBrush() const {
        const Brush* brush =
            dc->state.brush == nullptr ? nullptr : std::get_if<Brush>(&dc->state.brush->value);
        return brush == nullptr || brush->hollow ? nullptr : brush;
    }
};

// Sets up cairo to stroke with the pen; pixel centres sit at +0.5 for odd widths.
double ApplyPen(cairo_t* cr, const Pen& pen) {
    SetColor(cr, pen.color);
    cairo_set_line_width(cr, pen.width);
    switch (pen.endCap) {
    case PS_ENDCAP_FLAT:
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        break;
    case PS_ENDCAP_SQUARE:
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
        break;
    default:
        // Round caps are the default, but a pen of width 1 or less gets butt caps so its ends do
        // not grow.
        cairo_set_line_cap(cr, pen.width <= 1 ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_ROUND);
        break;
    }
    switch (pen.join) {
    case PS_JOIN_BEVEL:
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
        break;
    case PS_JOIN_MITER:
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        break;
    default:
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        break;
    }
    // Dash lengths scale with the width: a width-2 dashed pen draws 12 on and 4 off.
    if (pen.style == PS_DASH) {
        const double dashes[] = {6.0 * pen.width, 2.0 * pen.width};
        cairo_set_dash(cr, dashes, 2, 0);
    } else if (pen.style == PS_DOT) {
        const double dots[] = {1.0 * pen.width, 1.0 * pen.width};
        cairo_set_dash(cr, dots, 2, 0);
    }
    // Odd widths are offset to pixel centres: width 1 at x=3 strokes at 3.5 and covers exactly
    // column 3, while width 2 at x=3 covers columns 2 and 3.
    return pen.width % 2 == 1 ? 0.5 : 0.0;
}

// One cosmetic line from a to b without its last pixel (Bresenham, as the system draws).
void ThinLine(cairo_t* cr, POINT a, POINT b) {
    // Error-term Bresenham that stops on reaching b before drawing it, so b is left out and a==b
    // draws nothing. Example: a=(0,0), b=(3,1) starts with error 2 and fills (0,0), (1,0) and
    // (2,1).
    LONG x = a.x;
    LONG y = a.y;
    const LONG dx = std::abs(b.x - a.x);
    const LONG dy = -std::abs(b.y - a.y);
    const LONG sx = a.x < b.x ? 1 : -1;
    const LONG sy = a.y < b.y ? 1 : -1;
    LONG error = dx + dy;
    while (x != b.x || y != b.y) {
        cairo_rectangle(cr, x, y, 1, 1);
        const LONG twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += sx;
        }
        if (twice <= dx) {
            error += dx;
            y += sy;
        }
    }
    // All the pixel rectangles are filled in one pass.
    cairo_fill(cr);
}

bool IsThin(const Pen& pen) {
    // Only solid pens of width 1 or less take the pixel path; dashed and dotted ones are stroked
    // by cairo.
    return pen.width <= 1 && pen.style == PS_SOLID;
}

} // namespace

BOOL MoveToEx(HDC handle, int x, int y, LPPOINT previous) {
    // Only moves the current position; it takes the lock but opens no cairo context.
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return FALSE;
    }
    if (previous != nullptr) {
        *previous = dc->state.position;
    }
    dc->state.position = POINT{x, y};
    return TRUE;
}

BOOL Polyline(HDC handle, const POINT* points, int count) {
    // Fewer than two points fail before the DC is looked up.
    if (points == nullptr || count < 2) {
        return FALSE;
    }
    Drawing drawing(handle);
    if (drawing.dc == nullptr) {
        return FALSE;
    }
    const Pen* pen = drawing.CurrentPen();
    if (drawing.cr == nullptr || pen == nullptr) {
        return TRUE;
    }
    // Each segment leaves out its end, which the next segment draws as its start, so shared
    // vertices are drawn once and only the last point is omitted.
    if (IsThin(*pen)) {
        SetColor(drawing.cr, pen->color);
        for (int i = 1; i < count; ++i) {
            ThinLine(drawing.cr, points[i - 1], points[i]);
        }
        return TRUE;
    }
    const double half = ApplyPen(drawing.cr, *pen);
    cairo_move_to(drawing.cr, points[0].x + half, points[0].y + half);
    for (int i = 1; i < count; ++i) {
        cairo_line_to(drawing.cr, points[i].x + half, points[i].y + half);
    }
    cairo_stroke(drawing.cr);
    return TRUE;
}

BOOL LineTo(HDC handle, int x, int y) {
    POINT from{};
    {
        // The position advances even when nothing is drawn; the lock is released before Polyline
        // takes it again.
        auto lock = GdiLock();
        const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
        if (dc == nullptr) {
            return FALSE;
        }
        from = dc->state.position;
        dc->state.position = POINT{x, y};
    }
    const POINT points[] = {from, POINT{x, y}};
    return Polyline(handle, points, 2);
}

BOOL PolyBezier(HDC handle, const POINT* points, DWORD count) {
    // The count must be 1 + 3n: 7 points are a start and two curves, each using two control points
    // and an end point.
    if (points == nullptr || count < 4 || (count - 1) % 3 != 0) {
        return FALSE;
    }
    Drawing drawing(handle);
    if (drawing.dc == nullptr) {
        return FALSE;
    }
    const Pen* pen = drawing.CurrentPen();
    if (drawing.cr == nullptr || pen == nullptr) {
        return TRUE;
    }
    const double half = ApplyPen(drawing.cr, *pen);
    cairo_move_to(drawing.cr, points[0].x + half, points[0].y + half);
    for (DWORD i = 1; i + 2 < count; i += 3) {
        cairo_curve_to(drawing.cr, points[i].x + half, points[i].y + half, points[i + 1].x + half,
                       points[i + 1].y + half, points[i + 2].x + half, points[i + 2].y + half);
    }
    cairo_stroke(drawing.cr);
    return TRUE;
}

BOOL Rectangle(HDC handle, int left, int top, int right, int bottom) {
    Drawing drawing(handle);
    if (drawing.dc == nullptr) {
        return FALSE;
    }
    // An empty or inverted rectangle draws nothing but still succeeds.
    if (drawing.cr == nullptr || right <= left || bottom <= top) {
        return TRUE;
    }
    // The fill comes first so the frame is drawn over it.
    if (const Brush* brush = drawing.CurrentBrush(); brush != nullptr) {
        SetColor(drawing.cr, brush->color);
        cairo_rectangle(drawing.cr, left, top, right - left, bottom - top);
        cairo_fill(drawing.cr);
    }
    if (const Pen* pen = drawing.CurrentPen(); pen != nullptr) {
        // The frame lies inside the rectangle: its outer edge is the rectangle's.
        ApplyPen(drawing.cr, *pen);
        cairo_set_line_join(drawing.cr, CAIRO_LINE_JOIN_MITER);
        // Example: a 3-pixel pen on 0..10 strokes the path 1.5..8.5, and the line reaches 0 and
        // 10. A rectangle narrower than the pen gives a zero-size path.
        const double inset = pen->width / 2.0;
        cairo_rectangle(drawing.cr, left + inset, top + inset,
                        std::max(0.0, static_cast<double>(right - left - pen->width)),
                        std::max(0.0, static_cast<double>(bottom - top - pen->width)));
        cairo_stroke(drawing.cr);
    }
    return TRUE;
}

BOOL Ellipse(HDC handle, int left, int top, int right, int bottom) {
    Drawing drawing(handle);
    if (drawing.dc == nullptr) {
        return FALSE;
    }
    if (drawing.cr == nullptr || right <= left || bottom <= top) {
        return TRUE;
    }
    // The unit circle is built under a scaled matrix, which is then restored; the path keeps its
    // ellipse shape while the pen width stays unscaled.
    cairo_save(drawing.cr);
    cairo_translate(drawing.cr, (left + right) / 2.0, (top + bottom) / 2.0);
    cairo_scale(drawing.cr, (right - left) / 2.0, (bottom - top) / 2.0);
    cairo_arc(drawing.cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(drawing.cr);
    if (const Brush* brush = drawing.CurrentBrush(); brush != nullptr) {
        SetColor(drawing.cr, brush->color);
        // fill_preserve keeps the path for the stroke; new_path clears it when no stroke used it.
        cairo_fill_preserve(drawing.cr);
    }
    if (const Pen* pen = drawing.CurrentPen(); pen != nullptr) {
        ApplyPen(drawing.cr, *pen);
        cairo_stroke(drawing.cr);
    }
    cairo_new_path(drawing.cr);
    return TRUE;
}

namespace {
// Returns 0 only for a null rect, an unknown DC or an unknown brush, and 1 otherwise, even when
// nothing is drawn.
int FillWith(HDC handle, const RECT* rect, HBRUSH brushHandle, bool frameOnly) {
    if (rect == nullptr) {
        return 0;
    }
    Drawing drawing(handle);
    const std::shared_ptr<GdiObject> object = BrushOrSystemColorLocked(brushHandle);
    if (drawing.dc == nullptr || object == nullptr) {
        return 0;
    }
    const Brush& brush = std::get<Brush>(object->value);
    if (drawing.cr == nullptr || brush.hollow || IsRectEmpty(rect)) {
        return 1;
    }
    SetColor(drawing.cr, brush.color);
    const double w = rect->right - rect->left;
    const double h = rect->bottom - rect->top;
    // The frame is four one-pixel strips along the edges; one fill paints their overlapping
    // corners once.
    if (frameOnly) {
        cairo_rectangle(drawing.cr, rect->left, rect->top, w, 1);
        cairo_rectangle(drawing.cr, rect->left, rect->bottom - 1, w, 1);
        cairo_rectangle(drawing.cr, rect->left, rect->top, 1, h);
        cairo_rectangle(drawing.cr, rect->right - 1, rect->top, 1, h);
    } else {
        cairo_rectangle(drawing.cr, rect->left, rect->top, w, h);
    }
    cairo_fill(drawing.cr);
    return 1;
}
} // namespace

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    return FillWith(dc, rect, brush, false);
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
    return FillWith(dc, rect, brush, true);
}

namespace {
// Surface position of a DC point inside the DC's clip, or false.
bool SurfacePoint(const DeviceContext& dc, int x, int y, POINT* out) {
    // The point must pass two checks: inside the DC's clip, then inside the surface once the DC
    // origin and viewport offset are added.
    if (dc.target == nullptr || !dc.target->Valid()) {
        return false;
    }
    const RECT clip = ClipInDc(dc);
    if (!PtInRect(&clip, POINT{x, y})) {
        return false;
    }
    const LONG sx = x + dc.origin.x + dc.state.viewport.x;
    const LONG sy = y + dc.origin.y + dc.state.viewport.y;
    if (sx < 0 || sy < 0 || sx >= dc.target->Width() || sy >= dc.target->Height()) {
        return false;
    }
    *out = POINT{sx, sy};
    return true;
}
} // namespace

COLORREF SetPixel(HDC handle, int x, int y, COLORREF color) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    POINT at{};
    if (dc == nullptr || !SurfacePoint(*dc, x, y, &at)) {
        return CLR_INVALID;
    }
    // COLORREF keeps red in its low byte, while the surface takes 0x00RRGGBB: RGB(0x12,0x34,0x56)
    // is stored as 0x123456. The colour returned is the one set, with its high byte cleared.
    color &= 0x00FFFFFF;
    dc->target->SetPixel(at.x, at.y,
                         (static_cast<uint32_t>(GetRValue(color)) << 16) |
                             (static_cast<uint32_t>(GetGValue(color)) << 8) | GetBValue(color));
    return color;
}

COLORREF GetPixel(HDC handle, int x, int y) {
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    POINT at{};
    if (dc == nullptr || !SurfacePoint(*dc, x, y, &at)) {
        return CLR_INVALID;
    }
    const uint32_t rgb = dc->target->Pixel(at.x, at.y);
    // Reverses SetPixel's packing back into a COLORREF.
    return RGB(static_cast<BYTE>(rgb >> 16), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb));
}
