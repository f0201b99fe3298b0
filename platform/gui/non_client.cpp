// The frame of top-level windows, drawn by the layer into the window's surface: a
// border, the caption with the title, and the menu bar.
#include "platform/gui/non_client.h"
#include "platform/gui/menu_table.h"
#include "platform/gui/metrics.h"
#include "platform/gui/window_state.h"

namespace kalix::gui {

// A point outside the window rectangle is HTNOWHERE and a point inside the client area is
// HTCLIENT. Only the frame between them is split into caption, menu bar and border.
LRESULT HitTest(HWND handle, POINT screen) {
    const auto window = win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return HTNOWHERE;
    }
    RECT place{};
    GetWindowRect(handle, &place);
    if (!PtInRect(&place, screen)) {
        return HTNOWHERE;
    }
    POINT client = screen;
    ScreenToClient(handle, &client);
    RECT clientRect{};
    GetClientRect(handle, &clientRect);
    if (PtInRect(&clientRect, client)) {
        return HTCLIENT;
    }
    Insets insets;
    bool caption = false;
    bool menuBar = false;
    {
        // Insets and style are read under WindowLock, after the geometry calls above, which are
        // made without it.
        auto lock = win32::WindowLock();
        insets = InsetsLocked(*window);
        caption = (window->style & WS_CAPTION) == WS_CAPTION;
        menuBar = HasMenuBarLocked(*window);
    }
    const LONG y = screen.y - place.top;
    // insets.top covers the frame, the caption and the menu bar, so subtracting both bars gives
    // the caption's top. If insets.top is 41 with both bars, frameTop is 3, the caption covers y
    // 3–21 and the menu bar y 22–40.
    const LONG frameTop = insets.top - (caption ? kCaptionHeight : 0) - (menuBar ? kMenuHeight : 0);
    if (caption && y >= frameTop && y < frameTop + kCaptionHeight) {
        // The caption's leftmost square, kCaptionHeight wide past the left inset, is the system
        // menu.
        return screen.x - place.left < insets.left + kCaptionHeight ? HTSYSMENU : HTCAPTION;
    }
    if (menuBar && y >= insets.top - kMenuHeight && y < insets.top) {
        return HTMENU;
    }
    // Any other non-client point, including the outer frame band, counts as border.
    return HTBORDER;
}

void DrawNonClient(HWND handle) {
    const auto window = win32::FindLocalWindow(handle);
    if (window == nullptr) {
        return;
    }
    Insets insets;
    bool caption = false;
    bool menuBar = false;
    LONG width = 0;
    LONG height = 0;
    std::u16string title;
    {
        auto lock = win32::WindowLock();
        // Child windows get no drawn frame.
        if ((window->style & WS_CHILD) != 0) {
            return;
        }
        insets = InsetsLocked(*window);
        caption = (window->style & WS_CAPTION) == WS_CAPTION;
        menuBar = HasMenuBarLocked(*window);
        width = window->width;
        height = window->height;
        title = window->title;
    }
    // Only the left and top insets are checked; if both are zero there is nothing to draw.
    if (insets.left == 0 && insets.top == 0) {
        return;
    }
    HDC dc = GetWindowDC(handle);
    if (dc == nullptr) {
        return;
    }
    // The frame: everything outside the client area.
    const RECT sides[] = {{0, 0, width, insets.top},
                          {0, height - insets.bottom, width, height},
                          {0, 0, insets.left, height},
                          {width - insets.right, 0, width, height}};
    for (const RECT& side : sides) {
        FillRect(dc, &side, GetSysColorBrush(COLOR_ACTIVEBORDER));
    }
    const RECT outline{0, 0, width, height};
    FrameRect(dc, &outline, GetSysColorBrush(COLOR_WINDOWFRAME));
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0);
    // The left inset serves as the frame thickness, placing both bars horizontally and the caption
    // vertically.
    const LONG frame = insets.left;
    if (caption) {
        RECT bar{frame, frame, width - frame, frame + kCaptionHeight};
        FillRect(dc, &bar, GetSysColorBrush(COLOR_ACTIVECAPTION));
        // The caption font is made from the system caption font for each draw, then deselected and
        // deleted before leaving the block.
        HFONT font = CreateFontIndirectW(&metrics.lfCaptionFont);
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
        // Indents the title 4 units from the caption's left edge.
        bar.left += 4;
        DrawTextW(dc, title.c_str(), static_cast<int>(title.size()), &bar,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        SelectObject(dc, previous);
        DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    }
    if (menuBar) {
        const RECT bar{frame, insets.top - kMenuHeight, width - frame, insets.top};
        FillRect(dc, &bar, GetSysColorBrush(COLOR_MENUBAR));
        HFONT font = CreateFontIndirectW(&metrics.lfMenuFont);
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
        SetBkMode(dc, TRANSPARENT);
        // LayOutMenuBar supplies each item's rectangle in the window surface.
        for (const BarItem& item : LayOutMenuBar(handle)) {
            RECT box = item.rect;
            if ((item.item.flags & MF_OWNERDRAW) != 0) {
                // The window draws owner-drawn items itself through WM_DRAWITEM with
                // ODA_DRAWENTIRE. Only the grayed state is passed, the hwndItem slot carries the
                // menu handle, and no text is drawn for them.
                DRAWITEMSTRUCT draw{ODT_MENU,
                                    0,
                                    static_cast<UINT>(item.item.id),
                                    ODA_DRAWENTIRE,
                                    (item.item.flags & MF_GRAYED) != 0 ? ODS_GRAYED : 0u,
                                    reinterpret_cast<HWND>(GetMenu(handle)),
                                    dc,
                                    box,
                                    item.item.itemData};
                SendMessageW(handle, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
                continue;
            }
            // Both grayed and disabled items are drawn in the gray text colour.
            const bool grey = (item.item.flags & (MF_GRAYED | MF_DISABLED)) != 0;
            SetTextColor(dc, GetSysColor(grey ? COLOR_GRAYTEXT : COLOR_MENUTEXT));
            DrawTextW(dc, item.item.text.c_str(), static_cast<int>(item.item.text.size()), &box,
                      DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        }
        SelectObject(dc, previous);
        DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    }
    ReleaseDC(handle, dc);
}

} // namespace kalix::gui
