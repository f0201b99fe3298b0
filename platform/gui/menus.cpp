// Menus: bars and popups with items, separators, check marks, default items and
// owner-drawn items, and their tracking (answered from the modal script headless).
#include "platform/gui/backend.h"
#include "platform/gui/menu_table.h"
#include "platform/gui/metrics.h"
#include "platform/gui/modal_script.h"
#include "platform/gui/non_client.h"
#include "platform/gui/window_state.h"

#include <unordered_map>

namespace kalix::gui {
namespace {

// Every menu, keyed by its handle value. The mutex is recursive because calls nest under it:
// GetMenuState calls GetMenuItemCount, and GetSystemMenu calls NewMenu and AppendMenuW while
// holding it.
struct MenuTable {
    std::recursive_mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Menu>> menus;
    // Maps a window handle value to its system menu's handle; that menu also lives in the menus
    // map.
    std::unordered_map<uintptr_t, uintptr_t> systemMenus; // window -> menu
    // Handles come from this counter, which only grows by 4, so a destroyed menu's handle is never
    // handed out again.
    uintptr_t next = 0x400000;
};

MenuTable& Menus() {
    static MenuTable* table = new MenuTable; // lives until the process ends
    return *table;
}

// The caller must hold the table mutex. The returned shared_ptr keeps the menu readable even after
// it is erased from the map.
std::shared_ptr<Menu> FindLocked(HMENU menu) {
    const auto found = Menus().menus.find(reinterpret_cast<uintptr_t>(menu));
    return found == Menus().menus.end() ? nullptr : found->second;
}

HMENU NewMenu() {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const uintptr_t handle = table.next;
    table.next += 4;
    table.menus.emplace(handle, std::make_shared<Menu>());
    return reinterpret_cast<HMENU>(handle);
}

// With the table locked: the menu and index of an item by command (searching
// submenus) or by position.
bool LocateLocked(HMENU handle, UINT item, UINT flags, std::shared_ptr<Menu>* menu, size_t* index) {
    const std::shared_ptr<Menu> found = FindLocked(handle);
    if (found == nullptr) {
        return false;
    }
    // By position only the given menu is checked and submenus are not searched: position 2 of a
    // two-item menu fails.
    if ((flags & MF_BYPOSITION) != 0) {
        if (item >= found->items.size()) {
            return false;
        }
        *menu = found;
        *index = item;
        return true;
    }
    // By command, the menu's own command items are searched first, then each submenu depth-first
    // in order. Separators and popup items never match, so a popup item cannot be found by
    // command. On success the owning menu may be a submenu.
    for (size_t i = 0; i < found->items.size(); ++i) {
        const MenuItem& candidate = found->items[i];
        if ((candidate.flags & MF_POPUP) == 0 && (candidate.flags & MF_SEPARATOR) == 0 &&
            candidate.id == item) {
            *menu = found;
            *index = i;
            return true;
        }
    }
    for (const MenuItem& candidate : found->items) {
        if ((candidate.flags & MF_POPUP) != 0 &&
            LocateLocked(reinterpret_cast<HMENU>(candidate.id), item, flags, menu, index)) {
            return true;
        }
    }
    return false;
}

bool MakeItem(UINT flags, UINT_PTR item, LPCWSTR text, MenuItem* out) {
    MenuItem made;
    // Position, default and highlight bits are not kept on the item; the default lives in
    // Menu::defaultPosition.
    made.flags = flags & ~(MF_BYPOSITION | MF_DEFAULT | MF_HILITE);
    made.id = item;
    // A popup item must name a menu that already exists in the table.
    if ((flags & MF_POPUP) != 0 && FindLocked(reinterpret_cast<HMENU>(item)) == nullptr) {
        return false;
    }
    if ((flags & MF_OWNERDRAW) != 0) {
        // For owner-drawn items the text argument is kept as opaque item data and never read as a
        // string; separators and null text leave the text empty.
        made.itemData = reinterpret_cast<ULONG_PTR>(text);
    } else if ((flags & MF_SEPARATOR) == 0 && text != nullptr) {
        made.text = std::u16string(text);
    }
    *out = std::move(made);
    return true;
}

// The menu is erased before its submenus are visited, so a submenu reached twice, whether shared
// or looped, is already gone the second time and the recursion stops.
void DestroyLocked(HMENU handle) {
    const std::shared_ptr<Menu> menu = FindLocked(handle);
    if (menu == nullptr) {
        return;
    }
    Menus().menus.erase(reinterpret_cast<uintptr_t>(handle));
    for (const MenuItem& item : menu->items) {
        if ((item.flags & MF_POPUP) != 0) {
            DestroyLocked(reinterpret_cast<HMENU>(item.id));
        }
    }
}

// Separators show as "-" in the modal record; every other item shows its text, which is empty for
// owner-drawn items.
std::u16string Describe(const MenuItem& item) {
    if ((item.flags & MF_SEPARATOR) != 0) {
        return u"-";
    }
    return item.text;
}

// Asks the script which command of `menu` the user chooses; records the menu.
UINT_PTR ChooseFrom(HMENU menu, UINT flags) {
    // The record lists the items and their states even when the script gives no answer.
    int defaultPosition = -1;
    const std::vector<MenuItem> items = MenuItems(menu, &defaultPosition);
    ModalRecord record;
    record.kind = ModalKind::PopupMenu;
    record.style = flags;
    for (size_t i = 0; i < items.size(); ++i) {
        record.items.push_back(Describe(items[i]));
        // Each state combines the item's check, gray and disabled bits, plus MF_DEFAULT at the
        // default position.
        record.itemStates.push_back((items[i].flags & (MF_CHECKED | MF_GRAYED | MF_DISABLED)) |
                                    (static_cast<int>(i) == defaultPosition ? MF_DEFAULT : 0));
    }
    UINT_PTR chosen = 0;
    // When no answer is queued, chosen stays 0, which means the menu was cancelled.
    if (const std::optional<ModalAnswer> answer = TakeModalAnswer(ModalKind::PopupMenu); answer.has_value()) {
        // Looked up by command, so an answer may name an item in a submenu; ids of popup items or
        // unknown ids give KX_MENU_ERROR and are refused.
        const UINT state = GetMenuState(menu, static_cast<UINT>(answer->result), MF_BYCOMMAND);
        // Only an enabled command item of this menu (or its submenus) can be chosen.
        if (answer->result != 0 && state != KX_MENU_ERROR && (state & (MF_GRAYED | MF_DISABLED)) == 0) {
            chosen = static_cast<UINT_PTR>(answer->result);
        }
    }
    // The record keeps the validated command, not the script's raw answer.
    record.result = static_cast<INT_PTR>(chosen);
    RecordModal(std::move(record));
    return chosen;
}

} // namespace

// Returns a copy, so callers iterate without holding the lock; *defaultPosition is left unchanged
// when the handle is unknown.
std::vector<MenuItem> MenuItems(HMENU handle, int* defaultPosition) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const std::shared_ptr<Menu> menu = FindLocked(handle);
    if (menu == nullptr) {
        return {};
    }
    if (defaultPosition != nullptr) {
        *defaultPosition = menu->defaultPosition;
    }
    return menu->items;
}

