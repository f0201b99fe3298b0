// Arv_LweaveAdvanceClass: the device-routing patch bay window.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"
#include "panelkit/patch_bay.h"
#include "panelkit/routing_windows.h"
#include "panelkit/tool_window.h"
#include "platform/gui/dialogs.h"

#include <array>

namespace kalix::panelkit {
namespace detail {
namespace {

// Runs a floating tool window in which the user patches audio sources to destinations by dragging
// cables between jacks, reading and writing the routing through the RoutingMatrix.
// CreateLweaveAdvanceWindow fills a LweaveAdvanceBlock that CreateBlock copies onto the window at
// WM_CREATE, and Create then adds the pens and the three link-mute toggles. ButtonDown lifts a
// cable or starts one, Move follows the pointer and lights the jack under it, and ButtonUp or
// CaptureLost ends the drag through EndDrag and tells the owner. Command handles the mute toggles
// and the reset menu, and Paint draws off screen through DrawBay and then brings the toggles in
// line with the matrix.
constexpr SIZE kDefaultSize{310, 312};
constexpr int kFamilies = 5; // MME, WDM, ASIO, INPUT (by source kind), then the rubber band
constexpr int kRubberBand = 4;
constexpr int kStrokes = 4;
// Each cable is stroked four times, widest and darkest first: for MME that is 10 px at level 0, 7
// px at 80, 4 px at 160 and 1 px at 240 of red, so the narrower, brighter strokes land on top and
// the cable shades toward a bright core.
constexpr int kStrokeWidths[kStrokes] = {10, 7, 4, 1};
constexpr int kStrokeLevels[kStrokes] = {0, 80, 160, 240};
// Which of red, green and blue each family lights.
constexpr bool kFamilyChannels[kFamilies][3] = {
    {true, false, false}, // MME: red
    {false, true, false}, // WDM: green
    {false, true, true},  // ASIO: cyan
    {true, false, true},  // INPUT: magenta
    {true, true, false},  // rubber band: yellow
};

// Per-window state. The caller's copy leaves the pens null and Create makes them, while
// muteButtons and the drag fields are only filled once the window exists.
struct LweaveAdvanceBlock {
    RoutingMatrix matrix = nullptr;
    HINSTANCE instance = nullptr;
    HWND owner = nullptr;
    WORD commandId = kLweaveAdvanceCommand;
    HBITMAP background = nullptr;
    HBITMAP jackLit = nullptr;
    HBITMAP jackDark = nullptr;
    // Link-mute toggles for client kinds 0, 1 and 2 in that order; Command and Paint index them by
    // kind.
    HWND muteButtons[3] = {};
    // Which jacks are drawn lit, indexed by kind, side (0 for source, 1 for destination, as Lit
    // maps it) and slot. Only a drag sets entries, and EndDrag clears them all.
    bool highlight[kClientKindCount][2][kChannelSlotsPerKind] = {};
    // The drag: its fixed end, the jack last hovered, where the band starts and the pointer.
    bool mouseDown = false;
    bool dragging = false;
    // origin is the end that stays fixed while dragging; target is the jack under the pointer, or
    // empty between jacks.
    Jack origin;
    std::optional<Jack> target;
    POINT bandStart{};
    POINT pointer{};
    // Control points of the rubber band from bandStart to pointer, rebuilt by UpdateBand.
    POINT band[4] = {};
    // One pen per family and stroke, owned by the block and deleted at WM_DESTROY.
    HPEN pens[kFamilies][kStrokes] = {};
};

bool& Lit(LweaveAdvanceBlock& block, const Jack& jack) {
    return block.highlight[jack.kind][jack.side == JackSide::Source ? 0 : 1][jack.index];
}

// Each stroke's level goes into the family's lit channels and the other channels stay 0. ASIO
// stroke 3 is therefore RGB(0, 240, 240), and stroke 0 is black for every family.
void MakePens(LweaveAdvanceBlock& block) {
    for (int family = 0; family < kFamilies; ++family) {
        for (int stroke = 0; stroke < kStrokes; ++stroke) {
            const auto level = static_cast<BYTE>(kStrokeLevels[stroke]);
            const bool* on = kFamilyChannels[family];
            const LOGBRUSH brush{BS_SOLID, RGB(on[0] ? level : 0, on[1] ? level : 0, on[2] ? level : 0), 0};
            block.pens[family][stroke] =
                ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_JOIN_BEVEL,
                             static_cast<DWORD>(kStrokeWidths[stroke]), &brush, 0, nullptr);
        }
    }
}

// Frees each non-null pen and nulls its slot, so a second call does nothing.
void DeletePens(LweaveAdvanceBlock& block) {
    for (auto& family : block.pens) {
        for (HPEN& pen : family) {
            if (pen != nullptr) {
                DeleteObject(reinterpret_cast<HGDIOBJ>(pen));
                pen = nullptr;
            }
        }
    }
}

// Draws the same curve once with each of the family's pens in stroke order, putting back the
// previously selected object after each pass.
void StrokeCable(HDC dc, const LweaveAdvanceBlock& block, int family, const POINT (&points)[4]) {
    for (HPEN pen : block.pens[family]) {
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(pen));
        PolyBezier(dc, points, 4);
        if (old != nullptr) {
            SelectObject(dc, old);
        }
    }
}

// Composes the whole bay in this order: fill, the background at its own bitmap size, a 10 by 10
// lamp for every jack, one cable for each patched source, and the rubber band on top while
// dragging.
void DrawBay(HDC dc, LweaveAdvanceBlock& block, const RECT& client) {
    FillSolid(dc, client, RGB(18, 19, 21));
    const SIZE backSize = BitmapSize(block.background);
    DrawBitmap(dc, block.background, 0, 0, backSize.cx, backSize.cy);
    for (const JackColumn& column : kJackColumns) {
        for (uint32_t i = 0; i < column.jacks; ++i) {
            const Jack jack{column.kind, column.side, i};
            const RECT box = JackBox(jack);
            DrawBitmap(dc, Lit(block, jack) ? block.jackLit : block.jackDark, box.left + 8, box.top + 4, 10,
                       10);
        }
    }
    // Cables are found from the source side only, so each patched pair is drawn once.
    for (const JackColumn& column : kJackColumns) {
        if (column.side != JackSide::Source) {
            continue;
        }
        for (uint32_t i = 0; i < column.jacks; ++i) {
            const Jack source{column.kind, column.side, i};
            if (const auto end = CableEnd(block.matrix, source); end.has_value()) {
                const CableCurve curve = CableBetween(JackCentre(source), JackCentre(*end));
                // The source column's kind picks the colour family, so a cable takes the colour of
                // the kind it starts from.
                StrokeCable(dc, block, static_cast<int>(column.kind), curve.points);
            }
        }
    }
    if (block.dragging) {
        StrokeCable(dc, block, kRubberBand, block.band);
    }
}

void Paint(HWND window, LweaveAdvanceBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    // Drawn off screen first, so a drag never shows a half-drawn bay.
    HDC memory = CreateCompatibleDC(dc);
    // With the client rectangle starting at 0, 0, right and bottom are its width and height, so
    // the canvas matches the client.
    HBITMAP canvas = CreateCompatibleBitmap(dc, client.right, client.bottom);
    HGDIOBJ old = SelectObject(memory, reinterpret_cast<HGDIOBJ>(canvas));
    DrawBay(memory, block, client);
    BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DeleteObject(reinterpret_cast<HGDIOBJ>(canvas));
    DeleteDC(memory);
    EndPaint(window, &paint);
    // After painting, each toggle is compared with linkMute of entry 0 for its kind and gets
    // BM_SETCHECK only when they differ. A matrix changed from elsewhere therefore shows on the
    // next repaint.
    for (uint32_t kind = 0; kind < 3; ++kind) {
        const WPARAM check = Entry(block.matrix, kind, 0).linkMute != 0 ? BST_CHECKED : BST_UNCHECKED;
        if (SendMessageW(block.muteButtons[kind], BM_GETCHECK, 0, 0) != static_cast<LRESULT>(check)) {
            SendMessageW(block.muteButtons[kind], BM_SETCHECK, check, 0);
        }
    }
}

void UpdateBand(LweaveAdvanceBlock& block) {
    const CableCurve curve = CableBetween(block.bandStart, block.pointer);
    std::copy(std::begin(curve.points), std::end(curve.points), block.band);
}

// Returns the block to idle: no lamps, no drag, no target and a zeroed band. The matrix is left as
// it is.
void EndDrag(LweaveAdvanceBlock& block) {
    for (auto& kind : block.highlight) {
        for (auto& side : kind) {
            std::fill(std::begin(side), std::end(side), false);
        }
    }
    block.mouseDown = false;
    block.dragging = false;
    block.target.reset();
    std::fill(std::begin(block.band), std::end(block.band), POINT{0, 0});
}

void ButtonDown(HWND window, LweaveAdvanceBlock& block, POINT point) {
    const std::optional<Jack> pressed = JackAt(point);
    // A press between jacks returns at once, with no capture and no drag.
    if (!pressed.has_value()) {
        return;
    }
    EndDrag(block); // nothing of an earlier drag stays lit
    SetCapture(window);
    block.origin = *pressed;
    // With no cable to lift, the band starts at the pressed point itself; the branches below move
    // it to the far end's centre.
    block.bandStart = point;
    // Pressing either end of a cable lifts it; the drag then holds its other end.
    if (pressed->side == JackSide::Destination) {
        if (const auto source = SourceInto(block.matrix, *pressed); source.has_value()) {
            RemoveCable(block.matrix, *source);
            // The cable's source becomes the fixed end, so pressing a destination picks up that
            // destination end.
            block.origin = *source;
            block.bandStart = JackCentre(*source);
        }
    } else if (const auto end = CableEnd(block.matrix, *pressed); end.has_value()) {
        RemoveCable(block.matrix, *pressed);
        block.origin = *end;
        block.bandStart = JackCentre(*end);
    }
    block.mouseDown = true;
    block.dragging = true;
    // target starts as the pressed jack, so Move only relights once the pointer leaves it.
    block.target = *pressed;
    block.pointer = point;
    Lit(block, block.origin) = true;
    // The pressed jack is also lit when its side differs from origin's. That happens only when a
    // cable was lifted and the press is on its far end.
    if (pressed->side != block.origin.side) {
        Lit(block, *pressed) = true;
    }
    UpdateBand(block);
    InvalidateRect(window, nullptr, FALSE);
}

// Only a move with a button or key held follows the drag.
void Move(HWND window, LweaveAdvanceBlock& block, WPARAM keys, POINT point) {
    // keys holds the MK_ flags of WM_MOUSEMOVE. A move with none of them, or outside kDragArea,
    // leaves the band where it is.
    if (!block.dragging || keys == 0 || !PtInRect(&kDragArea, point)) {
        return;
    }
    const std::optional<Jack> hovered = JackAt(point);
    if (hovered != block.target) {
        // The old target goes dark unless it is the origin, whose lamp stays on for the whole
        // drag.
        if (block.target.has_value() && !(*block.target == block.origin)) {
            Lit(block, *block.target) = false;
        }
        block.target = hovered;
        // Only jacks on the other side from origin light up, marking where a drop would connect.
        if (hovered.has_value() && hovered->side != block.origin.side) {
            Lit(block, *hovered) = true;
        }
    }
    block.pointer = point;
    UpdateBand(block);
    RECT client{};
    GetClientRect(window, &client);
    RECT area{};
    // Only the part of kDragRepaint inside the client is invalidated, and nothing is when they do
    // not overlap.
    if (IntersectRect(&area, &kDragRepaint, &client)) {
        InvalidateRect(window, &area, FALSE);
    }
}

void ButtonUp(HWND window, LweaveAdvanceBlock& block, POINT point) {
    const std::optional<Jack> released = JackAt(point);
    if (block.dragging) {
        // A drop on a jack of the other side connects, with the source passed first whichever end
        // was held. A drop on the same side or between jacks leaves a lifted cable removed.
        if (released.has_value() && released->side != block.origin.side) {
            const bool originIsSource = block.origin.side == JackSide::Source;
            ConnectCable(block.matrix, originIsSource ? block.origin : *released,
                         originIsSource ? *released : block.origin);
        }
    } else if (released.has_value()) {
        // The button went down outside every jack: releasing on one takes a cable off it.
        if (released->side == JackSide::Destination) {
            if (const auto source = SourceInto(block.matrix, *released); source.has_value()) {
                RemoveCable(block.matrix, *source);
            }
        } else {
            RemoveCable(block.matrix, *released);
        }
    }
    // The owner is notified on every release, even when nothing changed.
    EndDrag(block);
    InvalidateRect(window, nullptr, FALSE);
    NotifyOwner(window, block.owner, block.commandId);
    // EndDrag has already run, so the WM_CAPTURECHANGED that ReleaseCapture brings finds dragging
    // false, and CaptureLost does not notify a second time.
    if (GetCapture() == window) {
        ReleaseCapture();
    }
}

// The mouse was taken away in the middle of a drag (another window captured it): the
// lifted cable stays out, as when it is dropped outside every jack.
void CaptureLost(HWND window, LweaveAdvanceBlock& block, HWND newCapture) {
    // The lParam of WM_CAPTURECHANGED is the window taking the capture. Nothing happens when no
    // drag is running or when the capture goes to this window itself.
    if (!block.dragging || newCapture == window) {
        return;
    }
    EndDrag(block);
    InvalidateRect(window, nullptr, FALSE);
    NotifyOwner(window, block.owner, block.commandId);
}

void Command(HWND window, LweaveAdvanceBlock& block, WORD id) {
    // The three toggles have ids from kLinkMuteButtonFirstId up, and the offset is the client
    // kind, so the id one above the first flips kind 1's linkMute.
    if (id >= kLinkMuteButtonFirstId && id < kLinkMuteButtonFirstId + 3) {
        const uint32_t kind = id - kLinkMuteButtonFirstId;
        int32_t& mute = Entry(block.matrix, kind, 0).linkMute;
        // Flips between 0 and 1 and shows the new value on the button.
        mute = mute != 0 ? 0 : 1;
        SendMessageW(block.muteButtons[kind], BM_SETCHECK, static_cast<WPARAM>(mute), 0);
        NotifyOwner(window, block.owner, block.commandId);
    } else if (id == kLweaveResetMenuId) {
        // The reset runs only after OK in the confirmation box; Cancel changes nothing. After the
        // reset the window is hidden, shown again and repainted in full.
        if (MessageBoxW(window, u"Are you sure ?", u"Reset LinkWEAVE settings", MB_OKCANCEL) == IDOK) {
            ResetRouting(block.matrix);
            EndDrag(block);
            NotifyOwner(window, block.owner, block.commandId);
            ShowWindow(window, SW_HIDE);
            ShowWindow(window, SW_SHOW);
            InvalidateRect(window, nullptr, FALSE);
        }
    }
}

LRESULT Create(HWND window, LPARAM lParam) {
    // If the block cannot be made, the creation fails with -1 before any pen or button exists.
    if (CreateBlock<LweaveAdvanceBlock>(window, lParam) != 0) {
        return -1;
    }
    LweaveAdvanceBlock& block = *BlockOf<LweaveAdvanceBlock>(window);
    MakePens(block);
    // The toggles sit at y 37 at these x positions. Their WM_COMMAND messages come back to this
    // window and reach Command.
    constexpr int kButtonX[3] = {89, 176, 224};
    for (int i = 0; i < 3; ++i) {
        block.muteButtons[i] = CreateToggleButton(block.instance, window, kLinkMuteButtonFirstId + i,
                                                  kButtonX[i], 37, u"LW_BTN_F", u"LW_BTN_N");
    }
    return 0;
}

} // namespace

