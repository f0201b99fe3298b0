// A popup menu on a display: a topmost window of ours at the given point, drawn like
// the menu bar, tracked by a loop of its own until an item is chosen or the menu is
// cancelled (a press outside it, Escape, or losing the capture). The loop takes every
// key message of the thread for itself, as a menu being tracked does.
#include "platform/gui/backend.h"
#include "platform/gui/menu_table.h"
#include "platform/gui/metrics.h"
#include "platform/gui/window_state.h"

#include <algorithm>
#include <mutex>

namespace kalix::gui {
namespace {

// Window class name, registered once per process in TrackPopupOnDisplay and used for every popup
// window it creates.
constexpr const char16_t* kPopupClass = u"KxPopupMenu";
// Offset of the single LONG_PTR of window extra bytes (cbWndExtra), where the window keeps a
// pointer to its PopupRun.
constexpr int kStateSlot = 0;
constexpr LONG kGutter = 20; // check marks on the left, submenu arrows on the right

// State for one tracked popup: TrackPopupOnDisplay fills it on its stack, the window procedure
// reads it to paint, and the loop's key and pointer handlers change it until done is set.
struct PopupRun {
    HWND owner = nullptr;
    HMENU menu = nullptr;
    UINT flags = 0;
    // Index of the menu's default item, drawn in bold, or -1 when the menu has none.
    int defaultPosition = -1;
    std::vector<MenuItem> items;
    std::vector<RECT> boxes; // client coordinates
    // Row under the highlight, or -1; only Hover writes it, and Hover stores -1 rather than an
    // item that Choosable rejects.
    int hover = -1;
    bool done = false;
    // The chosen item's id, left at 0 when the menu is cancelled.
    UINT_PTR chosen = 0;
};

// Separators, greyed or disabled items and submenu entries can never be highlighted or chosen; a
// submenu entry is drawn with an arrow but does not open.
bool Choosable(const MenuItem& item) {
    return (item.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP)) == 0;
}

// Builds a new font from the system's menu font on each call; the caller selects it and must
// delete it afterwards.
HFONT MenuFont(bool bold) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0);
    if (bold) {
        metrics.lfMenuFont.lfWeight = FW_BOLD;
    }
    return CreateFontIndirectW(&metrics.lfMenuFont);
}

// Lays the items out top to bottom; returns the client size.
SIZE LayOut(PopupRun& run) {
    // Measures text on a memory DC, fills run.boxes in the same order as run.items, and finds the
    // width from the widest item.
    HDC measure = CreateCompatibleDC(nullptr);
    HFONT font = MenuFont(true); // the widest face, so a default item fits too
    HGDIOBJ previous = SelectObject(measure, reinterpret_cast<HGDIOBJ>(font));
    LONG width = 60;
    LONG y = kPopupBorder;
    for (const MenuItem& item : run.items) {
        LONG height = kPopupItemHeight;
        LONG itemWidth = 0;
        if ((item.flags & MF_SEPARATOR) != 0) {
            height = kPopupSeparatorHeight;
        } else if ((item.flags & MF_OWNERDRAW) != 0) {
            // Owner-drawn items ask the owner window for their size through WM_MEASUREITEM,
            // passing the item's id and itemData.
            MEASUREITEMSTRUCT measureItem{ODT_MENU, 0, static_cast<UINT>(item.id), 0, 0, item.itemData};
            SendMessageW(run.owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measureItem));
            itemWidth = static_cast<LONG>(measureItem.itemWidth);
            // Clamped to at least 1 pixel, so an owner that answers 0 still gets a row of its own.
            height = std::max<LONG>(1, static_cast<LONG>(measureItem.itemHeight));
        } else {
            RECT box{0, 0, 0, 0};
            DrawTextW(measure, item.text.c_str(), static_cast<int>(item.text.size()), &box,
                      DT_CALCRECT | DT_SINGLELINE);
            // Room for the gutter on both sides: text 100 pixels wide gives itemWidth 140, and the
            // menu is then at least 140 plus twice kPopupBorder wide.
            itemWidth = box.right + 2 * kGutter;
        }
        width = std::max(width, itemWidth + 2 * kPopupBorder);
        run.boxes.push_back(RECT{kPopupBorder, y, 0, y + height});
        y += height;
    }
    // Right edges are only set in this second pass, because the width is known only after every
    // item has been measured; every row then spans the full width inside the border.
    for (RECT& box : run.boxes) {
        box.right = width - kPopupBorder;
    }
    SelectObject(measure, previous);
    DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    DeleteDC(measure);
    // The height adds the bottom border to the running y, which already includes the top border.
    return SIZE{width, y + kPopupBorder};
}