bool IsMenu(HMENU handle) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    return FindLocked(handle) != nullptr;
}

std::vector<BarItem> LayOutMenuBar(HWND window) {
    std::vector<BarItem> laid;
    const HMENU bar = GetMenu(window);
    if (bar == nullptr) {
        return laid;
    }
    Insets insets;
    LONG width = 0;
    {
        const auto found = win32::FindLocalWindow(window);
        if (found == nullptr) {
            return laid;
        }
        // The window lock is held only while the frame is read and is released before
        // WM_MEASUREITEM is sent, so the owner's handler runs without it.
        auto lock = win32::WindowLock();
        insets = InsetsLocked(*found);
        width = found->width;
    }
    // The bar is the kMenuHeight band just above the client area's top inset, starting at the left
    // inset.
    const LONG top = insets.top - kMenuHeight;
    LONG x = insets.left;
    // Text is measured in a memory DC with the system's non-client menu font; the old object is
    // selected back and the font and DC are freed after the layout.
    HDC measure = CreateCompatibleDC(nullptr);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0);
    HFONT font = CreateFontIndirectW(&metrics.lfMenuFont);
    HGDIOBJ previous = SelectObject(measure, reinterpret_cast<HGDIOBJ>(font));
    // A copy of the items, so the table is not locked while the owner handles WM_MEASUREITEM.
    const std::vector<MenuItem> items = MenuItems(bar);
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        // Widths are 8 for a separator, the measured width plus 8 for owner-drawn items, and the
        // text extent plus 16 otherwise. Text measuring 30 at x 4 gives a rect from 4 to 50, and
        // the next item starts at 50.
        LONG itemWidth = 8;
        if ((item.flags & MF_OWNERDRAW) != 0) {
            // Fields in order: ODT_MENU, control id 0, the command id as item id, width and height
            // 0 for the owner to fill, and the item data.
            MEASUREITEMSTRUCT measureItem{ODT_MENU, 0, static_cast<UINT>(item.id), 0, 0, item.itemData};
            SendMessageW(window, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measureItem));
            itemWidth = static_cast<LONG>(measureItem.itemWidth) + 8;
        } else if ((item.flags & MF_SEPARATOR) == 0) {
            RECT box{0, 0, 0, 0};
            DrawTextW(measure, item.text.c_str(), static_cast<int>(item.text.size()), &box,
                      DT_CALCRECT | DT_SINGLELINE);
            itemWidth = box.right + 16;
        }
        // The right edge is clamped to the frame's inner right edge while x keeps advancing, so
        // items beyond that edge get a rect with right at or before left, which PtInRect never
        // hits.
        laid.push_back(BarItem{static_cast<int>(i),
                               RECT{x, top, std::min(x + itemWidth, width - insets.right), top + kMenuHeight},
                               item});
        x += itemWidth;
    }
    SelectObject(measure, previous);
    DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    DeleteDC(measure);
    return laid;
}

