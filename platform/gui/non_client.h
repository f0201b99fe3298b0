// The frame around a top-level window's client area: hit testing, drawing the
// caption and the menu bar into the window's surface, and clicks on the menu bar.
#pragma once

#include "platform/gui/gui_user.h"

namespace kalix::gui {

// HTCLIENT, HTCAPTION, HTMENU, HTBORDER, HTSYSMENU or HTNOWHERE for a screen point.
LRESULT HitTest(HWND window, POINT screen);
// Draws the frame, the caption with the title and the menu bar (owner-drawn items
// through WM_MEASUREITEM / WM_DRAWITEM). Windows without a frame are left alone.
void DrawNonClient(HWND topLevel);
// Opens the menu bar item under the screen point (menus.cpp).
void TrackMenuBar(HWND window, POINT screen);

} // namespace kalix::gui
