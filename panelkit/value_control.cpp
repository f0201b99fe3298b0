// The value controls' shared position rules.
#include "panelkit/value_control.h"

#include <algorithm>

namespace kalix::panelkit::detail {

// Holds the position rules the value controls share. Clamp keeps a value inside the range, or at
// the minimum when the range is empty. ChangePosition and SetPositionQuietly store clamped
// positions and repaint, and only ChangePosition posts to the parent through PostPosition.
// KeyStep, WheelSteps and InputStep turn keys and wheel notches into steps, and CommonValueMessage
// answers the messages that all value controls treat alike.
int ValueRange::Clamp(int value) const {
    return Empty() ? minimum : std::clamp(value, minimum, maximum);
}

void PostPosition(HWND control, const ValueRange& range, WORD code, UINT scrollMessage) {
    const HWND parent = GetParent(control);
    if (parent != nullptr) {
        // The position travels in the high word of wParam, so only its low 16 bits reach the
        // parent; a position of 70000 arrives as 4464.
        PostMessageW(parent, scrollMessage, MAKEWPARAM(code, range.position),
                     reinterpret_cast<LPARAM>(control));
    }
}

int SetPositionQuietly(HWND control, ValueRange& range, int value) {
    const int previous = range.position;
    range.position = range.Clamp(value);
    // The control repaints even when the value did not change.
    InvalidateRect(control, nullptr, FALSE);
    return previous;
}

bool ChangePosition(HWND control, ValueRange& range, int value, WORD code, UINT scrollMessage) {
    const int clamped = range.Clamp(value);
    // An unchanged clamped position neither repaints nor posts, so dragging past an end stays
    // quiet.
    if (clamped == range.position) {
        return false;
    }
    range.position = clamped;
    InvalidateRect(control, nullptr, FALSE);
    PostPosition(control, range, code, scrollMessage);
    return true;
}

int KeyStep(WPARAM virtualKey) {
    switch (virtualKey) {
    case VK_UP:
    case VK_RIGHT:
        return 1;
    case VK_DOWN:
    case VK_LEFT:
        return -1;
    case VK_PRIOR:
        return 10;
    case VK_NEXT:
        return -10;
    default:
        return 0;
    }
}

int WheelSteps(WPARAM wParam) {
    // Integer division truncates toward zero, so a delta of 60 gives 0 and a delta of -240 gives
    // -2.
    return GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
}

int InputStep(UINT message, WPARAM wParam) {
    if (message == WM_KEYDOWN) {
        return KeyStep(wParam);
    }
    return message == WM_MOUSEWHEEL ? WheelSteps(wParam) : 0;
}

bool CommonValueMessage(HWND control, UINT message, LRESULT* result) {
    switch (message) {
    case WM_ERASEBKGND:
        *result = 0;
        return true;
    case WM_GETDLGCODE:
        *result = DLGC_WANTALLKEYS;
        return true;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // Focus changes repaint, so sliders can switch between the plain and focused knob
        // pictures.
        InvalidateRect(control, nullptr, FALSE);
        *result = 0;
        return true;
    default:
        return false;
    }
}

} // namespace kalix::panelkit::detail
