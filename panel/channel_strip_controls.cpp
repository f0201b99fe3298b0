/*
 * Implements four child window classes drawn from bitmaps: a fader, a level meter, a text label
 * and a button. Each window keeps its state in a block made by CreateBlock on WM_CREATE from the
 * creation parameter, found with BlockOf on later messages and freed with DestroyBlock on
 * WM_DESTROY. The Create functions fill a local block and create the window through Make. Controls
 * report to their owner with WM_VSCROLL or WM_COMMAND. The owner drives them with scroll, button
 * and the kMeter, kLabel and kButton messages.
 */
#include "panel/channel_strip_controls.h"

#include "panel/channel_strip_logic.h"
#include "panelkit/kit.h"
#include "panelkit/kit_state.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/resources.h"

#include <algorithm>

namespace kalix::panel {

using panelkit::BitmapSize;
using panelkit::GetBitmap;
using panelkit::detail::BlockOf;
using panelkit::detail::CreateBlock;
using panelkit::detail::DestroyBlock;
using panelkit::detail::DrawBitmap;

namespace {

// Painting goes through an off-screen picture so the window never shows half a frame.
class OffScreen {
public:
    // Members initialise in declaration order, and this list relies on it: dc_ must exist before
    // picture_ is selected into it, so reordering the fields would break it.
    OffScreen(HDC target, int width, int height)
        : target_(target), width_(width), height_(height), dc_(CreateCompatibleDC(target)),
          picture_(CreateCompatibleBitmap(target, width, height)),
          previous_(SelectObject(dc_, reinterpret_cast<HGDIOBJ>(picture_))) {}
    // The frame reaches the target only here, so callers scope the object in braces to copy it
    // before EndPaint. The old object is reselected before the picture is deleted.
    ~OffScreen() {
        BitBlt(target_, 0, 0, width_, height_, dc_, 0, 0, SRCCOPY);
        SelectObject(dc_, previous_);
        DeleteObject(reinterpret_cast<HGDIOBJ>(picture_));
        DeleteDC(dc_);
    }
    OffScreen(const OffScreen&) = delete;
    OffScreen& operator=(const OffScreen&) = delete;
    HDC Dc() const { return dc_; }

private:
    HDC target_;
    int width_;
    int height_;
    HDC dc_;
    HBITMAP picture_;
    HGDIOBJ previous_;
};

// The client rectangle starts at 0,0, so its right and bottom are the width and height.
SIZE ClientSize(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return SIZE{client.right, client.bottom};
}

// ---- Fader ----

struct FaderBlock {
    int position = 0;
    int minimum = 0;
    int maximum = 127;
    HBITMAP back = nullptr;
    HBITMAP knob = nullptr;
    HBITMAP focusedKnob = nullptr;
    bool focused = false;
};

// Pixels through which the knob's top can move; zero or negative when the knob is at least as tall
// as the background.
int Travel(const FaderBlock& block) {
    return BitmapSize(block.back).cy - BitmapSize(block.knob).cy;
}

void PaintFader(HWND window, const FaderBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    const SIZE size = ClientSize(window);
    {
        OffScreen off(dc, size.cx, size.cy);
        const SIZE back = BitmapSize(block.back);
        DrawBitmap(off.Dc(), block.back, 0, 0, back.cx, back.cy);
        const int span = block.maximum - block.minimum;
        const int travel = Travel(block);
        // Maximum at the top: e.g. with travel 180 and range 0..127, position 64 gives top 180 -
        // 180*64/127 = 90, and position 127 gives 0. An empty range parks the knob at the bottom.
        const int top = span > 0 ? travel - travel * (block.position - block.minimum) / span : travel;
        HBITMAP knob = block.focused && block.focusedKnob != nullptr ? block.focusedKnob : block.knob;
        const SIZE knobSize = BitmapSize(knob);
        DrawBitmap(off.Dc(), knob, 0, top, knobSize.cx, knobSize.cy);
    }
    EndPaint(window, &paint);
}

// A change by the user: repaint and tell the owner. A move that lands where the knob
// already is tells nothing (each notice writes the gains and the profile).
void MoveFader(HWND window, FaderBlock& block, int wanted) {
    // Clamping keeps key, wheel and drag input inside the range. The notice is posted rather than
    // sent, so the owner handles it after this handler returns.
    const int position = std::clamp(wanted, block.minimum, block.maximum);
    if (position == block.position) {
        return;
    }
    block.position = position;
    InvalidateRect(window, nullptr, FALSE);
    const HWND owner = GetParent(window);
    if (owner != nullptr) {
        // The position is packed as a WORD into the high word of wParam, and the fader's handle
        // goes in lParam.
        PostMessageW(owner, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(block.position)),
                     reinterpret_cast<LPARAM>(window));
    }
}

int PositionAt(const FaderBlock& block, int y) {
    const int travel = Travel(block);
    if (travel <= 0) {
        return block.position;
    }
    const int knob = BitmapSize(block.knob).cy;
    // Maps y to the position whose knob centre lies there: with a 20-pixel knob, travel 180 and
    // range 0..127, y 10 gives 127 and y 190 gives 0. y 0 gives 134, which MoveFader clamps to
    // 127.
    return (knob / 2 + travel - y) * (block.maximum - block.minimum) / travel;
}

LRESULT CALLBACK FaderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        // WM_CREATE arrives inside CreateWindowExW, while the caller's local block still exists.
        return CreateBlock<FaderBlock>(window, lParam);
    }
    FaderBlock* block = BlockOf<FaderBlock>(window);
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_DESTROY:
        DestroyBlock<FaderBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        // Erasing is skipped because each paint fills the whole window from the off-screen
        // picture.
        return 1;
    case WM_PAINT:
        PaintFader(window, *block);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // The focused knob picture is drawn only while the fader has the focus.
        block->focused = message == WM_SETFOCUS;
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_LBUTTONDOWN:
        SetFocus(window);
        SetCapture(window);
        return 0;
    case WM_MOUSEMOVE: {
        const SIZE size = ClientSize(window);
        const int x = GET_X_LPARAM(lParam);
        const int y = GET_Y_LPARAM(lParam);
        const bool inside = x >= 0 && y >= 0 && x < size.cx && y < size.cy;
        // wParam holds the MK_ flags of held buttons or keys. With one held, a drag inside the
        // window moves the knob. With none, hovering takes the focus so the wheel and the arrow
        // keys reach the fader.
        if (wParam != 0 && inside) {
            MoveFader(window, *block, PositionAt(*block, y));
        } else if (wParam == 0 && GetFocus() != window) {
            SetFocus(window);
        }
        return 0;
    }
    case WM_LBUTTONUP:
        // The release also sets the position, so a plain click jumps the knob there.
        MoveFader(window, *block, PositionAt(*block, GET_Y_LPARAM(lParam)));
        ReleaseCapture();
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_UP || wParam == VK_DOWN) {
            MoveFader(window, *block, block->position + (wParam == VK_UP ? 1 : -1));
            return 0;
        }
        break;
    case WM_MOUSEWHEEL:
        // One step per wheel message, whatever the size of the delta.
        MoveFader(window, *block, block->position + (GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? 1 : -1));
        return 0;
    case SBM_SETPOS:
        // The owner sets the position here without a WM_VSCROLL being posted, so setting it in
        // answer to a notice does not loop.
        block->position = std::clamp(static_cast<int>(wParam), block->minimum, block->maximum);
        InvalidateRect(window, nullptr, FALSE);
        return block->position;
    case SBM_GETPOS:
        return block->position;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- Meter: the bar and its hold line in one window, the line drawn over the bar ----