// Converts the screen point to the window coordinates LayOutMenuBar uses; the first item
// containing it decides, and a point on no item does nothing.
void TrackMenuBar(HWND window, POINT screen) {
    RECT place{};
    GetWindowRect(window, &place);
    const POINT at{screen.x - place.left, screen.y - place.top};
    for (const BarItem& bar : LayOutMenuBar(window)) {
        if (!PtInRect(&bar.rect, at)) {
            continue;
        }
        // A grayed, disabled or separator item under the point ends tracking without any message.
        if ((bar.item.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)) != 0) {
            return;
        }
        // The owner gets WM_INITMENU for the whole bar before a popup opens or a command is
        // posted.
        SendMessageW(window, WM_INITMENU, reinterpret_cast<WPARAM>(GetMenu(window)), 0);
        if ((bar.item.flags & MF_POPUP) != 0) {
            // The popup opens at the item's bottom-left in screen coordinates: a window at
            // (200,100) and an item with left 4 and bottom 40 give (204,140). TrackPopupMenu posts
            // the chosen WM_COMMAND itself.
            TrackPopupMenu(reinterpret_cast<HMENU>(bar.item.id), TPM_LEFTBUTTON, place.left + bar.rect.left,
                           place.top + bar.rect.bottom, 0, window, nullptr);
        } else {
            // A plain bar item posts its command at once, with notification code 0 in the high
            // word.
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(static_cast<int>(bar.item.id), 0), 0);
        }
        return;
    }
}

} // namespace kalix::gui

using namespace kalix::gui;

// Bars and popups are made the same way; nothing in the table tells them apart.
HMENU CreateMenu() {
    return NewMenu();
}

HMENU CreatePopupMenu() {
    return NewMenu();
}

BOOL DestroyMenu(HMENU menu) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    if (FindLocked(menu) == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // Destroys the whole submenu tree along with the menu.
    DestroyLocked(menu);
    return TRUE;
}

