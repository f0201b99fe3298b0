// The kit's process state (instance, fonts, bitmap cache) and helpers the classes share.
#pragma once

#include "panelkit/kit.h"

#include <new>

namespace kalix::panelkit::detail {

struct CacheEntry {
    char16_t name[kCacheNameLimit];
    HBITMAP bitmap;
};

struct KitState {
    HINSTANCE instance = nullptr;
    HFONT fonts[2] = {};
    CacheEntry cache[kCacheEntries] = {};
};

KitState& Kit();
void ClearCache();

// Each class's window procedure (registration.cpp lists them).
LRESULT CALLBACK ToggleProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK SmallTextProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK LweaveAdvanceProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK OutputRoutingProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK LweaveProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK SliderProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DoubleSliderProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK RotaryProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK KnobProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DigitProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK PeakProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK PeakMonoProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK State3Proc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK State4Proc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TextButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TextBitmapButtonProc(HWND, UINT, WPARAM, LPARAM);

// The window's state block.
template <class Block> Block* BlockOf(HWND window) {
    return reinterpret_cast<Block*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// WM_CREATE: a block copied from the creation parameter (a Block*, or a default one);
// -1 fails the creation when it cannot be allocated.
template <class Block> LRESULT CreateBlock(HWND window, LPARAM lParam) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    const auto* initial = create != nullptr ? static_cast<const Block*>(create->lpCreateParams) : nullptr;
    Block* block = initial != nullptr ? new (std::nothrow) Block(*initial) : new (std::nothrow) Block();
    if (block == nullptr) {
        return -1;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(block));
    return 0;
}

// WM_DESTROY: frees the block and clears the slot.
template <class Block> void DestroyBlock(HWND window) {
    delete BlockOf<Block>(window);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
}

// Draws `bitmap` (its part from (sourceX, sourceY)) at (x, y); nothing for null.
void DrawBitmap(HDC dc, HBITMAP bitmap, int x, int y, int width, int height, int sourceX = 0,
                int sourceY = 0);
// A child control of `parent`, created hidden with `block` as its creation parameter
// and then shown with SW_SHOWNORMAL.
HWND CreateControl(LPCWSTR className, HWND parent, int id, int x, int y, int width, int height,
                   HINSTANCE instance, void* block);
// BM_SETCHECK: takes a state below `states` (others are ignored) and repaints.
void SetCheck(HWND control, int& state, WPARAM wanted, int states);
// Posts WM_COMMAND (id, code, the control) to the control's parent.
void NotifyParent(HWND control, WORD code);
void FillSolid(HDC dc, const RECT& rect, COLORREF color);

} // namespace kalix::panelkit::detail
