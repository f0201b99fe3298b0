// Arv_LweaveClass: the simpler patch bay, a child control with MME and ASIO playback
// sources and recording destinations of 8 ports each. Press on one jack and release on
// a jack of the other side to connect them; press and release on a connected jack to
// take its cable off.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"
#include "panelkit/patch_bay.h"
#include "panelkit/routing_windows.h"

#include <optional>

namespace kalix::panelkit {
namespace detail {
namespace {

// Lays out four fixed columns of 8 jacks. BoxOf and BayJackAt map jacks to boxes and points to
// jacks for both Paint and Release. The control keeps only the pressed jack: WM_LBUTTONDOWN
// records it and takes the capture, and WM_LBUTTONUP hands the released point to Release, which
// edits the RoutingMatrix and notifies the parent through WM_COMMAND. Two link-mute toggles made
// at WM_CREATE carry ids one and two above the bay's own id and flip linkMute for kinds 0 and 2.
constexpr int kPorts = 8;
constexpr int kWidth = 216;
constexpr int kHeight = 214;
// The box in row i starts at 44 + 20 * i and is 14 px high, so rows leave 6 px gaps and row 7
// spans 184 to 198.
constexpr int kRowTop = 44;
constexpr int kRowPitch = 20;
constexpr int kBoxWidth = 22;
constexpr int kBoxHeight = 14;

struct BayColumn {
    const char16_t* label;
    uint32_t kind;
    JackSide side;
    int x;
};
// Kind 0 is headed MME and kind 2 ASIO. Each source column sits 54 px left of its destination
// column.
constexpr BayColumn kColumns[4] = {
    {u"OUT", 0, JackSide::Source, 12},
    {u"IN", 0, JackSide::Destination, 66},
    {u"OUT", 2, JackSide::Source, 120},
    {u"IN", 2, JackSide::Destination, 174},
};

// Per-control state copied from the creation parameter. pressed holds the jack under the last
// button press and is empty when that press missed every jack.
struct LweaveBlock {
    RoutingMatrix matrix = nullptr;
    HINSTANCE instance = nullptr;
    HBITMAP jackLit = nullptr;
    HBITMAP jackDark = nullptr;
    HWND muteButtons[2] = {};
    std::optional<Jack> pressed;
};

// Finds the column for the jack's kind and side and stacks the rows downward; any kind other than
// 0 or 2 gives an empty rectangle at the origin. Kind 2, destination, index 3 gives {174, 104,
// 196, 118}.
RECT BoxOf(const Jack& jack) {
    for (const BayColumn& column : kColumns) {
        if (column.kind == jack.kind && column.side == jack.side) {
            const int top = kRowTop + kRowPitch * static_cast<int>(jack.index);
            return RECT{column.x, top, column.x + kBoxWidth, top + kBoxHeight};
        }
    }
    return RECT{0, 0, 0, 0};
}

// Returns the centre of the box using integer halves, so the jack above gives (185, 111).
POINT CentreOf(const Jack& jack) {
    const RECT box = BoxOf(jack);
    return POINT{(box.left + box.right) / 2, (box.top + box.bottom) / 2};
}

// Tests the boxes column by column and returns the first that holds the point, or nullopt in gaps
// and margins.
std::optional<Jack> BayJackAt(POINT point) {
    for (const BayColumn& column : kColumns) {
        for (uint32_t i = 0; i < kPorts; ++i) {
            const Jack jack{column.kind, column.side, i};
            const RECT box = BoxOf(jack);
            if (PtInRect(&box, point)) {
                return jack;
            }
        }
    }
    return std::nullopt;
}

// Creates a geometric pen for this one stroke and deletes it after drawing, so no pen outlives the
// call.
void Stroke(HDC dc, const POINT (&points)[4], int width, COLORREF color) {
    const LOGBRUSH brush{BS_SOLID, color, 0};
    HPEN pen =
        ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_JOIN_BEVEL, static_cast<DWORD>(width), &brush, 0, nullptr);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(pen));
    PolyBezier(dc, points, 4);
    SelectObject(dc, old);
    DeleteObject(reinterpret_cast<HGDIOBJ>(pen));
}

void Paint(HWND window, const LweaveBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, RGB(24, 26, 29));
    HBRUSH rim = CreateSolidBrush(RGB(58, 62, 68));
    FrameRect(dc, &client, rim);
    DeleteObject(reinterpret_cast<HGDIOBJ>(rim));
    HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HGDIOBJ>(KitFont(0)));
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, TA_CENTER | TA_TOP);
    SetTextColor(dc, RGB(200, 204, 210));
    // The headings centre over each OUT/IN pair: (12 + 66 + 22) / 2 = 50 for MME and (120 + 174 +
    // 22) / 2 = 158 for ASIO.
    TextOutW(dc, (kColumns[0].x + kColumns[1].x + kBoxWidth) / 2, 4, u"MME", -1);
    TextOutW(dc, (kColumns[2].x + kColumns[3].x + kBoxWidth) / 2, 4, u"ASIO", -1);
    for (const BayColumn& column : kColumns) {
        // Source labels are grey and destination labels are amber.
        SetTextColor(dc, column.side == JackSide::Source ? RGB(150, 151, 152) : RGB(240, 170, 40));
        TextOutW(dc, column.x + kBoxWidth / 2, 22, column.label, -1);
        for (uint32_t i = 0; i < kPorts; ++i) {
            const Jack jack{column.kind, column.side, i};
            const RECT box = BoxOf(jack);
            // Only the pressed jack is drawn lit.
            const bool lit = block.pressed.has_value() && *block.pressed == jack;
            DrawBitmap(dc, lit ? block.jackLit : block.jackDark, box.left + 6, box.top + 2, 10, 10);
        }
    }
    // The previous font is put back before the cables, which draw no text.
    if (oldFont != nullptr) {
        SelectObject(dc, oldFont);
    }
    for (const BayColumn& column : kColumns) {
        if (column.side != JackSide::Source) {
            continue;
        }
        for (uint32_t i = 0; i < kPorts; ++i) {
            const Jack source{column.kind, column.side, i};
            const auto end = CableEnd(block.matrix, source);
            // Destinations past the 8 rows shown have no box here, so their cables are skipped.
            if (!end.has_value() || end->index >= kPorts) {
                continue;
            }
            const POINT from = CentreOf(source);
            const POINT to = CentreOf(*end);
            // Both inner control points sit 14 px below their ends, so every cable sags downward.
            const POINT points[4] = {from, {from.x, from.y + 14}, {to.x, to.y + 14}, to};
            // A 5 px black stroke under a 3 px coloured one leaves a 1 px dark edge on each side.
            // Kind 0 is red and kind 2 is cyan.
            Stroke(dc, points, 5, RGB(0, 0, 0));
            Stroke(dc, points, 3, column.kind == 0 ? RGB(220, 60, 50) : RGB(40, 200, 210));
        }
    }
    EndPaint(window, &paint);
}