BOOL InsertMenuW(HMENU handle, UINT position, UINT flags, UINT_PTR item, LPCWSTR text) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    MenuItem made;
    std::shared_ptr<Menu> menu = FindLocked(handle);
    // A popup item naming an unknown submenu also fails with ERROR_INVALID_MENU_HANDLE.
    if (menu == nullptr || !MakeItem(flags, item, text, &made)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    size_t index = menu->items.size();
    // 0xFFFFFFFF means append. Otherwise the position is looked up as the flags say; by command it
    // may land in a submenu, and the new item goes before the found one there. A position that
    // cannot be found appends to the given menu.
    if (position != 0xFFFFFFFF) {
        std::shared_ptr<Menu> owner;
        if (LocateLocked(handle, position, flags, &owner, &index)) {
            menu = owner;
        } else {
            index = menu->items.size();
        }
    }
    menu->items.insert(menu->items.begin() + static_cast<ptrdiff_t>(index), std::move(made));
    // Inserting at or before the default shifts it: default 2, insert at 1, default becomes 3; a
    // default of -1 stays -1.
    if (menu->defaultPosition >= static_cast<int>(index)) {
        ++menu->defaultPosition;
    }
    return TRUE;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR item, LPCWSTR text) {
    // Always appends to the given menu itself, since position 0xFFFFFFFF skips the lookup.
    return InsertMenuW(menu, 0xFFFFFFFF, flags & ~MF_BYPOSITION, item, text);
}

BOOL ModifyMenuW(HMENU handle, UINT position, UINT flags, UINT_PTR item, LPCWSTR text) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    std::shared_ptr<Menu> menu;
    size_t index = 0;
    MenuItem made;
    // A failed lookup and an invalid new item both report ERROR_MENU_ITEM_NOT_FOUND.
    if (!LocateLocked(handle, position, flags, &menu, &index) || !MakeItem(flags, item, text, &made)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    MenuItem& target = menu->items[index];
    // A popup item keeps its submenu when only its look changes.
    if ((target.flags & MF_POPUP) != 0 && (flags & MF_POPUP) == 0 && (flags & MF_BYPOSITION) != 0) {
        made.flags |= MF_POPUP;
        made.id = target.id;
    }
    target = std::move(made);
    return TRUE;
}

namespace {
BOOL Remove(HMENU handle, UINT position, UINT flags, bool destroySubmenu) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    std::shared_ptr<Menu> menu;
    size_t index = 0;
    if (!LocateLocked(handle, position, flags, &menu, &index)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Copied before the erase, which invalidates references into the vector.
    const MenuItem removed = menu->items[index];
    menu->items.erase(menu->items.begin() + static_cast<ptrdiff_t>(index));
    // Removing the default clears it; removing an item before it shifts it down: default 3, remove
    // position 1, default becomes 2.
    if (menu->defaultPosition == static_cast<int>(index)) {
        menu->defaultPosition = -1;
    } else if (menu->defaultPosition > static_cast<int>(index)) {
        --menu->defaultPosition;
    }
    // DeleteMenu frees the submenu tree; RemoveMenu leaves the submenu in the table, still valid
    // for the caller to reuse or destroy.
    if (destroySubmenu && (removed.flags & MF_POPUP) != 0) {
        DestroyLocked(reinterpret_cast<HMENU>(removed.id));
    }
    return TRUE;
}
} // namespace

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
    return Remove(menu, position, flags, false);
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
    return Remove(menu, position, flags, true);
}

DWORD CheckMenuItem(HMENU handle, UINT item, UINT check) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    std::shared_ptr<Menu> menu;
    size_t index = 0;
    // The check argument also carries MF_BYPOSITION, which selects how the item is looked up.
    if (!LocateLocked(handle, item, check, &menu, &index)) {
        return KX_MENU_ERROR;
    }
    UINT& flags = menu->items[index].flags;
    const DWORD previous = flags & MF_CHECKED;
    // Only the MF_CHECKED bit of the argument is stored, so MF_UNCHECKED, which has no bits,
    // clears it; the previous checked bit is returned.
    flags = (flags & ~MF_CHECKED) | (check & MF_CHECKED);
    return previous;
}

BOOL EnableMenuItem(HMENU handle, UINT item, UINT enable) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    std::shared_ptr<Menu> menu;
    size_t index = 0;
    if (!LocateLocked(handle, item, enable, &menu, &index)) {
        return static_cast<BOOL>(KX_MENU_ERROR);
    }
    UINT& flags = menu->items[index].flags;
    const BOOL previous = static_cast<BOOL>(flags & (MF_GRAYED | MF_DISABLED));
    // MF_ENABLED has no bits, so it clears both the grayed and disabled bits; the previous pair is
    // returned.
    flags = (flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return previous;
}

