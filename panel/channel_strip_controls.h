// The channel strip's own windows, drawn from the panel's pictures: the fader, the level
// meter with its hold line, the coloured text label and the bitmap button. The main
// dialog uses the label and the button too.
#pragma once

#include "platform/gui/gui_user.h"

#include <string>

namespace kalix::panel {

inline constexpr const char16_t* kFaderClass = u"QEL_FaderCtl";
inline constexpr const char16_t* kMeterClass = u"QEL_PeakCtl";
inline constexpr const char16_t* kLabelClass = u"QEL_Static";
inline constexpr const char16_t* kBitmapButtonClass = u"QEL_BitmapButton";

// Meter messages (wParam: the value).
inline constexpr UINT kMeterSetBar = WM_USER + 1;    // ignored outside 0..126
inline constexpr UINT kMeterOfferHold = WM_USER + 2; // kHoldReset clears the held peak
inline constexpr UINT kMeterShowEmpty = WM_USER + 3; // draws the empty bar now, without its line
inline constexpr UINT kMeterGetBar = WM_USER + 4;
inline constexpr UINT kMeterGetHold = WM_USER + 5;
inline constexpr UINT kMeterGetHoldColour = WM_USER + 6;
// Label messages: the text (lParam: a zero-terminated string) and the alignment (wParam:
// 0 left, 6 centred, anything else right); both repaint.
inline constexpr UINT kLabelSetText = WM_USER + 1;
inline constexpr UINT kLabelSetAlignment = WM_USER + 2;
inline constexpr int kAlignLeft = 0;
inline constexpr int kAlignCentre = 6;
// The bitmap button's disabled look (wParam 0 or 1).
inline constexpr UINT kButtonSetDisabledLook = WM_USER + 1;

// Registers the four classes once per process; false when a class cannot be registered.
bool RegisterChannelStripClasses();

// A vertical fader over [minimum, maximum], maximum at the top. It posts WM_VSCROLL
// (SB_THUMBPOSITION, the position in the high word, the fader) to its owner after every
// change by the user; SBM_SETPOS sets and clamps the position without posting;
// SBM_GETPOS answers it. Created hidden.
HWND CreateFader(HWND owner, int x, int y, int minimum, int maximum, int id, LPCWSTR back, LPCWSTR knob,
                 LPCWSTR focusedKnob);
// A level bar (0..126) with the held peak drawn over it as a one-pixel line.
HWND CreateMeter(HWND owner, int x, int y, int id, LPCWSTR back, LPCWSTR fore);
// A one-line label in Arial, vertically centred, transparent over its background colour.
HWND CreateLabel(HWND owner, int x, int y, int width, int height, int id, COLORREF text, COLORREF back,
                 LPCWSTR initial, int alignment);
std::u16string LabelText(HWND label);
// A bitmap button that shows `selected` while checked (BM_SETCHECK/BM_GETCHECK), and
// `disabled` when given the disabled look. A click sends WM_COMMAND (id, BN_CLICKED, the
// button) to its owner; the button never changes its own state. Sized by `normal`.
HWND CreateBitmapButton(HWND owner, int x, int y, int id, LPCWSTR normal, LPCWSTR selected,
                        LPCWSTR disabled = nullptr);

} // namespace kalix::panel
