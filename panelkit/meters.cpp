// Arv_PeakClass, Arv_PeakMonoClass and Arv_DigitExClass: displays that take a value.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"

#include <algorithm>
#include <string>

namespace kalix::panelkit {
namespace detail {
namespace {

// Implements three value displays, each keeping its state in a block made at WM_CREATE and freed
// at WM_DESTROY. The two peak meters take kSetValueMessage, which SetValue clamps to the meter's
// range and answers with the old value. One of them draws a lit bitmap over a dark one, and the
// other paints coloured segments up from the bottom. The digit readout takes SBM_SETPOS and
// SBM_GETPOS, draws its value right-aligned, and uses a font given through WM_SETFONT or else one
// it makes at the window's height.
constexpr int kPeakMaximum = 100;
// The segment meter's full scale is 96, while the bitmap meter's is 100.
constexpr int kPeakMonoMaximum = 96;

struct PeakBlock {
    int value = 0;
    HBITMAP back = nullptr;
    HBITMAP fore = nullptr;
};

struct PeakMonoBlock {
    int value = 0;
};

struct DigitBlock {
    int value = 0;
    COLORREF textColor = 0;
    COLORREF backColor = 0;
    // Made at WM_CREATE and deleted at WM_DESTROY.
    HFONT ownFont = nullptr;
    HFONT givenFont = nullptr; // WM_SETFONT; the caller keeps it
};

// wParam is read as signed and clamped to 0..maximum, so a peak meter stores 0 for -5 and 100 for
// 150. Only a changed value repaints, and the previous value is returned.
LRESULT SetValue(HWND window, int& value, WPARAM wParam, int maximum) {
    const int previous = value;
    value = std::clamp(static_cast<int>(static_cast<LONG_PTR>(wParam)), 0, maximum);
    if (value != previous) {
        InvalidateRect(window, nullptr, FALSE);
    }
    return previous;
}

void PaintPeak(HWND window, const PeakBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, RGB(10, 10, 12));
    DrawBitmap(dc, block.back, 0, 0, client.right, client.bottom);
    // A control at least as tall as it is wide fills upward; otherwise it fills rightward from the
    // left edge.
    if (client.bottom >= client.right) {
        // A height of 120 at value 25 lights 30 rows, drawn at y 90 from y 90 of the foreground
        // bitmap, so its lower part lines up over the background.
        const int lit = client.bottom * block.value / kPeakMaximum;
        DrawBitmap(dc, block.fore, 0, client.bottom - lit, client.right, lit, 0, client.bottom - lit);
    } else {
        const int lit = client.right * block.value / kPeakMaximum;
        DrawBitmap(dc, block.fore, 0, 0, lit, client.bottom);
    }
    EndPaint(window, &paint);
}

// Colours by distance from the top: the top eighth is red, the rest up to a third is amber, and
// the remainder is green, each dimmed when unlit. With 24 segments, segments 21 to 23 are red and
// 16 to 20 are amber.
COLORREF SegmentColor(int segment, int segments, bool lit) {
    const int fromTop = segments - 1 - segment;
    if (fromTop < segments / 8) {
        return lit ? RGB(240, 50, 40) : RGB(60, 20, 18);
    }
    if (fromTop < segments / 3) {
        return lit ? RGB(240, 190, 40) : RGB(60, 48, 16);
    }
    return lit ? RGB(60, 220, 90) : RGB(18, 52, 26);
}

void PaintPeakMono(HWND window, const PeakMonoBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, RGB(10, 10, 12));
    constexpr int kPitch = 4; // 3 lit pixels and a gap
    // There is one segment per 4 px of height, and at least one even for a very short control.
    const int segments = std::max(1, static_cast<int>(client.bottom) / kPitch);
    // The lit count rounds to the nearest segment, so 24 segments at value 50 give (1200 + 48) /
    // 96 = 13.
    const int litSegments = (segments * block.value + kPeakMonoMaximum / 2) / kPeakMonoMaximum;
    for (int segment = 0; segment < segments; ++segment) {
        // Segment 0 is at the bottom. Each segment fills the 3 px above its bottom line and leaves
        // a 1 px margin on the left and right.
        const int bottom = client.bottom - segment * kPitch;
        FillSolid(dc, RECT{1, bottom - kPitch + 1, client.right - 1, bottom},
                  SegmentColor(segment, segments, segment < litSegments));
    }
    EndPaint(window, &paint);
}

void PaintDigits(HWND window, const DigitBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, block.backColor);
    // A font set through WM_SETFONT takes precedence over the one made at creation.
    HFONT font = block.givenFont != nullptr ? block.givenFont : block.ownFont;
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, block.textColor);
    const std::string digits = std::to_string(block.value);
    // The decimal digits and minus sign are plain ASCII, so widening them one char at a time gives
    // the same text.
    const std::u16string text(digits.begin(), digits.end());
    RECT area = client;
    // The right edge is pulled in 2 px, so the last digit does not touch the border.
    area.right -= 2;
    DrawTextW(dc, text.c_str(), -1, &area, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (old != nullptr) {
        SelectObject(dc, old);
    }
    EndPaint(window, &paint);
}

} // namespace