UINT GetMenuState(HMENU handle, UINT item, UINT flags) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    std::shared_ptr<Menu> menu;
    size_t index = 0;
    if (!LocateLocked(handle, item, flags, &menu, &index)) {
        return KX_MENU_ERROR;
    }
    const MenuItem& found = menu->items[index];
    // MF_POPUP can appear here only for items looked up by position, since lookup by command skips
    // popup items.
    UINT state =
        found.flags & (MF_CHECKED | MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_OWNERDRAW | MF_POPUP);
    if (static_cast<int>(index) == menu->defaultPosition) {
        state |= MF_DEFAULT;
    }
    if ((found.flags & MF_POPUP) != 0) {
        // A popup item reports its submenu's item count in the high byte.
        state |= static_cast<UINT>(GetMenuItemCount(reinterpret_cast<HMENU>(found.id))) << 8;
    }
    return state;
}

int GetMenuItemCount(HMENU handle) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const std::shared_ptr<Menu> menu = FindLocked(handle);
    // An unknown handle gives -1 rather than 0.
    return menu == nullptr ? -1 : static_cast<int>(menu->items.size());
}

UINT GetMenuItemID(HMENU handle, int position) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const std::shared_ptr<Menu> menu = FindLocked(handle);
    if (menu == nullptr || position < 0 || static_cast<size_t>(position) >= menu->items.size()) {
        return KX_MENU_ERROR;
    }
    const MenuItem& item = menu->items[static_cast<size_t>(position)];
    // Popup items have no command id and report KX_MENU_ERROR, like positions out of range.
    return (item.flags & MF_POPUP) != 0 ? KX_MENU_ERROR : static_cast<UINT>(item.id);
}

HMENU GetSubMenu(HMENU handle, int position) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const std::shared_ptr<Menu> menu = FindLocked(handle);
    if (menu == nullptr || position < 0 || static_cast<size_t>(position) >= menu->items.size()) {
        return nullptr;
    }
    const MenuItem& item = menu->items[static_cast<size_t>(position)];
    return (item.flags & MF_POPUP) != 0 ? reinterpret_cast<HMENU>(item.id) : nullptr;
}

int GetMenuStringW(HMENU handle, UINT item, LPWSTR text, int maxCount, UINT flags) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    std::shared_ptr<Menu> menu;
    size_t index = 0;
    if (!LocateLocked(handle, item, flags, &menu, &index)) {
        return 0;
    }
    const std::u16string& value = menu->items[index].text;
    // A null buffer or a non-positive size returns the full length without writing anything.
    if (text == nullptr || maxCount <= 0) {
        return static_cast<int>(value.size());
    }
    // Truncates to leave room for the terminator: "Open File" with maxCount 4 writes "Ope" and
    // returns 3. Separators and owner-drawn items have empty text and return 0.
    const size_t count = std::min(value.size(), static_cast<size_t>(maxCount - 1));
    std::copy_n(value.begin(), count, text);
    text[count] = u'\0';
    return static_cast<int>(count);
}

HMENU GetMenu(HWND handle) {
    const auto window = kalix::win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return nullptr;
    }
    auto lock = kalix::win32::WindowLock();
    // menuOrId holds a menu only when the window has a menu bar; otherwise it is not a menu and
    // null is returned.
    return HasMenuBarLocked(*window) ? window->menuOrId : nullptr;
}