// Draws a tick as two strokes of a 2-pixel pen inside the left gutter, vertically centred on the
// row.
void DrawCheck(HDC dc, const RECT& box, COLORREF color) {
    HPEN pen = CreatePen(PS_SOLID, 2, color);
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(pen));
    const LONG middle = (box.top + box.bottom) / 2;
    MoveToEx(dc, box.left + 5, middle, nullptr);
    LineTo(dc, box.left + 8, middle + 3);
    LineTo(dc, box.left + 14, middle - 4);
    SelectObject(dc, previous);
    DeleteObject(reinterpret_cast<HGDIOBJ>(pen));
}

void Paint(HWND window, const PopupRun& run) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    // The whole client area is filled and framed first; this is why WM_ERASEBKGND can be skipped.
    FillRect(dc, &client, GetSysColorBrush(COLOR_MENU));
    FrameRect(dc, &client, GetSysColorBrush(COLOR_WINDOWFRAME));
    SetBkMode(dc, TRANSPARENT);
    for (size_t i = 0; i < run.items.size(); ++i) {
        const MenuItem& item = run.items[i];
        RECT box = run.boxes[i];
        const bool hot = static_cast<int>(i) == run.hover;
        const bool grey = (item.flags & (MF_GRAYED | MF_DISABLED)) != 0;
        if ((item.flags & MF_SEPARATOR) != 0) {
            const LONG middle = (box.top + box.bottom) / 2;
            // A separator is a 1-pixel shadow line with a 1-pixel highlight line just below it,
            // inset 2 pixels from each side.
            RECT line{box.left + 2, middle - 1, box.right - 2, middle};
            FillRect(dc, &line, GetSysColorBrush(COLOR_BTNSHADOW));
            line = RECT{box.left + 2, middle, box.right - 2, middle + 1};
            FillRect(dc, &line, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
            continue;
        }
        if ((item.flags & MF_OWNERDRAW) != 0) {
            UINT state = grey ? ODS_GRAYED : 0u;
            state |= hot ? ODS_SELECTED : 0u;
            state |= (item.flags & MF_CHECKED) != 0 ? ODS_CHECKED : 0u;
            // Owner-drawn rows are painted by the owner through WM_DRAWITEM; for ODT_MENU the
            // hwndItem field carries the menu handle.
            DRAWITEMSTRUCT draw{ODT_MENU,
                                0,
                                static_cast<UINT>(item.id),
                                ODA_DRAWENTIRE,
                                state,
                                reinterpret_cast<HWND>(run.menu),
                                dc,
                                box,
                                item.itemData};
            SendMessageW(run.owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
            continue;
        }
        if (hot) {
            FillRect(dc, &box, GetSysColorBrush(COLOR_HIGHLIGHT));
        }
        const COLORREF ink =
            grey ? GetSysColor(COLOR_GRAYTEXT) : GetSysColor(hot ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT);
        if ((item.flags & MF_CHECKED) != 0) {
            DrawCheck(dc, box, ink);
        }
        // A new font is made for each row and deleted after it; only the row at defaultPosition
        // gets the bold face.
        HFONT font = MenuFont(static_cast<int>(i) == run.defaultPosition);
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
        SetTextColor(dc, ink);
        RECT text{box.left + kGutter, box.top, box.right - kGutter, box.bottom};
        DrawTextW(dc, item.text.c_str(), static_cast<int>(item.text.size()), &text,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        // Submenu entries get a ">" centred in the right gutter.
        if ((item.flags & MF_POPUP) != 0) {
            RECT arrow{box.right - kGutter, box.top, box.right, box.bottom};
            DrawTextW(dc, u">", 1, &arrow, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        }
        SelectObject(dc, previous);
        DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    }
    EndPaint(window, &paint);
}

LRESULT CALLBACK PopupProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null before TrackPopupOnDisplay stores the pointer and again after it clears it, so any
    // paint outside the loop falls through to DefWindowProcW.
    const auto* run = reinterpret_cast<const PopupRun*>(GetWindowLongPtrW(window, kStateSlot));
    if (message == WM_PAINT && run != nullptr) {
        Paint(window, *run);
        return 0;
    }
    if (message == WM_ERASEBKGND) {
        return 1; // the paint covers every pixel
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Returns the first row whose box holds the point (client coordinates), or -1; separators and
// disabled rows are returned too, and Hover filters them out.
int ItemAt(const PopupRun& run, POINT client) {
    for (size_t i = 0; i < run.boxes.size(); ++i) {
        if (PtInRect(&run.boxes[i], client)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Invalidates only when the highlight really changes, so repeated mouse moves over one row cause
// no repaint.
void Hover(HWND window, PopupRun& run, int index) {
    if (index >= 0 && !Choosable(run.items[static_cast<size_t>(index)])) {
        index = -1;
    }
    if (index != run.hover) {
        run.hover = index;
        InvalidateRect(window, nullptr, FALSE);
    }
}

// The next choosable item from the hover in `step` direction, wrapping around.
void Step(HWND window, PopupRun& run, int step) {
    // Starts from the current highlight and tries at most count rows, so a menu with nothing
    // choosable leaves the highlight as it is.
    const int count = static_cast<int>(run.items.size());
    int at = run.hover;
    for (int tries = 0; tries < count; ++tries) {
        // With no highlight the search starts at the first or last row; adding count keeps the
        // remainder non-negative, e.g. with 5 rows, from 0 going up gives (0 - 1 + 5) % 5 = 4, and
        // from 4 going down gives 0.
        at = at < 0 ? (step > 0 ? 0 : count - 1) : (at + step + count) % count;
        if (Choosable(run.items[static_cast<size_t>(at)])) {
            Hover(window, run, at);
            return;
        }
    }
}

// Ends the loop in TrackPopupOnDisplay; a chosen value of 0 means the menu was cancelled.
void Finish(PopupRun& run, UINT_PTR chosen) {
    run.done = true;
    run.chosen = chosen;
}

// Only key-down messages act; character and key-up messages reach here too and are dropped. Return
// with no highlight does nothing.
void Key(HWND window, PopupRun& run, const MSG& message) {
    if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN) {
        return;
    }
    switch (message.wParam) {
    case VK_ESCAPE:
        Finish(run, 0);
        break;
    case VK_UP:
        Step(window, run, -1);
        break;
    case VK_DOWN:
        Step(window, run, 1);
        break;
    case VK_RETURN:
        if (run.hover >= 0) {
            Finish(run, run.items[static_cast<size_t>(run.hover)].id);
        }
        break;
    default:
        break;
    }
}

void Pointer(HWND window, PopupRun& run, const MSG& message) {
    // The loop passes only messages addressed to the popup itself, so the coordinates in lParam
    // are relative to its client area.
    const POINT at{GET_X_LPARAM(message.lParam), GET_Y_LPARAM(message.lParam)};
    RECT client{};
    GetClientRect(window, &client);
    const bool inside = PtInRect(&client, at) != FALSE;
    const bool rightTracks = (run.flags & TPM_RIGHTBUTTON) != 0;
    switch (message.message) {
    case WM_MOUSEMOVE:
        Hover(window, run, inside ? ItemAt(run, at) : -1);
        break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        // A press inside the menu does nothing: items are chosen on release, so pressing on one
        // row and releasing on another chooses the second.
        if (!inside) {
            Finish(run, 0);
        }
        break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
        // A right-button release chooses only when TPM_RIGHTBUTTON was passed; a left-button
        // release always can.
        if (message.message == WM_RBUTTONUP && !rightTracks) {
            break;
        }
        const int index = inside ? ItemAt(run, at) : -1;
        if (index >= 0 && Choosable(run.items[static_cast<size_t>(index)])) {
            Finish(run, run.items[static_cast<size_t>(index)].id);
        }
        break;
    }
    default:
        break;
    }
}

constexpr UINT kLastKeyMessage = 0x0109;

// Every message from WM_KEYDOWN through kLastKeyMessage, both ends included, goes to Key and is
// never dispatched, so the focused window gets no keys while the menu is up.
bool IsKey(UINT message) {
    return message >= WM_KEYDOWN && message <= kLastKeyMessage;
}

// WM_NCLBUTTONDOWN and the other non-client button messages.
bool IsNonClientButton(UINT message) {
    return message >= WM_NCLBUTTONDOWN && message <= WM_NCLBUTTONDOWN + 8;
}

} // namespace

UINT_PTR TrackPopupOnDisplay(HMENU menu, UINT flags, POINT at, HWND owner) {
    // call_once makes registration thread-safe and runs it once per process; the one extra slot
    // holds the PopupRun pointer.
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = PopupProc;
        windowClass.cbWndExtra = sizeof(LONG_PTR);
        windowClass.lpszClassName = kPopupClass;
        RegisterClassExW(&windowClass);
    });
    // The run lives on this stack frame, so the window may only reach it while this function is
    // running; the slot is cleared before the window is destroyed.
    PopupRun run;
    run.owner = owner;
    run.menu = menu;
    run.flags = flags;
    run.items = MenuItems(menu, &run.defaultPosition);
    // An empty menu returns 0 at once and no window is created.
    if (run.items.empty()) {
        return 0;
    }
    const SIZE size = LayOut(run);
    // Kept on the screen, as the system moves a menu that would not fit.
    LONG screenWidth = 0;
    LONG screenHeight = 0;
    CurrentBackend().ScreenSize(&screenWidth, &screenHeight);
    // Clamped to the screen: at.x 1900 on a 1920-wide screen with a 200-wide menu gives min(1900,
    // 1720) = 1720; a menu wider than the screen is placed at 0.
    const LONG left = std::max<LONG>(0, std::min<LONG>(at.x, screenWidth - size.cx));
    const LONG top = std::max<LONG>(0, std::min<LONG>(at.y, screenHeight - size.cy));
    const HWND window =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kPopupClass, kPopupMenuTitle, WS_POPUP, left, top,
                        size.cx, size.cy, owner, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return 0;
    }
    // Stored before the window is shown, so its first WM_PAINT already finds the run.
    SetWindowLongPtrW(window, kStateSlot, reinterpret_cast<LONG_PTR>(&run));
    {
        // The window is looked up before WindowLock is taken, and its menuPopup flag is set while
        // the lock is held.
        const auto found = win32::FindLocalWindow(window);
        auto lock = win32::WindowLock();
        if (found != nullptr) {
            StateLocked(*found).menuPopup = true;
        }
    }
    // SW_SHOWNA shows the popup without activating it, so the owner keeps its active state.
    ShowWindow(window, SW_SHOWNA);
    UpdateWindow(window);
    // With the capture, pointer messages go to the popup even when the pointer is outside it,
    // which lets a press outside cancel the menu.
    SetCapture(window);
    while (!run.done) {
        MSG message{};
        // On WM_QUIT, or an error, the quit is posted again so the application's own message loop
        // still sees it after the menu closes.
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (IsKey(message.message)) {
            Key(window, run, message);
            continue;
        }
        // Pointer messages meant for other windows are swallowed, not dispatched, while the menu
        // is tracked.
        if (message.message >= WM_MOUSEFIRST && message.message <= WM_MOUSELAST) {
            if (message.hwnd == window) {
                Pointer(window, run, message);
            }
            continue;
        }
        if (message.message == WM_NCMOUSEMOVE) {
            continue;
        }
        if (IsNonClientButton(message.message)) {
            Finish(run, 0); // a press on some frame
            continue;
        }
        // Other messages are dispatched as usual; if one of them moves the capture elsewhere or
        // destroys the popup, the menu is cancelled.
        DispatchMessageW(&message);
        if (!run.done && (GetCapture() != window || !IsWindow(window))) {
            Finish(run, 0); // another window took the pointer: the menu closes
        }
    }
    // The capture is released only if it is still ours, so a capture taken by another window is
    // left alone.
    if (GetCapture() == window) {
        ReleaseCapture();
    }
    if (IsWindow(window)) {
        // The slot is cleared first, so messages sent while the window is destroyed no longer see
        // the run on this stack.
        SetWindowLongPtrW(window, kStateSlot, 0);
        DestroyWindow(window);
    }
    return run.chosen;
}

} // namespace kalix::gui
