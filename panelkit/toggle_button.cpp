// Arv_TogleClass: the two-state bitmap button.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"

namespace kalix::panelkit {
namespace detail {
namespace {

// A two-state button drawn with one of two bitmaps stretched to its client area. Its state flips
// on each mouse release and is reported to the parent. Unlike the text button, the release does
// not invalidate the window. The window takes its size from the first bitmap.
struct ToggleBlock {
    int state = 0;
    HBITMAP first = nullptr; // shown in state 1
    // Shown in every state other than 1.
    HBITMAP second = nullptr;
};

void Paint(HWND window, const ToggleBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    DrawBitmap(dc, block.state == 1 ? block.first : block.second, 0, 0, client.right, client.bottom);
    EndPaint(window, &paint);
}

} // namespace

LRESULT CALLBACK ToggleProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ToggleBlock* block = BlockOf<ToggleBlock>(window);
    switch (message) {
    case WM_CREATE:
        return CreateBlock<ToggleBlock>(window, lParam);
    case WM_DESTROY:
        DestroyBlock<ToggleBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT:
        if (block == nullptr) {
            break;
        }
        Paint(window, *block);
        return 0;
    case BM_GETCHECK:
        // Reports BST_CHECKED only for state 1, and BST_UNCHECKED when there is no block.
        return block != nullptr && block->state == 1 ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
        if (block != nullptr) {
            SetCheck(window, block->state, wParam, 2);
        }
        return 0;
    case WM_LBUTTONDOWN:
        SetFocus(window);
        SetCapture(window);
        return 0;
    case WM_LBUTTONUP:
        // Without a block the release goes to DefWindowProcW.
        if (block == nullptr) {
            break;
        }
        ReleaseCapture();
        // The parent shows the state it wants with BM_SETCHECK; until then the old picture stays.
        block->state = block->state == 1 ? 0 : 1;
        NotifyParent(window, 1);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace detail

HWND CreateToggleButton(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR first,
                        LPCWSTR second) {
    detail::ToggleBlock block;
    block.first = GetBitmap(instance, first);
    block.second = GetBitmap(instance, second);
    // The control is sized to the first bitmap.
    const SIZE size = BitmapSize(block.first);
    return detail::CreateControl(kToggleClass, parent, id, x, y, size.cx, size.cy, instance, &block);
}

} // namespace kalix::panelkit
