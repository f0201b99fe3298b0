// Arv_TextBtnClass and Arv_TextBtnBmpClass: two-state buttons that show a text.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"

#include <algorithm>
#include <string_view>

namespace kalix::panelkit {
namespace detail {
namespace {

// Implements a two-state push button that shows one of two texts and colour pairs, flips its state
// on each release and notifies its parent. Create fills the block from the setup. The bitmap
// variant also captures the parent's pixels under the button and draws them as its face, marking
// state 1 with a bar in the active text colour. Both window procedures run the same code. The
// captured bitmap belongs to the block and is deleted on WM_DESTROY, or in Create when creation
// fails.
struct TextButtonBlock {
    // Index into the two-entry arrays below; a click flips it between 0 and 1.
    int state = 0;
    COLORREF textColors[2] = {};
    COLORREF backColors[2] = {};
    char16_t texts[2][kButtonTextLimit + 1] = {};
    HBITMAP background = nullptr; // Arv_TextBtnBmpClass: the parent's piece, owned
};

void CopyText(char16_t (&target)[kButtonTextLimit + 1], LPCWSTR text) {
    // A null text becomes empty, and longer texts are cut at kButtonTextLimit.
    const std::u16string_view view = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    const std::size_t length = std::min<std::size_t>(view.size(), kButtonTextLimit);
    view.copy(target, length);
    target[length] = u'\0';
}

COLORREF Lighter(COLORREF color, int amount) {
    // Each channel is raised by amount and capped at 255 instead of wrapping; (200, 250, 10) plus
    // 40 gives (240, 255, 50).
    return RGB(static_cast<BYTE>(std::min(255, GetRValue(color) + amount)),
               static_cast<BYTE>(std::min(255, GetGValue(color) + amount)),
               static_cast<BYTE>(std::min(255, GetBValue(color) + amount)));
}

void Paint(HWND window, const TextButtonBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    const int state = block.state;
    if (block.background != nullptr) {
        DrawBitmap(dc, block.background, 0, 0, client.right, client.bottom);
        if (state == 1) {
            // A bar 2 pixels tall, inset 2 pixels at each side and ending 1 pixel above the
            // bottom, marks the active state on the captured face.
            FillSolid(dc, RECT{2, client.bottom - 3, client.right - 2, client.bottom - 1},
                      block.textColors[1]);
        }
    } else {
        FillSolid(dc, client, block.backColors[state]);
        // The frame is drawn 40 steps lighter than the fill; the brush is made for each paint and
        // deleted right after FrameRect.
        HBRUSH frame = CreateSolidBrush(Lighter(block.backColors[state], 40));
        FrameRect(dc, &client, frame);
        DeleteObject(reinterpret_cast<HGDIOBJ>(frame));
    }
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(KitFont(0)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, block.textColors[state]);
    RECT area = client;
    // The text is centred both ways on one line, and DT_NOPREFIX keeps '&' as a literal character.
    DrawTextW(dc, block.texts[state], -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (old != nullptr) {
        SelectObject(dc, old);
    }
    EndPaint(window, &paint);
}

} // namespace

LRESULT CALLBACK TextButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TextButtonBlock* block = BlockOf<TextButtonBlock>(window);
    if (message == WM_CREATE) {
        return CreateBlock<TextButtonBlock>(window, lParam);
    }
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_DESTROY:
        if (block->background != nullptr) {
            DeleteObject(reinterpret_cast<HGDIOBJ>(block->background));
        }
        DestroyBlock<TextButtonBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT:
        Paint(window, *block);
        return 0;
    case WM_SETTEXT:
        // Only the current state's label is replaced.
        CopyText(block->texts[block->state], reinterpret_cast<LPCWSTR>(lParam));
        InvalidateRect(window, nullptr, FALSE);
        return TRUE;
    case BM_GETCHECK:
        return block->state;
    case BM_SETCHECK:
        SetCheck(window, block->state, wParam, 2);
        return 0;
    case WM_LBUTTONDOWN:
        SetFocus(window);
        // Capture sends the release here even when the pointer has left the button.
        SetCapture(window);
        return 0;
    case WM_LBUTTONUP:
        ReleaseCapture();
        // Any release that reaches the button toggles it, including one outside the button after a
        // press captured the mouse. The new state is scheduled for repaint before the parent is
        // told.
        block->state = block->state == 1 ? 0 : 1;
        InvalidateRect(window, nullptr, FALSE);
        NotifyParent(window, 1);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK TextBitmapButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Same handling as TextButtonProc; the variants differ only in the background captured at
    // creation.
    return TextButtonProc(window, message, wParam, lParam);
}

namespace {

HWND Create(LPCWSTR className, HINSTANCE instance, HWND parent, int id, int x, int y,
            const TextButtonSetup& setup, bool captured) {
    TextButtonBlock block;
    block.textColors[0] = setup.normalText;
    block.textColors[1] = setup.activeText;
    block.backColors[0] = setup.normalBack;
    block.backColors[1] = setup.activeBack;
    CopyText(block.texts[0], setup.normalLabel);
    CopyText(block.texts[1], setup.activeLabel);
    if (captured) {
        // The parent's area under the button is captured before the button exists, so the face
        // matches what it covers.
        block.background = CaptureBackground(parent, x, y, setup.width, setup.height);
    }
    HWND control = CreateControl(className, parent, id, x, y, setup.width, setup.height, instance, &block);
    // When creation fails the window never took the bitmap, so it is deleted here.
    if (control == nullptr && block.background != nullptr) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(block.background));
    }
    return control;
}

} // namespace
} // namespace detail

HWND CreateTextButton(HINSTANCE instance, HWND parent, int id, int x, int y, const TextButtonSetup& setup) {
    return detail::Create(kTextButtonClass, instance, parent, id, x, y, setup, false);
}

HWND CreateTextBitmapButton(HINSTANCE instance, HWND parent, int id, int x, int y,
                            const TextButtonSetup& setup) {
    return detail::Create(kTextBitmapButtonClass, instance, parent, id, x, y, setup, true);
}

} // namespace kalix::panelkit
