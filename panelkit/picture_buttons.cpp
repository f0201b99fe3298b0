// Arv_State3Class and Arv_State4Class: buttons and indicators of several pictures.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"

namespace kalix::panelkit {
namespace detail {
namespace {

// `state` indexes `pictures` and is kept below `states`, which the two creators here set to 3 or
// 4; only the first `states` pictures are loaded.
struct PicturesBlock {
    int state = 0;
    int states = 3;
    HBITMAP pictures[4] = {};
};

// Both classes share this body. takesClicks alone tells the clickable button from the indicator,
// whose state changes here only through BM_SETCHECK.
LRESULT PicturesMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool takesClicks) {
    PicturesBlock* block = BlockOf<PicturesBlock>(window);
    if (message == WM_CREATE) {
        return CreateBlock<PicturesBlock>(window, lParam);
    }
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_DESTROY:
        DestroyBlock<PicturesBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        RECT client{};
        GetClientRect(window, &client);
        FillSolid(dc, client, RGB(18, 19, 21));
        // The current picture is stretched over the whole client area.
        DrawBitmap(dc, block->pictures[block->state], 0, 0, client.right, client.bottom);
        EndPaint(window, &paint);
        return 0;
    }
    case BM_GETCHECK:
        // The check state is the picture index itself, 0 to states - 1.
        return block->state;
    case BM_SETCHECK:
        SetCheck(window, block->state, wParam, block->states);
        return 0;
    case WM_LBUTTONDOWN:
        if (!takesClicks) {
            return 0;
        }
        // Each click advances one picture and wraps, so a three-state button runs 0, 1, 2, 0.
        block->state = (block->state + 1) % block->states;
        InvalidateRect(window, nullptr, FALSE);
        NotifyParent(window, 0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND Create(LPCWSTR className, HINSTANCE instance, HWND parent, int id, int x, int y, const LPCWSTR* names,
            int states, int initial) {
    PicturesBlock block;
    block.states = states;
    // An initial state outside 0 to states - 1 starts at 0, as 5 does on an indicator.
    block.state = initial >= 0 && initial < states ? initial : 0;
    for (int i = 0; i < states; ++i) {
        block.pictures[i] = GetBitmap(instance, names[i]);
    }
    // The control takes the first picture's size, and every picture is stretched to it when
    // painted.
    const SIZE size = BitmapSize(block.pictures[0]);
    return CreateControl(className, parent, id, x, y, size.cx, size.cy, instance, &block);
}

} // namespace

LRESULT CALLBACK State3Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return PicturesMessage(window, message, wParam, lParam, true);
}

LRESULT CALLBACK State4Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return PicturesMessage(window, message, wParam, lParam, false);
}

} // namespace detail

HWND CreateState3Button(HINSTANCE instance, HWND parent, int id, int x, int y, const LPCWSTR (&pictures)[3]) {
    return detail::Create(kState3Class, instance, parent, id, x, y, pictures, 3, 0);
}

HWND CreateState4Indicator(HINSTANCE instance, HWND parent, int id, int x, int y,
                           const LPCWSTR (&pictures)[4], int initial) {
    return detail::Create(kState4Class, instance, parent, id, x, y, pictures, 4, initial);
}

} // namespace kalix::panelkit
