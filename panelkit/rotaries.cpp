// Arv_RoundVSClass and Arv_KnobClass: rotary controls turned by dragging up and down.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"
#include "panelkit/value_control.h"

#include <cmath>

namespace kalix::panelkit {
namespace detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kPixelsPerStep = 1;

// Both rotary classes share this state; isKnob picks the behaviour per window, since KnobProc
// forwards to RotaryProc.
struct RotaryBlock {
    ValueRange range;
    bool isKnob = false; // Arv_KnobClass: WM_HSCROLL, knob pictures, +-2.3 radians
    // Takes 0 or 1 through BM_SETCHECK; only plain rotaries use it.
    int checked = 0;
    bool dragging = false;
    int dragStartY = 0;
    int dragStartPosition = 0;
    HBITMAP background = nullptr;
    bool ownsBackground = false; // captured from the parent
    bool backgroundMissing = false;
    HBITMAP knob = nullptr;
    HBITMAP focusedKnob = nullptr;
    COLORREF scaleColor = RGB(120, 124, 130);
    COLORREF pointerColor = RGB(240, 170, 40);
};

UINT ScrollMessage(const RotaryBlock& block) {
    return block.isKnob ? WM_HSCROLL : WM_VSCROLL;
}

// The pointer's angle in radians, counter-clockwise from the positive x axis.
double PointerAngle(const RotaryBlock& block, int position) {
    // For a plain rotary, fraction 0 points at 225 degrees (lower left), 0.5 at 90 (straight up)
    // and 1 at -45 (lower right), a 270-degree clockwise sweep. For a knob, the angle runs from
    // pi/2 + 2.3 down to pi/2 - 2.3. An empty range pins the pointer at the start angle.
    const double fraction = block.range.Empty() ? 0.0
                                                : static_cast<double>(position - block.range.minimum) /
                                                      (block.range.maximum - block.range.minimum);
    if (block.isKnob) {
        return kPi / 2 - (-2.3 + 4.6 * fraction);
    }
    return (225.0 - 270.0 * fraction) * kPi / 180.0;
}

POINT OnCircle(POINT centre, double radius, double angle) {
    // y is subtracted because screen y grows downward, while the angle counts counter-clockwise.
    return POINT{centre.x + static_cast<LONG>(std::lround(radius * std::cos(angle))),
                 centre.y - static_cast<LONG>(std::lround(radius * std::sin(angle)))};
}

void Line(HDC dc, POINT from, POINT to, int width, COLORREF color) {
    const LOGBRUSH brush{BS_SOLID, color, 0};
    // A geometric pen gives the wide line round caps. The old pen is selected back before the new
    // one is deleted.
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND, static_cast<DWORD>(width), &brush, 0,
                            nullptr);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(pen));
    MoveToEx(dc, from.x, from.y, nullptr);
    LineTo(dc, to.x, to.y);
    SelectObject(dc, old);
    DeleteObject(reinterpret_cast<HGDIOBJ>(pen));
}

void Dot(HDC dc, POINT at, int radius, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    HGDIOBJ oldBrush = SelectObject(dc, reinterpret_cast<HGDIOBJ>(brush));
    // With NULL_PEN only the fill is drawn; the +1 makes the box 2 x radius + 1 pixels wide,
    // centred on `at`.
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, at.x - radius, at.y - radius, at.x + radius + 1, at.y + radius + 1);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
}

void Paint(HWND window, const RotaryBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, RGB(18, 19, 21));
    DrawBitmap(dc, block.background, 0, 0, client.right, client.bottom);
    const POINT centre{client.right / 2, client.bottom / 2};
    // Half the shorter side less 3 pixels keeps the scale and pointer inside the client area.
    const double radius = std::min(client.right, client.bottom) / 2.0 - 3;
    if (block.isKnob) {
        // The focused picture replaces the normal one only while this window has keyboard focus
        // and that picture exists.
        HBITMAP face = GetFocus() == window && block.focusedKnob != nullptr ? block.focusedKnob : block.knob;
        const SIZE size = BitmapSize(face);
        DrawBitmap(dc, face, centre.x - size.cx / 2, centre.y - size.cy / 2, size.cx, size.cy);
    } else {
        // The scale: dots along the 270 degrees, lit up to the position.
        const int dots = 19;
        for (int i = 0; i < dots; ++i) {
            // Dots sit at integer positions spread over the range; for 0-359, dot 9 is at 359 x 9
            // / 18 = 179. A dot is lit when its position is at most the current one.
            const int at = block.range.minimum + (block.range.maximum - block.range.minimum) * i / (dots - 1);
            const bool lit = at <= block.range.position;
            Dot(dc, OnCircle(centre, radius, PointerAngle(block, at)), 1,
                lit ? block.pointerColor : block.scaleColor);
        }
        // Two filled discs over the centre cover everything inside the dot ring.
        Dot(dc, centre, static_cast<int>(radius) - 5, RGB(44, 46, 50));
        Dot(dc, centre, static_cast<int>(radius) - 7, RGB(30, 31, 34));
    }
    const double angle = PointerAngle(block, block.range.position);
    // The pointer runs from a quarter of the radius to 7 pixels short of it. Plain rotaries draw
    // it in the pointer colour only when checked; knobs always do.
    const COLORREF pointer = block.checked != 0 || block.isKnob ? block.pointerColor : RGB(220, 222, 226);
    Line(dc, OnCircle(centre, radius * 0.25, angle), OnCircle(centre, radius - 7, angle), 3, pointer);
    EndPaint(window, &paint);
}

