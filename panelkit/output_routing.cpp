// Arv_OutputRoutingClass: the output-channel map window.
#include "panelkit/controls.h"
#include "panelkit/kit_state.h"
#include "panelkit/routing_windows.h"
#include "panelkit/tool_window.h"
#include "platform/gui/dialogs.h"

#include <string>

namespace kalix::panelkit {
namespace detail {
namespace {

constexpr SIZE kDefaultSize{135, 269};
constexpr int32_t kChannels = 8;
constexpr COLORREF kNumberText = RGB(150, 151, 152);
constexpr COLORREF kNumberBack = RGB(22, 24, 26);

struct OutputRoutingBlock {
    WORD commandId = kOutputRoutingCommand;
    int32_t channels = kChannels;
    int32_t* map = nullptr;
    HBITMAP backgroundUnlinked = nullptr;
    HBITMAP backgroundLinked = nullptr;
    bool stereoLink = false;
    HINSTANCE instance = nullptr;
    HWND owner = nullptr;
    HWND decrement[kOutputRows] = {};
    HWND increment[kOutputRows] = {};
    HWND numbers[kOutputRows] = {};
    HWND linkButton = nullptr;
};

int RowY(int row) {
    return 34 + 23 * row;
}

// Entries from files and other programs may hold anything; a row shows only 1-8.
void NormaliseRow(OutputRoutingBlock& block, int row) {
    // An out-of-range entry falls back to the row's own channel, so row 5 holding 12 or -1 becomes
    // 5 and shows "6". Callers run this before reading an entry, so ShowNumber and Step only see
    // values in 0-7.
    if (block.map[row] < 0 || block.map[row] >= block.channels) {
        block.map[row] = row;
    }
}

void ShowNumber(const OutputRoutingBlock& block, int row) {
    // The entry plus one is written as decimal ASCII digits, each widened to one char16_t for the
    // wide WM_SETTEXT, so entry 3 shows as "4".
    const std::u16string text = [&] {
        const std::string digits = std::to_string(block.map[row] + 1);
        return std::u16string(digits.begin(), digits.end());
    }();
    SendMessageW(block.numbers[row], WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void ShowAllNumbers(OutputRoutingBlock& block) {
    // Each row is normalised as it is shown, so showing the window also repairs a bad entry in the
    // record itself.
    for (int row = 0; row < kOutputRows; ++row) {
        NormaliseRow(block, row);
        ShowNumber(block, row);
    }
}

void ShowPartnerButtons(const OutputRoutingBlock& block) {
    // Only odd rows are partners. While linked, rows 1, 3, 5 and 7 lose their buttons and follow
    // rows 0, 2, 4 and 6 through Step.
    for (int row = 1; row < kOutputRows; row += 2) {
        const int show = block.stereoLink ? SW_HIDE : SW_SHOWNORMAL;
        ShowWindow(block.decrement[row], show);
        ShowWindow(block.increment[row], show);
    }
}

// Steps row `row` (and its partner while linked) by `delta` when every one stays in range.
void Step(OutputRoutingBlock& block, int row, int delta) {
    // row ^ 1 pairs 0 with 1, 2 with 3 and so on. The first pass checks every affected row before
    // anything is written, so a linked pair moves together or not at all: with rows 0 and 1 at 6
    // and 7, +1 would give 8 for row 1, so neither changes.
    const int rows[2] = {row, row ^ 1};
    const int count = block.stereoLink ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        NormaliseRow(block, rows[i]);
        const int32_t next = block.map[rows[i]] + delta;
        if (next < 0 || next >= block.channels) {
            return;
        }
    }
    for (int i = 0; i < count; ++i) {
        block.map[rows[i]] += delta;
        ShowNumber(block, rows[i]);
    }
}

void Reset(HWND window, OutputRoutingBlock& block) {
    // Declining the prompt leaves the map and link untouched and sends no notification.
    if (MessageBoxW(window, u"Are you sure ?", u"Reset output channels", MB_OKCANCEL) != IDOK) {
        return;
    }
    // Row r gets channel r and the link is dropped; the partner buttons reappear and the link
    // button is unchecked to match.
    for (int row = 0; row < kOutputRows; ++row) {
        block.map[row] = row;
        ShowNumber(block, row);
    }
    block.stereoLink = false;
    ShowPartnerButtons(block);
    SendMessageW(block.linkButton, BM_SETCHECK, BST_UNCHECKED, 0);
    NotifyOwner(window, block.owner, block.commandId);
    // Hiding and showing again delivers WM_SHOWWINDOW with a nonzero wParam, so the procedure runs
    // ShowAllNumbers once more.
    ShowWindow(window, SW_HIDE);
    ShowWindow(window, SW_SHOW);
    InvalidateRect(window, nullptr, FALSE);
}

void Command(HWND window, OutputRoutingBlock& block, WORD id) {
    // A row comes from subtracting the first id, so 6291 steps row 3 up. The owner is notified
    // even when Step leaves the map unchanged at a range end.
    if (id >= kIncrementButtonFirstId && id < kIncrementButtonFirstId + kOutputRows) {
        Step(block, id - kIncrementButtonFirstId, +1);
        NotifyOwner(window, block.owner, block.commandId);
    } else if (id >= kDecrementButtonFirstId && id < kDecrementButtonFirstId + kOutputRows) {
        Step(block, id - kDecrementButtonFirstId, -1);
        NotifyOwner(window, block.owner, block.commandId);
    } else if (id == kStereoLinkButtonId) {
        // Toggling the link changes only which buttons show and which background Paint picks; no
        // map entry is touched.
        block.stereoLink = !block.stereoLink;
        ShowPartnerButtons(block);
        SendMessageW(block.linkButton, BM_SETCHECK, block.stereoLink ? BST_CHECKED : BST_UNCHECKED, 0);
        InvalidateRect(window, nullptr, FALSE);
        NotifyOwner(window, block.owner, block.commandId);
    } else if (id == kOutputResetMenuId) {
        Reset(window, block);
    }
}

void Paint(HWND window, const OutputRoutingBlock& block) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillSolid(dc, client, RGB(18, 19, 21));
    // WM_ERASEBKGND is swallowed, so this fill and the link-state picture are all that clears the
    // client area.
    HBITMAP background = block.stereoLink ? block.backgroundLinked : block.backgroundUnlinked;
    const SIZE size = BitmapSize(background);
    DrawBitmap(dc, background, 0, 0, size.cx, size.cy);
    EndPaint(window, &paint);
}

LRESULT Create(HWND window, LPARAM lParam) {
    // A nonzero result from CreateBlock makes WM_CREATE return -1, which makes window creation
    // fail.
    if (CreateBlock<OutputRoutingBlock>(window, lParam) != 0) {
        return -1;
    }
    OutputRoutingBlock& block = *BlockOf<OutputRoutingBlock>(window);
    for (int row = 0; row < kOutputRows; ++row) {
        const int y = RowY(row);
        block.decrement[row] = CreateToggleButton(block.instance, window, kDecrementButtonFirstId + row, 48,
                                                  y, u"OUTPUT_ROUTING_DOWN", u"OUTPUT_ROUTING_DOWN");
        NormaliseRow(block, row);
        block.numbers[row] = CreateSmallText(block.instance, window, kChannelNumberFirstId + row, 70, y, 20,
                                             23, kNumberText, kNumberBack, u"");
        ShowNumber(block, row);
        block.increment[row] = CreateToggleButton(block.instance, window, kIncrementButtonFirstId + row, 92,
                                                  y, u"OUTPUT_ROUTING_UP", u"OUTPUT_ROUTING_UP");
    }
    block.linkButton = CreateToggleButton(block.instance, window, kStereoLinkButtonId, 48, 217,
                                          u"OUTPUT_ROUTING_LINK_OFF", u"OUTPUT_ROUTING_LINK_ON");
    return 0;
}

} // namespace

LRESULT CALLBACK OutputRoutingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The block is null for messages that arrive before WM_CREATE or after DestroyBlock; those go
    // to the default procedure.
    OutputRoutingBlock* block = BlockOf<OutputRoutingBlock>(window);
    if (message == WM_CREATE) {
        return Create(window, lParam);
    }
    if (block == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // Messages HideOnClose consumes never reach the switch below.
    if (HideOnClose(window, message, wParam)) {
        return 0;
    }
    switch (message) {
    case WM_DESTROY:
        DestroyBlock<OutputRoutingBlock>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_PAINT:
        Paint(window, *block);
        return 0;
    case WM_SHOWWINDOW:
        // Each time the window becomes visible, the numbers are reread from the record, which may
        // have changed while it was hidden.
        if (wParam != FALSE) {
            ShowAllNumbers(*block);
        }
        return 0;
    case WM_LBUTTONUP:
        // A click on the window's own background also notifies the owner.
        NotifyOwner(window, block->owner, block->commandId);
        return 0;
    case WM_COMMAND:
        Command(window, *block, LOWORD(wParam));
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace detail

HWND CreateOutputRoutingWindow(HINSTANCE instance, HWND owner, int32_t* outputSource, WORD commandId) {
    // A null map is refused before any window exists, leaving ERROR_INVALID_PARAMETER as the last
    // error.
    if (outputSource == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The block is filled on the stack and its address passed to CreateToolWindow; Create then
    // reaches the window's block through BlockOf. Both backgrounds are loaded up front, so Paint
    // only chooses between them.
    detail::OutputRoutingBlock block;
    block.commandId = commandId;
    block.map = outputSource;
    block.instance = instance;
    block.owner = owner;
    block.backgroundUnlinked = GetBitmap(instance, u"OUTPUT_ROUTING_MAIN_OFF");
    block.backgroundLinked = GetBitmap(instance, u"OUTPUT_ROUTING_MAIN_ON");
    return detail::CreateToolWindow(instance, owner, kOutputRoutingClass, u"LinkWEAVE Routing",
                                    block.backgroundUnlinked, detail::kDefaultSize, kOutputResetMenuId,
                                    &block);
}

} // namespace kalix::panelkit
