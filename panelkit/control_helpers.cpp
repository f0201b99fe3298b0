// Drawing and creation helpers the kit's classes share.
#include "panelkit/kit_state.h"

namespace kalix::panelkit::detail {

// Copies width x height pixels from (sourceX, sourceY) of the bitmap to (x, y) through a temporary
// memory DC, restoring its old object before deleting it; a null bitmap or an empty size draws
// nothing.
void DrawBitmap(HDC dc, HBITMAP bitmap, int x, int y, int width, int height, int sourceX, int sourceY) {
    if (bitmap == nullptr || width <= 0 || height <= 0) {
        return;
    }
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, reinterpret_cast<HGDIOBJ>(bitmap));
    BitBlt(dc, x, y, width, height, memory, sourceX, sourceY, SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
}

// `block` travels as the lpParam of CreateWindowExW and so reaches WM_CREATE. The id goes in the
// menu slot, as child windows require. The window is made without WS_VISIBLE and shown only after
// creation succeeded.
HWND CreateControl(LPCWSTR className, HWND parent, int id, int x, int y, int width, int height,
                   HINSTANCE instance, void* block) {
    HWND control = CreateWindowExW(0, className, u"", WS_CHILD, x, y, width, height, parent,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, block);
    if (control != nullptr) {
        ShowWindow(control, SW_SHOWNORMAL);
    }
    return control;
}

// `wanted` is unsigned, so one comparison also rejects values that would be negative as int; with
// states = 3, wParam 2 is taken and 3 is ignored. The repaint does not erase.
void SetCheck(HWND control, int& state, WPARAM wanted, int states) {
    if (wanted < static_cast<WPARAM>(states)) {
        state = static_cast<int>(wanted);
        InvalidateRect(control, nullptr, FALSE);
    }
}

// Posting lets the parent handle the notification after the control's own handler returns; wParam
// carries the id in the low word and `code` in the high word.
void NotifyParent(HWND control, WORD code) {
    const HWND parent = GetParent(control);
    if (parent != nullptr) {
        const int id = static_cast<int>(GetWindowLongPtrW(control, GWLP_ID));
        PostMessageW(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
    }
}

void FillSolid(HDC dc, const RECT& rect, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &rect, brush);
    DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
}

} // namespace kalix::panelkit::detail