LRESULT CALLBACK PeakProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PeakBlock* block = BlockOf<PeakBlock>(window);
    switch (message) {
    case WM_CREATE:
        return CreateBlock<PeakBlock>(window, lParam);
    case WM_DESTROY:
        DestroyBlock<PeakBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT:
        // Without a block, WM_PAINT falls through to DefWindowProcW.
        if (block != nullptr) {
            PaintPeak(window, *block);
            return 0;
        }
        break;
    case kSetValueMessage:
        // Answers with the previous value, or 0 when there is no block.
        return block != nullptr ? SetValue(window, block->value, wParam, kPeakMaximum) : 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK PeakMonoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PeakMonoBlock* block = BlockOf<PeakMonoBlock>(window);
    switch (message) {
    case WM_CREATE:
        return CreateBlock<PeakMonoBlock>(window, lParam);
    case WM_DESTROY:
        DestroyBlock<PeakMonoBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT:
        if (block != nullptr) {
            PaintPeakMono(window, *block);
            return 0;
        }
        break;
    case kSetValueMessage:
        return block != nullptr ? SetValue(window, block->value, wParam, kPeakMonoMaximum) : 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK DigitProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DigitBlock* block = BlockOf<DigitBlock>(window);
    switch (message) {
    case WM_CREATE: {
        if (CreateBlock<DigitBlock>(window, lParam) != 0) {
            return -1;
        }
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // The control's own font is as tall as the cy the window was created with.
        BlockOf<DigitBlock>(window)->ownFont =
            CreateFontW(create->cy, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS, u"Arial");
        return 0;
    }
    case WM_DESTROY:
        // Only the font made here is deleted; givenFont is left to the caller.
        if (block != nullptr && block->ownFont != nullptr) {
            DeleteObject(reinterpret_cast<HGDIOBJ>(block->ownFont));
        }
        DestroyBlock<DigitBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT:
        if (block != nullptr) {
            PaintDigits(window, *block);
            return 0;
        }
        break;
    case SBM_SETPOS: {
        if (block == nullptr) {
            return 0;
        }
        const int previous = block->value;
        // Unlike kSetValueMessage, this stores the value unclamped and always repaints.
        block->value = static_cast<int>(static_cast<LONG_PTR>(wParam));
        InvalidateRect(window, nullptr, FALSE);
        return previous;
    }
    case SBM_GETPOS:
        return block != nullptr ? block->value : 0;
    case WM_SETFONT:
        if (block != nullptr) {
            block->givenFont = reinterpret_cast<HFONT>(wParam);
            // LOWORD(lParam) is the WM_SETFONT redraw flag.
            if (LOWORD(lParam) != 0) {
                InvalidateRect(window, nullptr, FALSE);
            }
        }
        return 0;
    case WM_GETFONT:
        // Reports whichever font PaintDigits would use.
        return block != nullptr ? reinterpret_cast<LRESULT>(block->givenFont != nullptr ? block->givenFont
                                                                                        : block->ownFont)
                                : 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace detail

HWND CreatePeakMeter(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR back, LPCWSTR fore) {
    detail::PeakBlock block;
    block.back = GetBitmap(instance, back);
    block.fore = GetBitmap(instance, fore);
    // The meter takes the background bitmap's size.
    const SIZE size = BitmapSize(block.back);
    return detail::CreateControl(kPeakClass, parent, id, x, y, size.cx, size.cy, instance, &block);
}

HWND CreatePeakMonoMeter(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height) {
    detail::PeakMonoBlock block;
    return detail::CreateControl(kPeakMonoClass, parent, id, x, y, width, height, instance, &block);
}

// The size, starting value and colours come from setup, and the font is made at WM_CREATE.
HWND CreateDigitReadout(HINSTANCE instance, HWND parent, int id, int x, int y, const DigitSetup& setup) {
    detail::DigitBlock block;
    block.value = setup.value;
    block.textColor = setup.textColor;
    block.backColor = setup.backColor;
    return detail::CreateControl(kDigitClass, parent, id, x, y, setup.width, setup.height, instance, &block);
}

} // namespace kalix::panelkit
