// The position rules the four value controls share: a clamped position in a range,
// changed by drags, arrow keys and the wheel, each change repainted and posted to the
// parent as the control's scroll message.
#pragma once

#include "platform/gui/gui_user.h"

namespace kalix::panelkit::detail {

struct ValueRange {
    int minimum = 0;
    int maximum = 0;
    int position = 0;
    bool Empty() const { return maximum <= minimum; }
    int Clamp(int value) const;
};

// Sets the clamped position; when it changed, repaints and posts `scrollMessage`
// (code, position in the high word, the control) to the parent. True when it changed.
bool ChangePosition(HWND control, ValueRange& range, int value, WORD code, UINT scrollMessage);
// Sets the clamped position and repaints without notifying (SBM_SETPOS); the previous
// position.
int SetPositionQuietly(HWND control, ValueRange& range, int value);
// Posts the scroll message without a change (the end of a drag).
void PostPosition(HWND control, const ValueRange& range, WORD code, UINT scrollMessage);
// The step an arrow key or page key gives (0 for other keys).
int KeyStep(WPARAM virtualKey);
// Whole wheel notches in a WM_MOUSEWHEEL wParam.
int WheelSteps(WPARAM wParam);
// The step a WM_KEYDOWN (KeyStep) or WM_MOUSEWHEEL (WheelSteps) gives; 0 for other messages.
int InputStep(UINT message, WPARAM wParam);
// What every value control answers alike: no background erase, every key wanted, a
// repaint when the focus comes or goes. True, with `result`, when `message` was one of them.
bool CommonValueMessage(HWND control, UINT message, LRESULT* result);

} // namespace kalix::panelkit::detail
