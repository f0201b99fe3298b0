// Arv_VSClass and Arv_DBLVSClass: vertical sliders with one or two knobs.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"
#include "panelkit/value_control.h"

namespace kalix::panelkit {
namespace detail {
namespace {

// Implements vertical sliders with one or two knobs side by side, each knob in its own lane as
// wide as the background bitmap. Create fills a SliderBlock from the setup and passes it to
// CreateControl. SliderMessage serves both window procedures, told apart by the knobs argument,
// and works on the block that belongs to the window. A press picks a knob by its lane, captures
// the mouse and moves that knob under the pointer; moves follow while dragged is set, and the
// release posts the final position. Keys and the wheel step every knob at once.
struct SliderBlock {
    ValueRange ranges[2];
    int knobs = 1;
    // -1 when no drag is running; otherwise the index into ranges, 0 or 1, set by a press only
    // when TakesMouse holds.
    int dragged = -1; // the knob being dragged
    HBITMAP background = nullptr;
    HBITMAP knob = nullptr;
    HBITMAP focusedKnob = nullptr;
};

SIZE Lane(const SliderBlock& block) {
    return BitmapSize(block.background);
}

// Pixels the knob's top can move, which is lane height minus knob height; a 100-pixel lane and a
// 20-pixel knob give 80.
int Travel(const SliderBlock& block) {
    return Lane(block).cy - BitmapSize(block.knob).cy;
}

// Without its pictures or with an empty range a slider cannot map the pointer.
bool TakesMouse(const SliderBlock& block) {
    // Only ranges[0] is checked, which covers both knobs because Create gives both ranges the same
    // bounds.
    return block.background != nullptr && block.knob != nullptr && Travel(block) > 0 &&
           !block.ranges[0].Empty();
}

int KnobTop(const SliderBlock& block, const ValueRange& range) {
    if (range.Empty() || Travel(block) <= 0) {
        return 0;
    }
    // The maximum maps to the top (0) and the minimum to the bottom (Travel). With travel 80,
    // range 0..100 and position 25, this gives 80*75/100 = 60. The travel is widened to long long
    // so the product does not overflow int.
    return static_cast<int>(static_cast<long long>(Travel(block)) * (range.maximum - range.position) /
                            (range.maximum - range.minimum));
}

int PositionAt(const SliderBlock& block, const ValueRange& range, int y) {
    const int travel = Travel(block);
    const int offset = y - BitmapSize(block.knob).cy / 2;
    const long long span = range.maximum - range.minimum;
    // Inverse of KnobTop, with the pointer taken as the knob's centre and rounded by adding half
    // the travel. With travel 80, knob 20, range 0..100 and y 70, offset is 60, (6000+40)/80 = 75,
    // and position is 25. Offsets outside the lane give values past the bounds, which
    // ChangePosition clamps.
    return range.maximum - static_cast<int>((offset * span + travel / 2) / travel);
}

// First knob: thumb codes; second: line codes (track, end).
WORD Code(int knob, bool tracking) {
    if (knob == 0) {
        return tracking ? SB_THUMBTRACK : SB_THUMBPOSITION;
    }
    // The second knob reports SB_LINEUP while dragging and SB_LINEDOWN at the end, so the parent
    // tells the knobs apart by the low word of wParam.
    return tracking ? SB_LINEUP : SB_LINEDOWN;
}

void Paint(HWND window, const SliderBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, RGB(18, 19, 21));
    const SIZE lane = Lane(block);
    const SIZE knob = BitmapSize(block.knob);
    HBITMAP knobPicture =
        GetFocus() == window && block.focusedKnob != nullptr ? block.focusedKnob : block.knob;
    for (int i = 0; i < block.knobs; ++i) {
        // Knob i's lane starts i lane widths from the left, which matches the hit test in
        // WM_LBUTTONDOWN.
        const int left = i * lane.cx;
        DrawBitmap(dc, block.background, left, 0, lane.cx, lane.cy);
        DrawBitmap(dc, knobPicture, left + (lane.cx - knob.cx) / 2, KnobTop(block, block.ranges[i]), knob.cx,
                   knob.cy);
    }
    EndPaint(window, &paint);
}

LRESULT SliderMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, int knobs) {
    SliderBlock* block = BlockOf<SliderBlock>(window);
    if (message == WM_CREATE) {
        // WM_CREATE is handled before the null check because this is where the block is made from
        // the creation parameter.
        return CreateBlock<SliderBlock>(window, lParam);
    }
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // Erase, dialog-code and focus messages are answered the same way for all value controls.
    if (LRESULT result = 0; CommonValueMessage(window, message, &result)) {
        return result;
    }
    // Only the mouse cases read point.
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
    case WM_DESTROY:
        DestroyBlock<SliderBlock>(window);
        return 0;
    case WM_PAINT:
        Paint(window, *block);
        return 0;
    case SBM_GETPOS:
        return block->ranges[0].position;
    case SBM_SETPOS:
        // SBM_SETPOS moves only the first knob, clamped and without notifying the parent, and
        // returns the previous position.
        return SetPositionQuietly(window, block->ranges[0], static_cast<int>(wParam));
    case kSetValueMessage:
        // On a single slider this message goes on to DefWindowProcW.
        if (knobs < 2) {
            break;
        }
        return SetPositionQuietly(window, block->ranges[1], static_cast<int>(wParam));
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        SetFocus(window);
        if (TakesMouse(*block)) {
            SetCapture(window);
            // A press in the right lane of a double slider drags the second knob; any other press
            // drags the first.
            block->dragged = knobs == 2 && point.x >= Lane(*block).cx ? 1 : 0;
            ValueRange& range = block->ranges[block->dragged];
            // The knob jumps to the pointer at once and posts a tracking code if the position
            // changed.
            ChangePosition(window, range, PositionAt(*block, range, point.y), Code(block->dragged, true),
                           WM_VSCROLL);
        }
        return 0;
    case WM_MOUSEMOVE:
        if (block->dragged >= 0) {
            ValueRange& range = block->ranges[block->dragged];
            ChangePosition(window, range, PositionAt(*block, range, point.y), Code(block->dragged, true),
                           WM_VSCROLL);
        }
        return 0;
    case WM_LBUTTONUP:
        if (block->dragged >= 0) {
            const int knob = block->dragged;
            // Cleared before ReleaseCapture, so the WM_CAPTURECHANGED it causes finds no drag and
            // the end of the drag is posted only here.
            block->dragged = -1;
            ReleaseCapture();
            // PostPosition posts even when the position is unchanged, so the parent always sees
            // the end of a drag.
            PostPosition(window, block->ranges[knob], Code(knob, false), WM_VSCROLL);
        }
        return 0;
    case WM_CAPTURECHANGED:
        // Losing capture any other way ends the drag with no final post.
        block->dragged = -1;
        return 0;
    case WM_KEYDOWN:
    case WM_MOUSEWHEEL: {
        const int step = InputStep(message, wParam);
        // Every knob moves by the same step: arrows give 1, page keys 10 and the wheel one per
        // notch. A step of 0 skips the loop.
        for (int i = 0; i < knobs && step != 0; ++i) {
            ChangePosition(window, block->ranges[i], block->ranges[i].position + step, Code(i, false),
                           WM_VSCROLL);
        }
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND Create(LPCWSTR className, HINSTANCE instance, HWND parent, int id, int x, int y,
            const SliderSetup& setup, int knobs) {
    SliderBlock block;
    block.knobs = knobs;
    block.background = GetBitmap(instance, setup.background);
    block.knob = GetBitmap(instance, setup.knob);
    // The focused knob picture is optional; without it Paint uses the plain one.
    block.focusedKnob = setup.focusedKnob != nullptr ? GetBitmap(instance, setup.focusedKnob) : nullptr;
    for (ValueRange& range : block.ranges) {
        // Both ranges are filled even for one knob. The position is clamped after the bounds are
        // set, so an empty range starts at its minimum.
        range = ValueRange{setup.minimum, setup.maximum, 0};
        range.position = range.Clamp(setup.position);
    }
    const SIZE lane = BitmapSize(block.background);
    // The window is one lane wide per knob and as tall as the background.
    return CreateControl(className, parent, id, x, y, lane.cx * knobs, lane.cy, instance, &block);
}

} // namespace

LRESULT CALLBACK SliderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return SliderMessage(window, message, wParam, lParam, 1);
}

LRESULT CALLBACK DoubleSliderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return SliderMessage(window, message, wParam, lParam, 2);
}

} // namespace detail

HWND CreateSlider(HINSTANCE instance, HWND parent, int id, int x, int y, const SliderSetup& setup) {
    return detail::Create(kSliderClass, instance, parent, id, x, y, setup, 1);
}

HWND CreateDoubleSlider(HINSTANCE instance, HWND parent, int id, int x, int y, const SliderSetup& setup) {
    return detail::Create(kDoubleSliderClass, instance, parent, id, x, y, setup, 2);
}

} // namespace kalix::panelkit
