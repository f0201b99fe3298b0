// What a window shows: its surface with the frame drawn, as pixels or a PNG file. The
// headless back end's "screen"; tests and the demo save their screenshots with it.
#pragma once

#include "platform/gui/gdi.h"

#include <string>

namespace kalix::gui {

// A pixel of the window's client area (client coordinates) as the window shows it;
// CLR_INVALID outside the client area or for a hidden window.
COLORREF ClientPixel(HWND window, int x, int y);
// Writes the top-level window (frame, caption, menu bar and client) as a PNG.
bool SaveWindowPng(HWND topLevel, const std::string& path);

} // namespace kalix::gui