struct MeterBlock {
    HBITMAP back = nullptr;
    HBITMAP fore = nullptr;
    int value = 0;
    int held = 0;
    COLORREF line = kHoldGreen;
    bool empty = false; // drawn as the bare back picture until the next value
};

// Bar and hold values must both lie below kMeterMaximum; WPARAM is unsigned, so a negative value
// cast to it fails too.
bool InRange(WPARAM value) {
    return value < static_cast<WPARAM>(kMeterMaximum);
}

int LitTop(int height, int value) {
    // The row where the lit part starts: value 0 gives height, full scale gives 0, and half the
    // span lights about the lower half.
    return height - height * value / (kMeterMaximum - kMeterMinimum);
}

void PaintMeter(HWND window, const MeterBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    const SIZE size = ClientSize(window);
    {
        OffScreen off(dc, size.cx, size.cy);
        DrawBitmap(off.Dc(), block.back, 0, 0, size.cx, size.cy);
        if (!block.empty) {
            const int top = LitTop(size.cy, block.value);
            // The fore picture covers only the rows from top down, so the lit bar grows from the
            // bottom over the back picture.
            DrawBitmap(off.Dc(), block.fore, 0, top, size.cx, size.cy - top, 0, top);
            const int lineY = LitTop(size.cy, block.held);
            HPEN pen = CreatePen(PS_SOLID, 1, block.line);
            HGDIOBJ previous = SelectObject(off.Dc(), reinterpret_cast<HGDIOBJ>(pen));
            MoveToEx(off.Dc(), size.cx - 1, lineY, nullptr);
            // LineTo leaves out its end point, so ending at -1 draws column 0 too.
            LineTo(off.Dc(), -1, lineY);
            SelectObject(off.Dc(), previous);
            DeleteObject(reinterpret_cast<HGDIOBJ>(pen));
        }
    }
    EndPaint(window, &paint);
}

