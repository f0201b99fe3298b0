// What the two LinkWEAVE windows share: their frame, menu and placement, the close box
// that hides them, and the notification to their owner.
#pragma once

#include "panelkit/kit.h"

namespace kalix::panelkit::detail {

inline constexpr DWORD kToolWindowStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
inline constexpr POINT kToolWindowPlace{5, 38};

// A hidden popup owned by `owner` with a menu bar of one item, its client area the
// size of `background` (`fallback` when that bitmap is missing); `block` is the
// creation parameter.
HWND CreateToolWindow(HINSTANCE instance, HWND owner, LPCWSTR className, LPCWSTR title, HBITMAP background,
                      SIZE fallback, WORD menuId, void* block);
// WM_SYSCOMMAND SC_CLOSE and WM_CLOSE hide the window; true when the message was one of them.
bool HideOnClose(HWND window, UINT message, WPARAM wParam);
// Posts WM_COMMAND (commandId, the window) to the owner, if there is one.
void NotifyOwner(HWND window, HWND owner, WORD commandId);

} // namespace kalix::panelkit::detail