LRESULT CALLBACK LweaveAdvanceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LweaveAdvanceBlock* block = BlockOf<LweaveAdvanceBlock>(window);
    // WM_CREATE is handled before the null check because the block only exists once Create has
    // run.
    if (message == WM_CREATE) {
        return Create(window, lParam);
    }
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // HideOnClose sees every message once a block exists, and a true result ends the message here.
    if (HideOnClose(window, message, wParam)) {
        return 0;
    }
    // This is decoded for every message but only the mouse messages use it.
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
    case WM_DESTROY:
        // The pens live in the block, so they are deleted before the block is freed.
        DeletePens(*block);
        DestroyBlock<LweaveAdvanceBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        // Erasing is skipped because Paint covers the whole client from its off-screen copy.
        return 0;
    case WM_PAINT:
        Paint(window, *block);
        return 0;
    case WM_LBUTTONDOWN:
        ButtonDown(window, *block, point);
        return 0;
    case WM_MOUSEMOVE:
        Move(window, *block, wParam, point);
        return 0;
    case WM_LBUTTONUP:
        ButtonUp(window, *block, point);
        return 0;
    case WM_CAPTURECHANGED:
        CaptureLost(window, *block, reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_COMMAND:
        Command(window, *block, LOWORD(wParam));
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace detail

// Rejects a null matrix with ERROR_INVALID_PARAMETER. The block built here is passed by address as
// the creation parameter and copied by CreateBlock at WM_CREATE. Its bitmaps come from GetBitmap
// by resource name, and the background also goes to CreateToolWindow.
HWND CreateLweaveAdvanceWindow(HINSTANCE instance, HWND owner, LinkWeaveEntry* matrix, WORD commandId) {
    if (matrix == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    detail::LweaveAdvanceBlock block;
    block.matrix = matrix;
    block.instance = instance;
    block.owner = owner;
    block.commandId = commandId;
    block.background = GetBitmap(instance, u"LW_F_VIRTUAL");
    block.jackLit = GetBitmap(instance, u"LW_JAK_N");
    block.jackDark = GetBitmap(instance, u"LW_JAK_F");
    return detail::CreateToolWindow(instance, owner, kLweaveAdvanceClass, u"LinkWEAVE", block.background,
                                    detail::kDefaultSize, kLweaveResetMenuId, &block);
}

} // namespace kalix::panelkit
