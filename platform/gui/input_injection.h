// Input as the system delivers it: pointer and key events turned into window
// messages, posted to the window's thread. The X11 back end feeds its events here;
// headless tests call these directly.
//
// Pointer: the capture window gets every pointer message (client coordinates, which
// may be outside its client area); otherwise the deepest visible window under the
// point, or the frame's non-client messages (WM_NCLBUTTONDOWN with HTMENU opens the
// menu bar). A second press of the same button on the same window within the
// double-click time and distance becomes WM_xBUTTONDBLCLK when the window's class has
// CS_DBLCLKS. A disabled window (or one with a disabled ancestor) gets nothing.
// Keys: to the focus window, else the active window.
#pragma once

#include "platform/gui/gui_user.h"

namespace kalix::gui {

enum class MouseButton { Left, Right, Middle };

// `timeMs` stamps the message (0: GetTickCount()); double clicks compare stamps, so
// a test gives them to stay independent of the machine's speed.
bool InjectMouseMove(POINT screen, DWORD timeMs = 0);
bool InjectMouseButton(MouseButton button, bool down, POINT screen, DWORD timeMs = 0);
// One wheel turn is WHEEL_DELTA; positive turns away from the user.
bool InjectMouseWheel(POINT screen, int delta, DWORD timeMs = 0);
// A key press (WM_KEYDOWN) or release (WM_KEYUP) of a virtual key.
bool InjectKey(UINT virtualKey, bool down, DWORD timeMs = 0);
// A typed character (WM_CHAR).
bool InjectChar(WCHAR character, DWORD timeMs = 0);

// Convenience for tests: press and release at a client point of `window`.
bool ClickClient(HWND window, POINT client, MouseButton button = MouseButton::Left, DWORD timeMs = 0);

// The layer's record of the pointer position (GetCursorPos).
void SetCursorPosition(POINT screen);

} // namespace kalix::gui