LRESULT CALLBACK MeterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        return CreateBlock<MeterBlock>(window, lParam);
    }
    MeterBlock* block = BlockOf<MeterBlock>(window);
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_DESTROY:
        DestroyBlock<MeterBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        PaintMeter(window, *block);
        return 0;
    case kMeterSetBar: {
        if (!InRange(wParam)) {
            return 0;
        }
        const int value = static_cast<int>(wParam);
        // A zero arriving on a zero bar neither repaints nor ends the empty look, so an idle
        // stream keeps the meter blank after kMeterShowEmpty.
        const bool unchangedDark = value == 0 && block->value == 0;
        block->value = value;
        if (!unchangedDark) {
            block->empty = false;
            InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    }
    case kMeterOfferHold:
        // kHoldReset is tested before the range check, so it may lie outside the range. A reset
        // keeps the last line colour until a new peak is held.
        if (wParam == kHoldReset) {
            block->held = 0;
        } else if (!InRange(wParam)) {
            return 0;
        } else if (static_cast<int>(wParam) >= block->held) {
            block->held = static_cast<int>(wParam);
            block->line = HoldColour(block->held);
        }
        block->empty = false;
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case kMeterShowEmpty:
        block->empty = true;
        InvalidateRect(window, nullptr, FALSE);
        // UpdateWindow paints at once instead of waiting for the next WM_PAINT.
        UpdateWindow(window);
        return 0;
    case kMeterGetBar:
        return block->value;
    case kMeterGetHold:
        return block->held;
    case kMeterGetHoldColour:
        return static_cast<LRESULT>(block->line);
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- Label ----

struct LabelBlock {
    std::u16string text;
    int alignment = kAlignCentre;
    COLORREF textColour = 0;
    COLORREF backColour = 0;
    HFONT font = nullptr;
};

void PaintLabel(HWND window, const LabelBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    // The background is filled first and the text drawn transparently over it, so the back colour
    // shows around the glyphs.
    panelkit::detail::FillSolid(dc, client, block.backColour);
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(block.font));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, block.textColour);
    const UINT align = block.alignment == kAlignLeft     ? DT_LEFT
                       : block.alignment == kAlignCentre ? DT_CENTER
                                                         : DT_RIGHT;
    DrawTextW(dc, block.text.c_str(), -1, &client, align | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, previous);
    EndPaint(window, &paint);
}

LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const LRESULT made = CreateBlock<LabelBlock>(window, lParam);
        // The font is made only when creation goes on (0). It belongs to the block and is deleted
        // at WM_DESTROY, before the block is freed.
        if (made == 0) {
            BlockOf<LabelBlock>(window)->font =
                CreateFontW(12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, u"Arial");
        }
        return made;
    }
    LabelBlock* block = BlockOf<LabelBlock>(window);
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_DESTROY:
        DeleteObject(reinterpret_cast<HGDIOBJ>(block->font));
        DestroyBlock<LabelBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        PaintLabel(window, *block);
        return 0;
    case kLabelSetText:
        // The string is copied, so the caller's buffer need not outlive the message; a null lParam
        // clears the text.
        block->text = lParam != 0 ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string();
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case kLabelSetAlignment:
        block->alignment = static_cast<int>(wParam);
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- Bitmap button ----

struct ButtonBlock {
    HBITMAP normal = nullptr;
    HBITMAP selected = nullptr;
    HBITMAP disabled = nullptr;
    bool checked = false;
    bool disabledLook = false;
    bool pressed = false;
};

void PaintButton(HWND window, const ButtonBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    // The disabled look wins over checked; a missing picture falls back to normal.
    HBITMAP picture = block.checked && block.selected != nullptr ? block.selected : block.normal;
    if (block.disabledLook && block.disabled != nullptr) {
        picture = block.disabled;
    }
    const SIZE size = ClientSize(window);
    DrawBitmap(dc, picture, 0, 0, size.cx, size.cy);
    EndPaint(window, &paint);
}