BOOL SetMenu(HWND handle, HMENU menu) {
    const auto window = kalix::win32::FindLocalWindow(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (menu != nullptr && !IsMenu(menu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    {
        auto lock = kalix::win32::WindowLock();
        // Child windows cannot take a menu; for them the slot holds something else.
        if ((window->style & WS_CHILD) != 0) {
            SetLastError(ERROR_CHILD_WINDOW_MENU);
            return FALSE;
        }
        window->menuOrId = menu;
    }
    // The bar's presence changes the frame insets, so the window gets WM_SIZE with its current
    // client size and a repaint before the frame is redrawn; the result is DrawMenuBar's.
    RECT client{};
    GetClientRect(handle, &client);
    SendMessageW(handle, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    InvalidateRect(handle, nullptr, TRUE);
    return DrawMenuBar(handle);
}

BOOL DrawMenuBar(HWND handle) {
    if (kalix::win32::FindLocalWindow(handle) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    DrawNonClient(handle);
    return TRUE;
}

BOOL SetMenuDefaultItem(HMENU handle, UINT item, UINT byPosition) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const std::shared_ptr<Menu> menu = FindLocked(handle);
    if (menu == nullptr) {
        return FALSE;
    }
    // 0xFFFFFFFF clears the default.
    if (item == 0xFFFFFFFF) {
        menu->defaultPosition = -1;
        return TRUE;
    }
    if (byPosition != 0) {
        if (item >= menu->items.size()) {
            return FALSE;
        }
        menu->defaultPosition = static_cast<int>(item);
        return TRUE;
    }
    // By command only the menu's own command items are searched, not its submenus as LocateLocked
    // does.
    for (size_t i = 0; i < menu->items.size(); ++i) {
        if ((menu->items[i].flags & (MF_POPUP | MF_SEPARATOR)) == 0 && menu->items[i].id == item) {
            menu->defaultPosition = static_cast<int>(i);
            return TRUE;
        }
    }
    return FALSE;
}

// The third argument is ignored.
UINT GetMenuDefaultItem(HMENU handle, UINT byPosition, UINT) {
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const std::shared_ptr<Menu> menu = FindLocked(handle);
    if (menu == nullptr || menu->defaultPosition < 0) {
        return KX_MENU_ERROR;
    }
    if (byPosition != 0) {
        return static_cast<UINT>(menu->defaultPosition);
    }
    // By command, the result is the id stored on the default item.
    return static_cast<UINT>(menu->items[static_cast<size_t>(menu->defaultPosition)].id);
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    if (!IsMenu(menu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    if (kalix::win32::FindLocalWindow(owner) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Unless TPM_NONOTIFY is given, the owner gets WM_INITMENUPOPUP before tracking starts.
    if ((flags & TPM_NONOTIFY) == 0) {
        SendMessageW(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    }
    // An interactive back end shows the popup on the display; otherwise the modal script answers.
    // Both give 0 when nothing is chosen.
    const UINT_PTR chosen = CurrentBackend().Interactive()
                                ? TrackPopupOnDisplay(menu, flags, POINT{x, y}, owner)
                                : ChooseFrom(menu, flags);
    // With TPM_RETURNCMD the command is returned and no WM_COMMAND is posted; 0 means nothing was
    // chosen.
    if ((flags & TPM_RETURNCMD) != 0) {
        return static_cast<BOOL>(chosen);
    }
    // Without TPM_RETURNCMD the result is TRUE even when the menu was cancelled.
    if (chosen != 0) {
        PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<int>(chosen), 0), 0);
    }
    return TRUE;
}

HMENU GetSystemMenu(HWND handle, BOOL revert) {
    if (kalix::win32::FindLocalWindow(handle) == nullptr) {
        return nullptr;
    }
    MenuTable& table = Menus();
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    const uintptr_t key = reinterpret_cast<uintptr_t>(handle);
    // Cached per window, so the same handle comes back until revert is given.
    if (auto found = table.systemMenus.find(key); found != table.systemMenus.end()) {
        if (!revert) {
            return reinterpret_cast<HMENU>(found->second);
        }
        // Revert destroys the cached menu and builds a fresh one; revert with no cached menu also
        // builds one.
        DestroyLocked(reinterpret_cast<HMENU>(found->second));
        table.systemMenus.erase(found);
    }
    // NewMenu and AppendMenuW lock the recursive mutex again while it is held here. The new menu
    // holds Restore, Move, Size, Minimize, Maximize, a separator and Close.
    const HMENU menu = NewMenu();
    AppendMenuW(menu, MF_STRING, SC_RESTORE, u"&Restore");
    AppendMenuW(menu, MF_STRING, SC_MOVE, u"&Move");
    AppendMenuW(menu, MF_STRING, SC_SIZE, u"&Size");
    AppendMenuW(menu, MF_STRING, SC_MINIMIZE, u"Mi&nimize");
    AppendMenuW(menu, MF_STRING, SC_MAXIMIZE, u"Ma&ximize");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, SC_CLOSE, u"&Close");
    table.systemMenus[key] = reinterpret_cast<uintptr_t>(menu);
    return menu;
}
