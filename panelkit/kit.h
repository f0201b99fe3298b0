// The panel's control kit: sixteen bitmap-drawn window classes, the bitmap cache they
// share and two shared fonts. Every call here runs on the thread that owns the panel's
// windows (the kit keeps process state and takes no lock).
//
// Each control keeps its state in a block allocated at WM_CREATE and reached through
// GWLP_USERDATA; it paints itself from cached bitmaps and reports to its parent with
// posted messages. Controls are created hidden and shown by their creation function
// (SW_SHOWNORMAL); a control sized by a bitmap takes the bitmap's size.
#pragma once

#include "platform/gui/gui_user.h"

#include <cstddef>

namespace kalix::panelkit {

inline constexpr const char16_t* kToggleClass = u"Arv_TogleClass";
inline constexpr const char16_t* kSmallTextClass = u"Arv_SmallTextClass";
inline constexpr const char16_t* kLweaveAdvanceClass = u"Arv_LweaveAdvanceClass";
inline constexpr const char16_t* kOutputRoutingClass = u"Arv_OutputRoutingClass";
inline constexpr const char16_t* kLweaveClass = u"Arv_LweaveClass";
inline constexpr const char16_t* kSliderClass = u"Arv_VSClass";
inline constexpr const char16_t* kDoubleSliderClass = u"Arv_DBLVSClass";
inline constexpr const char16_t* kRotaryClass = u"Arv_RoundVSClass";
inline constexpr const char16_t* kKnobClass = u"Arv_KnobClass";
inline constexpr const char16_t* kDigitClass = u"Arv_DigitExClass";
inline constexpr const char16_t* kPeakClass = u"Arv_PeakClass";
inline constexpr const char16_t* kPeakMonoClass = u"Arv_PeakMonoClass";
inline constexpr const char16_t* kState3Class = u"Arv_State3Class";
inline constexpr const char16_t* kState4Class = u"Arv_State4Class";
inline constexpr const char16_t* kTextButtonClass = u"Arv_TextBtnClass";
inline constexpr const char16_t* kTextBitmapButtonClass = u"Arv_TextBtnBmpClass";
inline constexpr std::size_t kClassCount = 16;

// The meters' and the double slider's value message (wParam: the value).
inline constexpr UINT kSetValueMessage = WM_USER + 1;

inline constexpr std::size_t kCacheEntries = 256;
// Cache names are shorter than this (the terminating zero fills the last place).
inline constexpr std::size_t kCacheNameLimit = 32;

// Remembers the instance, registers the sixteen classes (CS_GLOBALCLASS, CS_HREDRAW,
// CS_VREDRAW, 4 extra bytes, COLOR_WINDOW + 1, the arrow cursor; CS_DBLCLKS for the four
// value controls), clears the cache and creates the two Arial fonts (height 14, weight
// 400). FALSE when a class cannot be registered (those registered are taken back).
BOOL Register(HINSTANCE instance);
// Unregisters the classes, deletes every cached bitmap and both fonts.
void Unregister();

// The kit's fonts: 0 and 1 (null before Register and for any other index).
HFONT KitFont(int which);

// The cached bitmap of `name`, loading the bitmap resource the first time. A missing
// resource shows a "NotFound" box naming it once; its empty result is cached, so later
// calls return null silently. Null also when the name has kCacheNameLimit characters
// or more (ERROR_INVALID_PARAMETER, nothing loaded) or the cache is full
// (ERROR_NOT_ENOUGH_MEMORY, nothing loaded). The cache owns the bitmap.
HBITMAP GetBitmap(HINSTANCE instance, LPCWSTR name);
// The same for a .bmp file, keyed by its path (LoadImageW with LR_LOADFROMFILE).
HBITMAP LoadBitmapFile(HINSTANCE instance, LPCWSTR path);
// Copies the rectangle of the parent's client area into a new bitmap the caller owns.
HBITMAP CaptureBackground(HWND parent, int x, int y, int width, int height);

// Width and height of a bitmap; {0, 0} for null.
SIZE BitmapSize(HBITMAP bitmap);

} // namespace kalix::panelkit
