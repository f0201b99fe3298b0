// Device contexts on windows, shared by GetDC/GetWindowDC and BeginPaint.
#pragma once

#include "platform/gui/gdi_state.h"

namespace kalix::gui {

// A DC on the window's client area (or whole window), further clipped to
// `updateInClient` when given. Null with ERROR_INVALID_WINDOW_HANDLE.
HDC MakeWindowDc(HWND window, bool whole, const RECT* updateInClient, bool painting);
// Frees a window DC and tells the back end its pixels changed.
bool ReleaseWindowDc(HDC dc);

} // namespace kalix::gui