void Notify(HWND window) {
    NotifyParent(window, 0);
}

// The press is cleared first, so its lamp goes dark whatever follows. Without both a pressed jack
// and a jack under the release, the control only repaints and the parent is not notified.
void Release(HWND window, LweaveBlock& block, POINT point) {
    const std::optional<Jack> released = BayJackAt(point);
    const std::optional<Jack> pressed = block.pressed;
    block.pressed.reset();
    if (!pressed.has_value() || !released.has_value()) {
        InvalidateRect(window, nullptr, FALSE);
        return;
    }
    // When the same jack is pressed and released, its cable comes off; for a destination this goes
    // through the source feeding it.
    if (*pressed == *released) {
        if (released->side == JackSide::Source) {
            RemoveCable(block.matrix, *released);
        } else if (const auto source = SourceInto(block.matrix, *released); source.has_value()) {
            RemoveCable(block.matrix, *source);
        }
    } else if (pressed->side != released->side) {
        const bool fromSource = pressed->side == JackSide::Source;
        ConnectCable(block.matrix, fromSource ? *pressed : *released, fromSource ? *released : *pressed);
    }
    InvalidateRect(window, nullptr, FALSE);
    Notify(window);
}

} // namespace

LRESULT CALLBACK LweaveProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LweaveBlock* block = BlockOf<LweaveBlock>(window);
    if (message == WM_CREATE) {
        if (CreateBlock<LweaveBlock>(window, lParam) != 0) {
            return -1;
        }
        block = BlockOf<LweaveBlock>(window);
        // The toggle ids follow the bay's own id: id + 1 for kind 0 and id + 2 for kind 2, both 22
        // px above the bottom edge.
        const int id = static_cast<int>(GetWindowLongPtrW(window, GWLP_ID));
        block->muteButtons[0] = CreateToggleButton(block->instance, window, id + 1, 6, kHeight - 22,
                                                   u"LWEAVEMUTE_F", u"LWEAVEMUTE");
        block->muteButtons[1] = CreateToggleButton(block->instance, window, id + 2, 114, kHeight - 22,
                                                   u"LWEAVEMUTE_F", u"LWEAVEMUTE");
        // The toggles start checked or unchecked from the matrix's current linkMute.
        for (int i = 0; i < 2; ++i) {
            const uint32_t kind = i == 0 ? 0 : 2;
            SendMessageW(block->muteButtons[i], BM_SETCHECK,
                         Entry(block->matrix, kind, 0).linkMute != 0 ? 1 : 0, 0);
        }
        return 0;
    }
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
    case WM_DESTROY:
        DestroyBlock<LweaveBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT:
        Paint(window, *block);
        return 0;
    case WM_LBUTTONDOWN:
        // A press between jacks stores nullopt and takes no capture. The repaint lights the
        // pressed jack or clears an old lamp.
        block->pressed = BayJackAt(point);
        if (block->pressed.has_value()) {
            SetCapture(window);
        }
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_LBUTTONUP:
        // The capture is dropped before Release, whichever jack the press or release hit.
        if (GetCapture() == window) {
            ReleaseCapture();
        }
        Release(window, *block, point);
        return 0;
    case WM_COMMAND: {
        const int id = static_cast<int>(GetWindowLongPtrW(window, GWLP_ID));
        // Maps a child's id back to 0 or 1. With bay id 300, button 302 gives 1 and flips kind 2,
        // and any other id is ignored.
        const int which = LOWORD(wParam) - id - 1;
        if (which == 0 || which == 1) {
            int32_t& mute = Entry(block->matrix, which == 0 ? 0 : 2, 0).linkMute;
            mute = mute != 0 ? 0 : 1;
            SendMessageW(block->muteButtons[which], BM_SETCHECK, static_cast<WPARAM>(mute), 0);
            Notify(window);
        }
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace detail

// Rejects a null matrix with ERROR_INVALID_PARAMETER. The control always has the fixed 216 by 214
// size, and its lamp bitmaps come from GetBitmap by resource name.
HWND CreateLweaveBay(HINSTANCE instance, HWND parent, int id, int x, int y, LinkWeaveEntry* matrix) {
    if (matrix == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    detail::LweaveBlock block;
    block.matrix = matrix;
    block.instance = instance;
    block.jackLit = GetBitmap(instance, u"LW_JAK_N");
    block.jackDark = GetBitmap(instance, u"LW_JAK_F");
    return detail::CreateControl(kLweaveClass, parent, id, x, y, detail::kWidth, detail::kHeight, instance,
                                 &block);
}

} // namespace kalix::panelkit
