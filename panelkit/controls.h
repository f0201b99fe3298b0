// The creation functions of the kit's controls. Each takes the instance, the parent,
// the control id and the position, resolves bitmap names through the cache (kit.h),
// creates the control hidden and shows it with SW_SHOWNORMAL; null when the window
// could not be created. Controls sized by a bitmap take its size.
#pragma once

#include "panelkit/kit.h"

namespace kalix::panelkit {

// ---- Arv_TogleClass: a two-state bitmap button ----
// Shows `first` in state 1 and `second` in state 0; starts in state 0; sized by
// `first`. BM_SETCHECK takes 0 or 1 (other values are ignored) and repaints;
// BM_GETCHECK answers the state. A click (down, then up) inverts the state without
// repainting and posts WM_COMMAND (id, 1, the button) to the parent, which shows the
// state it wants with BM_SETCHECK.
HWND CreateToggleButton(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR first, LPCWSTR second);

// ---- Arv_SmallTextClass: a one-line coloured label ----
// Centred at the top in the kit's first font; WM_SETTEXT replaces the text (cut at
// kSmallTextLimit characters) and repaints.
inline constexpr int kSmallTextLimit = 64;
HWND CreateSmallText(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                     COLORREF textColor, COLORREF backColor, LPCWSTR text);

// ---- Value controls (Arv_VSClass, Arv_DBLVSClass, Arv_RoundVSClass, Arv_KnobClass) ----
// The position stays within [minimum, maximum]; dragging with the left button, the
// arrow keys (Up/Right +1, Down/Left -1, Page Up/Down +-10) and the wheel (+-1 a notch)
// change it; every change repaints and posts the scroll message to the parent
// (SB_THUMBTRACK while dragging, SB_THUMBPOSITION otherwise, the position in the high
// word, the control as lParam). SBM_SETPOS (wParam) sets and clamps it without
// notifying; SBM_GETPOS answers it. A control whose bitmaps are missing (background
// not taller than the knob) or whose range is empty ignores the mouse.
struct SliderSetup {
    LPCWSTR background = nullptr; // names the control's size
    LPCWSTR knob = nullptr;
    LPCWSTR focusedKnob = nullptr; // drawn while the control has the focus
    int minimum = 0;
    int maximum = 100;
    int position = 0;
};
// Vertical slider: maximum at the top. WM_VSCROLL.
HWND CreateSlider(HINSTANCE instance, HWND parent, int id, int x, int y, const SliderSetup& setup);
// Two knobs side by side (a stereo pair) on one background: the left half of the
// control moves the first, the right half the second, keys and wheel move both.
// SBM_SETPOS/SBM_GETPOS address the first; kSetValueMessage (wParam) sets the second
// and answers its previous position. WM_VSCROLL: SB_THUMBTRACK/SB_THUMBPOSITION for the
// first knob, SB_LINEUP/SB_LINEDOWN (track/end) for the second.
HWND CreateDoubleSlider(HINSTANCE instance, HWND parent, int id, int x, int y, const SliderSetup& setup);

struct RotarySetup {
    LPCWSTR background = nullptr; // null: captured from the parent
    int size = 48;                // width and height without a background bitmap
    COLORREF scaleColor = RGB(120, 124, 130);
    COLORREF pointerColor = RGB(240, 170, 40);
    int position = 0;
};
// Rotary control over 270 degrees starting at 225 degrees (clockwise), range 0-359.
// Dragging up turns it up. BM_SETCHECK 0/1 lights its pointer; a double click is
// posted to the parent as WM_LBUTTONDBLCLK (id, the control). WM_VSCROLL.
HWND CreateRotary(HINSTANCE instance, HWND parent, int id, int x, int y, const RotarySetup& setup);

struct KnobSetup {
    LPCWSTR background = nullptr; // names the control's size
    LPCWSTR knob = nullptr;       // drawn centred
    LPCWSTR focusedKnob = nullptr;
    int minimum = 0;
    int maximum = 100;
    int position = 0;
};
// Rotary knob turning -2.3 to +2.3 radians from straight up. WM_HSCROLL; a double
// click as for the rotary control.
HWND CreateKnob(HINSTANCE instance, HWND parent, int id, int x, int y, const KnobSetup& setup);

// ---- Arv_DigitExClass: a numeric readout ----
// Bold Arial of the window's height (or the font given with WM_SETFONT); SBM_SETPOS
// sets the number shown.
struct DigitSetup {
    int width = 40;
    int height = 18;
    COLORREF textColor = RGB(255, 176, 48);
    COLORREF backColor = RGB(12, 12, 14);
    int value = 0;
};
HWND CreateDigitReadout(HINSTANCE instance, HWND parent, int id, int x, int y, const DigitSetup& setup);

// ---- Meters (kSetValueMessage sets the value, clamped; it answers the previous one) ----
// Arv_PeakClass: the fore bitmap over the back one, lit from the bottom (or from the
// left when wider than tall) in proportion to the value 0-100.
HWND CreatePeakMeter(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR back, LPCWSTR fore);
// Arv_PeakMonoClass: a segmented bar, range 0-96 (green, then amber, then red).
HWND CreatePeakMonoMeter(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height);

// ---- Picture buttons ----
// Arv_State3Class: three pictures; a left button down advances the state (0, 1, 2, 0,
// ...), repaints and posts WM_COMMAND (id, 0, the button). BM_SETCHECK takes 0-2.
HWND CreateState3Button(HINSTANCE instance, HWND parent, int id, int x, int y, const LPCWSTR (&pictures)[3]);
// Arv_State4Class: four pictures, starting in `initial` (0-3, else 0); ignores the
// mouse. BM_SETCHECK takes 0-3.
HWND CreateState4Indicator(HINSTANCE instance, HWND parent, int id, int x, int y,
                           const LPCWSTR (&pictures)[4], int initial);

// ---- Text buttons ----
// A click inverts the state, repaints and posts WM_COMMAND (id, 1, the button).
// WM_SETTEXT replaces the text of the state shown; texts are cut at kButtonTextLimit.
inline constexpr int kButtonTextLimit = 64;
struct TextButtonSetup {
    int width = 60;
    int height = 20;
    COLORREF normalText = RGB(170, 174, 180);
    COLORREF normalBack = RGB(34, 36, 40);
    COLORREF activeText = RGB(20, 20, 20);
    COLORREF activeBack = RGB(240, 170, 40);
    LPCWSTR normalLabel = u"";
    LPCWSTR activeLabel = u"";
};
// Arv_TextBtnClass: text on its own colours.
HWND CreateTextButton(HINSTANCE instance, HWND parent, int id, int x, int y, const TextButtonSetup& setup);
// Arv_TextBtnBmpClass: text over the piece of the parent it covers (captured at
// creation); the back colours are not used.
HWND CreateTextBitmapButton(HINSTANCE instance, HWND parent, int id, int x, int y,
                            const TextButtonSetup& setup);

} // namespace kalix::panelkit
