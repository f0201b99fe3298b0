// Arv_SmallTextClass: a one-line coloured label.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"

#include <algorithm>
#include <string_view>

namespace kalix::panelkit {
namespace detail {
namespace {

// Draws one line of text centred at the top, in a given text colour on a given background. The
// text is kept in a fixed buffer of kSmallTextLimit characters inside the block, which
// CreateSmallText fills before creating the window. WM_SETTEXT replaces the text and repaints,
// WM_GETTEXT copies it out, and painting fills the background and then draws with the kit font.
struct SmallTextBlock {
    COLORREF textColor = 0;
    COLORREF backColor = 0;
    char16_t text[kSmallTextLimit + 1] = {};
};

void SetText(SmallTextBlock& block, LPCWSTR text) {
    // A null text becomes empty; longer texts are cut at kSmallTextLimit, and the terminator
    // always fits because the buffer has one slot more.
    const std::u16string_view view = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    const std::size_t length = std::min<std::size_t>(view.size(), kSmallTextLimit);
    view.copy(block.text, length);
    block.text[length] = u'\0';
}

void Paint(HWND window, const SmallTextBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, block.backColor);
    // The previous font is put back before EndPaint.
    HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HGDIOBJ>(KitFont(0)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, block.textColor);
    // With TA_CENTER the x coordinate is the middle of the text, so half the client width centres
    // it.
    SetTextAlign(dc, TA_CENTER | TA_TOP);
    TextOutW(dc, client.right / 2, 0, block.text, -1);
    if (oldFont != nullptr) {
        SelectObject(dc, oldFont);
    }
    EndPaint(window, &paint);
}

} // namespace

LRESULT CALLBACK SmallTextProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SmallTextBlock* block = BlockOf<SmallTextBlock>(window);
    switch (message) {
    case WM_CREATE:
        return CreateBlock<SmallTextBlock>(window, lParam);
    case WM_DESTROY:
        DestroyBlock<SmallTextBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        // Paint fills the whole client area, so the erase step is skipped.
        return 0;
    case WM_PAINT:
        if (block == nullptr) {
            break;
        }
        Paint(window, *block);
        return 0;
    case WM_SETTEXT:
        if (block == nullptr) {
            break;
        }
        SetText(*block, reinterpret_cast<LPCWSTR>(lParam));
        InvalidateRect(window, nullptr, FALSE);
        return TRUE;
    case WM_GETTEXT: {
        // A zero-size buffer or a null pointer gets 0, and nothing is written.
        if (block == nullptr || wParam == 0 || lParam == 0) {
            return 0;
        }
        const std::u16string_view text(block->text);
        // Room is left for the terminator. With a 5-slot buffer and a 6-character text, 4
        // characters are copied and 4 is returned.
        const std::size_t length = std::min<std::size_t>(text.size(), wParam - 1);
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        text.copy(out, length);
        out[length] = u'\0';
        return static_cast<LRESULT>(length);
    }
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace detail

HWND CreateSmallText(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                     COLORREF textColor, COLORREF backColor, LPCWSTR text) {
    detail::SmallTextBlock block;
    block.textColor = textColor;
    block.backColor = backColor;
    detail::SetText(block, text);
    return detail::CreateControl(kSmallTextClass, parent, id, x, y, width, height, instance, &block);
}

} // namespace kalix::panelkit
