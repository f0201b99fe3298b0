// Menus as the layer keeps them, for the non-client drawing and menu tracking.
#pragma once

#include "platform/gui/gui_user.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kalix::gui {

struct MenuItem {
    UINT flags = MF_STRING; // MF_SEPARATOR, MF_POPUP, MF_CHECKED, MF_GRAYED, MF_DISABLED, MF_OWNERDRAW
    UINT_PTR id = 0;        // command id; the submenu for MF_POPUP
    std::u16string text;
    ULONG_PTR itemData = 0; // owner-drawn items: the value given in place of a text
};

struct Menu {
    std::vector<MenuItem> items;
    int defaultPosition = -1;
};

// A copy of a menu's items (empty when the handle is unknown).
std::vector<MenuItem> MenuItems(HMENU menu, int* defaultPosition = nullptr);
bool IsMenu(HMENU menu);

// One item of the bar of a window, in window coordinates.
struct BarItem {
    int position;
    RECT rect;
    MenuItem item;
};
// The bar's items laid out (measuring owner-drawn ones with WM_MEASUREITEM).
std::vector<BarItem> LayOutMenuBar(HWND window);

// A popup menu on a display (popup_menu_window.cpp): shown at `at` (screen), tracked
// until chosen or cancelled; the command chosen, 0 when none. Its window has the title
// kPopupMenuTitle; items are kPopupItemHeight high (separators kPopupSeparatorHeight,
// owner-drawn items as measured) inside a kPopupBorder frame.
UINT_PTR TrackPopupOnDisplay(HMENU menu, UINT flags, POINT at, HWND owner);
constexpr const char16_t* kPopupMenuTitle = u"Kalix popup menu";
constexpr LONG kPopupBorder = 1;
constexpr LONG kPopupItemHeight = 20;
constexpr LONG kPopupSeparatorHeight = 8;

} // namespace kalix::gui