bool TakesMouse(const RotaryBlock& block) {
    // Dragging needs a loaded background, a non-empty range and, for knobs, the knob picture.
    return !block.backgroundMissing && !block.range.Empty() && (!block.isKnob || block.knob != nullptr);
}

} // namespace

LRESULT CALLBACK RotaryProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    RotaryBlock* block = BlockOf<RotaryBlock>(window);
    if (message == WM_CREATE) {
        return CreateBlock<RotaryBlock>(window, lParam);
    }
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // CommonValueMessage gets the first look, and a message it handles returns its result
    // unchanged.
    if (LRESULT result = 0; CommonValueMessage(window, message, &result)) {
        return result;
    }
    const UINT scroll = ScrollMessage(*block);
    switch (message) {
    case WM_DESTROY:
        // Only a background captured from the parent belongs to this control; named pictures are
        // not deleted here.
        if (block->ownsBackground && block->background != nullptr) {
            DeleteObject(reinterpret_cast<HGDIOBJ>(block->background));
        }
        DestroyBlock<RotaryBlock>(window);
        return 0;
    case WM_PAINT:
        Paint(window, *block);
        return 0;
    case SBM_GETPOS:
        return block->range.position;
    case SBM_SETPOS:
        return SetPositionQuietly(window, block->range, static_cast<int>(wParam));
    case BM_GETCHECK:
        // Knobs have no check state, so both check messages fall through to DefWindowProcW.
        if (block->isKnob) {
            break;
        }
        return block->checked;
    case BM_SETCHECK:
        if (block->isKnob) {
            break;
        }
        SetCheck(window, block->checked, wParam, 2);
        return 0;
    case WM_LBUTTONDOWN:
        // Focus is taken on every click, even when dragging is refused, so keys and the wheel
        // reach the control and a knob shows its focused picture.
        SetFocus(window);
        if (TakesMouse(*block)) {
            SetCapture(window);
            block->dragging = true;
            block->dragStartY = GET_Y_LPARAM(lParam);
            block->dragStartPosition = block->range.position;
        }
        return 0;
    case WM_MOUSEMOVE:
        if (block->dragging) {
            // Movement is measured from the drag start, not the last move: starting at y 40 and
            // now at 25 gives +15 positions. Moving down lowers the value.
            const int moved = (block->dragStartY - GET_Y_LPARAM(lParam)) / kPixelsPerStep;
            ChangePosition(window, block->range, block->dragStartPosition + moved, SB_THUMBTRACK, scroll);
        }
        return 0;
    case WM_LBUTTONUP:
        if (block->dragging) {
            block->dragging = false;
            ReleaseCapture();
            // The drag reports SB_THUMBTRACK while moving and one SB_THUMBPOSITION on release.
            PostPosition(window, block->range, SB_THUMBPOSITION, scroll);
        }
        return 0;
    case WM_CAPTURECHANGED:
        // Losing capture elsewhere ends the drag without the final position message.
        block->dragging = false;
        return 0;
    case WM_LBUTTONDBLCLK:
        if (const HWND parent = GetParent(window); parent != nullptr) {
            // The parent gets the control's id and handle instead of the click's key flags and
            // coordinates.
            PostMessageW(parent, WM_LBUTTONDBLCLK, static_cast<WPARAM>(GetWindowLongPtrW(window, GWLP_ID)),
                         reinterpret_cast<LPARAM>(window));
        }
        return 0;
    case WM_KEYDOWN:
    case WM_MOUSEWHEEL:
        ChangePosition(window, block->range, block->range.position + InputStep(message, wParam),
                       SB_THUMBPOSITION, scroll);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK KnobProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return RotaryProc(window, message, wParam, lParam);
}

} // namespace detail

HWND CreateRotary(HINSTANCE instance, HWND parent, int id, int x, int y, const RotarySetup& setup) {
    detail::RotaryBlock block;
    // Plain rotaries always span 0 to 359; the setup only gives the start position, which is
    // clamped into that range.
    block.range = detail::ValueRange{0, 359, 0};
    block.range.position = block.range.Clamp(setup.position);
    block.scaleColor = setup.scaleColor;
    block.pointerColor = setup.pointerColor;
    SIZE size{setup.size, setup.size};
    // A named background also sets the control's size. Without one, the control is setup.size
    // square and its background is copied from the parent at that spot.
    if (setup.background != nullptr) {
        block.background = GetBitmap(instance, setup.background);
        block.backgroundMissing = block.background == nullptr;
        if (block.background != nullptr) {
            size = BitmapSize(block.background);
        }
    } else {
        block.background = CaptureBackground(parent, x, y, size.cx, size.cy);
        block.ownsBackground = block.background != nullptr;
    }
    HWND control = detail::CreateControl(kRotaryClass, parent, id, x, y, size.cx, size.cy, instance, &block);
    // When no control was made, the captured picture is deleted here.
    if (control == nullptr && block.ownsBackground) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(block.background));
    }
    return control;
}

HWND CreateKnob(HINSTANCE instance, HWND parent, int id, int x, int y, const KnobSetup& setup) {
    detail::RotaryBlock block;
    block.isKnob = true;
    block.range = detail::ValueRange{setup.minimum, setup.maximum, 0};
    block.range.position = block.range.Clamp(setup.position);
    block.background = GetBitmap(instance, setup.background);
    block.backgroundMissing = block.background == nullptr;
    block.knob = GetBitmap(instance, setup.knob);
    block.focusedKnob = setup.focusedKnob != nullptr ? GetBitmap(instance, setup.focusedKnob) : nullptr;
    const SIZE size = BitmapSize(block.background);
    return detail::CreateControl(kKnobClass, parent, id, x, y, size.cx, size.cy, instance, &block);
}

} // namespace kalix::panelkit