LRESULT CALLBACK ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        return CreateBlock<ButtonBlock>(window, lParam);
    }
    ButtonBlock* block = BlockOf<ButtonBlock>(window);
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_DESTROY:
        DestroyBlock<ButtonBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        PaintButton(window, *block);
        return 0;
    case BM_SETCHECK:
        block->checked = wParam == BST_CHECKED;
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case BM_GETCHECK:
        return block->checked ? BST_CHECKED : BST_UNCHECKED;
    case kButtonSetDisabledLook:
        block->disabledLook = wParam != 0;
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_LBUTTONDOWN:
        block->pressed = true;
        // Capture makes the release reach this button even when the pointer has left it.
        SetCapture(window);
        return 0;
    case WM_LBUTTONUP: {
        const bool wasPressed = block->pressed;
        block->pressed = false;
        ReleaseCapture();
        const SIZE size = ClientSize(window);
        const int x = GET_X_LPARAM(lParam);
        const int y = GET_Y_LPARAM(lParam);
        const HWND owner = GetParent(window);
        // A click counts only when the press started here and the release lands inside the button.
        if (wasPressed && owner != nullptr && x >= 0 && y >= 0 && x < size.cx && y < size.cy) {
            SendMessageW(owner, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), BN_CLICKED),
                         reinterpret_cast<LPARAM>(window));
        }
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND Make(LPCWSTR className, LPCWSTR title, HWND owner, int id, int x, int y, SIZE size, void* block,
          DWORD style) {
    // Every control is a child window. The id goes in the menu slot, which for a child is its
    // control id, and the block is the creation parameter read at WM_CREATE.
    return CreateWindowExW(0, className, title, WS_CHILD | style, x, y, size.cx, size.cy, owner,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, block);
}

} // namespace

bool RegisterChannelStripClasses() {
    struct ClassEntry {
        LPCWSTR name;
        WNDPROC procedure;
    };
    static constexpr ClassEntry kClasses[] = {
        {kFaderClass, FaderProc},
        {kMeterClass, MeterProc},
        {kLabelClass, LabelProc},
        {kBitmapButtonClass, ButtonProc},
    };
    for (const ClassEntry& entry : kClasses) {
        WNDCLASSEXW existing{};
        existing.cbSize = sizeof existing;
        // Classes already registered are skipped, so repeated calls succeed.
        if (GetClassInfoExW(nullptr, entry.name, &existing)) {
            continue;
        }
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = entry.procedure;
        // No instance handle is set, matching the null passed to GetClassInfoExW and to
        // CreateWindowExW in Make.
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = entry.name;
        if (RegisterClassExW(&windowClass) == 0) {
            return false;
        }
    }
    return true;
}

HWND CreateFader(HWND owner, int x, int y, int minimum, int maximum, int id, LPCWSTR back, LPCWSTR knob,
                 LPCWSTR focusedKnob) {
    FaderBlock block;
    block.minimum = minimum;
    block.maximum = maximum;
    // The fader starts at its minimum, so the knob is drawn at the bottom until SBM_SETPOS
    // arrives.
    block.position = minimum;
    block.back = GetBitmap(nullptr, back);
    block.knob = GetBitmap(nullptr, knob);
    block.focusedKnob = GetBitmap(nullptr, focusedKnob);
    // The window takes the background picture's size. It has no WS_VISIBLE, so the owner must show
    // it.
    return Make(kFaderClass, u"peak window", owner, id, x, y, BitmapSize(block.back), &block, 0);
}

HWND CreateMeter(HWND owner, int x, int y, int id, LPCWSTR back, LPCWSTR fore) {
    MeterBlock block;
    block.back = GetBitmap(nullptr, back);
    block.fore = GetBitmap(nullptr, fore);
    return Make(kMeterClass, u"peak window", owner, id, x, y, BitmapSize(block.back), &block, WS_VISIBLE);
}

HWND CreateLabel(HWND owner, int x, int y, int width, int height, int id, COLORREF text, COLORREF back,
                 LPCWSTR initial, int alignment) {
    LabelBlock block;
    // A null initial text becomes empty.
    block.text = initial != nullptr ? initial : u"";
    block.alignment = alignment;
    block.textColour = text;
    block.backColour = back;
    return Make(kLabelClass, u"static winodw", owner, id, x, y, SIZE{width, height}, &block, WS_VISIBLE);
}

std::u16string LabelText(HWND label) {
    // Returns a copy of the text; a null window gives an empty string.
    const LabelBlock* block = label != nullptr ? BlockOf<LabelBlock>(label) : nullptr;
    return block != nullptr ? block->text : std::u16string();
}

HWND CreateBitmapButton(HWND owner, int x, int y, int id, LPCWSTR normal, LPCWSTR selected,
                        LPCWSTR disabled) {
    ButtonBlock block;
    block.normal = GetBitmap(nullptr, normal);
    // Missing selected or disabled pictures stay null, and painting then falls back to normal.
    block.selected = selected != nullptr ? GetBitmap(nullptr, selected) : nullptr;
    block.disabled = disabled != nullptr ? GetBitmap(nullptr, disabled) : nullptr;
    return Make(kBitmapButtonClass, u"", owner, id, x, y, BitmapSize(block.normal), &block, 0);
}

} // namespace kalix::panel
