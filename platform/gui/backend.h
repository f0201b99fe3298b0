// Where top-level windows are shown. Every window draws into its own surface
// (window_state.h); a back end shows those surfaces and feeds input back as messages.
// Headless: the surfaces are the screen and tests inject input (input_injection.h).
// X11: each top-level window is an X window.
//
// Chosen at the first need: KALIX16_GUI=headless|x11 forces one (x11 without a
// reachable display falls back to headless with a note on standard error); otherwise
// X11 when $DISPLAY names a display that answers, headless when not.
#pragma once

#include "platform/win32/win_user.h"

namespace kalix::gui {

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;
    // The top-level window's surface has new pixels, or its place, size, title or
    // visibility changed. Called on any thread, never under a lock of the layer.
    virtual void WindowChanged(HWND topLevel) = 0;
    // The window is gone.
    virtual void WindowDestroyed(HWND topLevel) = 0;
    virtual void ScreenSize(LONG* width, LONG* height) const = 0;
    // Whether modal loops run for real (X11) or are answered from the script.
    virtual bool Interactive() const = 0;
};

Backend& CurrentBackend();
// Tells the current back end (if one was chosen) that a window changed.
void NotifyWindowChanged(HWND topLevel);

} // namespace kalix::gui
