/*
 * Builds the channel-strip page inside the main dialog and keeps its controls, its own copy of the
 * panel configuration and the shared meter memory in step. CreatePage sizes the hidden page from
 * its background picture and creates the controls. ApplyConfig then loads a record into them and
 * marks the page attached. After that, fader, mute and link messages arriving through OnMessage
 * edit config_, mirror the change to the pair partner when linked, and pass it to the owner.
 * UpdateMeters feeds each level through StepMeter and the shared memory, while DestroyPage
 * releases the windows and GDI objects and nulls every handle. PageContainer shows one page at a
 * time and destroys all of them on Clear.
 */
#include "panel/panel_page.h"

#include "panel/channel_strip_controls.h"
#include "panel/channel_strip_logic.h"
#include "panel/main_dialog.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_records.h"
#include "panelkit/kit.h"
#include "platform/gui/resources.h"

namespace kalix::panel {

namespace {
// The page leaves the dialog's right-hand column (the output-mode buttons) uncovered.
constexpr int kPageRightMargin = 85;

// Mute and link ids are their base plus the strip or pair index, and OnMessage maps a WM_COMMAND
// id back by range check and subtraction.
constexpr WORD kFirstMuteId = 12304;
constexpr WORD kFirstLinkId = 12320;
constexpr WORD kInputMeterId = 12352;
constexpr WORD kOutputMeterId = 12368;
// Fader ids are kFirstFaderId plus the channel; OnFader relies on this base having its low four
// bits clear, so masking them off recovers the base.
constexpr WORD kFirstFaderId = 12384;
constexpr WORD kFirstReadoutId = 12400;
constexpr int kButtonTop = 233;
// Each position table has exactly one entry per control of its kind and is indexed with the same
// loop counter that creates those controls.
constexpr int kMuteLeft[kStripCount] = {214, 270, 295, 351, 376, 432, 457, 513};
constexpr int kLinkLeft[kLinkCount] = {237, 318, 399, 480};
constexpr int kMeterTop = 55;
constexpr int kInputMeterLeft[kInputMeterCount] = {18, 35, 53, 70, 88, 105, 123, 140, 158, 175};
constexpr int kOutputMeterLeft[kOutputMeterCount] = {228, 270, 309, 351, 390, 432, 471, 513};
constexpr int kFaderTop = 47;
constexpr int kFaderLeft[kStripCount] = {240, 256, 321, 337, 402, 418, 483, 499};
constexpr int kReadoutTop = 213;
constexpr int kReadoutWidth = 36;
constexpr int kReadoutHeight = 12;
constexpr int kReadoutLeft[kStripCount] = {214, 254, 295, 335, 376, 416, 457, 497};
constexpr COLORREF kReadoutText = RGB(150, 151, 152);
constexpr COLORREF kReadoutBack = RGB(22, 24, 26);
constexpr COLORREF kPageBrush = RGB(235, 235, 235);

// The other channel of a pair: an even channel pairs with the next one and an odd channel with the
// previous, so 2 gives 3 and 5 gives 4, and channel / 2 is the pair index both share.
std::size_t Partner(std::size_t channel) {
    return channel % 2 == 0 ? channel + 1 : channel - 1;
}

// A missing button reads as unchecked, so a toggle on it starts from off.
bool Checked(HWND button) {
    return button != nullptr && SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void SetChecked(HWND button, bool checked) {
    if (button != nullptr) {
        SendMessageW(button, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    }
}

void Show(HWND window, bool show) {
    if (window != nullptr) {
        ShowWindow(window, show ? SW_SHOW : SW_HIDE);
    }
}

// Draws the bar at the value and offers the same value as a hold, so peak holds follow the same
// stream of values as the bars.
void ShowMeter(HWND meter, int value) {
    if (meter != nullptr) {
        SendMessageW(meter, kMeterSetBar, static_cast<WPARAM>(value), 0);
        SendMessageW(meter, kMeterOfferHold, static_cast<WPARAM>(value), 0);
    }
}

} // namespace

ChannelPage::ChannelPage(PanelDialog* owner, MeterMemory& memory)
    : owner_(owner), memory_(memory), config_(UnreadPanelConfig()) {}

bool ChannelPage::CreatePage(HWND parent) {
    // Zeroes the shared meter memory so the meters do not continue from values left by an earlier
    // page.
    memory_.Clear();
    if (!Create(MAKEINTRESOURCEW(kPageDialogId), parent)) {
        return false;
    }
    // The page takes the background picture's height and its width less kPageRightMargin; Paint
    // still blits the full picture, and the part past the page edge is clipped.
    const SIZE size = panelkit::BitmapSize(panelkit::GetBitmap(nullptr, u"BAK_PAGE_CONTROL"));
    SetWindowPos(Handle(), nullptr, 0, 0, size.cx - kPageRightMargin, size.cy, SWP_NOZORDER);
    ShowWindow(Handle(), SW_HIDE);
    systemFont_ = CreateFontW(10, 8, 0, 0, 300, 0, 0, 0, 0, 0, 0, 0, 0, u"System");
    brush_ = CreateSolidBrush(kPageBrush);
    CreateControls();
    return true;
}

void ChannelPage::CreateControls() {
    // Without the control classes no control is created, every handle stays null, and each method
    // that sends to a control skips it through its null check.
    if (!RegisterChannelStripClasses()) {
        return; // the page shows its picture alone
    }
    const HWND page = Handle();
    for (std::size_t c = 0; c < kStripCount; ++c) {
        // Even strips are the left half of their pair and get the left-hand mute pictures.
        const bool left = c % 2 == 0;
        mutes_[c] = CreateBitmapButton(page, kMuteLeft[c], kButtonTop, static_cast<int>(kFirstMuteId + c),
                                       left ? u"BTN_MUTELEFT_OFF" : u"BTN_MUTERIGHT_OFF",
                                       left ? u"BTN_MUTELEFT_ON" : u"BTN_MUTERIGHT_ON");
        faders_[c] = CreateFader(page, kFaderLeft[c], kFaderTop, kFaderMinimum, kFaderMaximum,
                                 static_cast<int>(kFirstFaderId + c), u"FADER_BACK", u"FADER_KNOB_OFF",
                                 u"FADER_KNOB_ON");
        readouts_[c] = CreateLabel(page, kReadoutLeft[c], kReadoutTop, kReadoutWidth, kReadoutHeight,
                                   static_cast<int>(kFirstReadoutId + c), kReadoutText, kReadoutBack,
                                   u"0.0dB", kAlignCentre);
    }
    for (std::size_t k = 0; k < kLinkCount; ++k) {
        links_[k] = CreateBitmapButton(page, kLinkLeft[k], kButtonTop, static_cast<int>(kFirstLinkId + k),
                                       u"BTN_LINK_OFF", u"BTN_LINK_ON");
    }
    // All input meters share one control id and all output meters another; the page reaches them
    // only through their handles.
    for (std::size_t i = 0; i < kInputMeterCount; ++i) {
        inputMeters_[i] =
            CreateMeter(page, kInputMeterLeft[i], kMeterTop, kInputMeterId, u"PEAK_BACK", u"PEAK_FORE");
    }
    for (std::size_t j = 0; j < kOutputMeterCount; ++j) {
        outputMeters_[j] =
            CreateMeter(page, kOutputMeterLeft[j], kMeterTop, kOutputMeterId, u"PEAK_BACK", u"PEAK_FORE");
    }
}

void ChannelPage::ResetPeakHold() {
    // Counts the reset for PeakResets, then offers kHoldReset as the hold value to every meter
    // that exists.
    ++peakResets_;
    for (HWND meter : inputMeters_) {
        if (meter != nullptr) {
            SendMessageW(meter, kMeterOfferHold, kHoldReset, 0);
        }
    }
    for (HWND meter : outputMeters_) {
        if (meter != nullptr) {
            SendMessageW(meter, kMeterOfferHold, kHoldReset, 0);
        }
    }
}

// Only meters whose current level is zero are told to show empty; input i reads levels[i] and
// output j reads levels[16 + j].
void ChannelPage::RepaintSilentMeters(const Levels& levels) {
    for (std::size_t i = 0; i < kInputMeterCount; ++i) {
        if (levels[i] == 0 && inputMeters_[i] != nullptr) {
            SendMessageW(inputMeters_[i], kMeterShowEmpty, 0, 0);
        }
    }
    for (std::size_t j = 0; j < kOutputMeterCount; ++j) {
        if (levels[kOutputLevelOffset + j] == 0 && outputMeters_[j] != nullptr) {
            SendMessageW(outputMeters_[j], kMeterShowEmpty, 0, 0);
        }
    }
}

void ChannelPage::UpdateMeters(const Levels& levels) {
    // Keeps the levels for LastLevels before any meter is stepped.
    levels_ = levels;
    // StepMeter gets the new level and the remembered value, the meter shows tick.shown, and
    // tick.value replaces the memory shared with the other pages. Level bytes are reinterpreted as
    // int8_t, so 200 arrives as -56.
    const auto step = [](int8_t& remembered, uint8_t level, HWND meter) {
        const MeterTick tick = StepMeter(static_cast<int8_t>(level), remembered);
        ShowMeter(meter, tick.shown);
        remembered = static_cast<int8_t>(tick.value);
    };
    for (std::size_t i = 0; i < kInputMeterCount; ++i) {
        step(memory_.inputs[i], levels[i], inputMeters_[i]);
    }
    for (std::size_t j = 0; j < kOutputMeterCount; ++j) {
        step(memory_.outputs[j], levels[kOutputLevelOffset + j], outputMeters_[j]);
    }
}

void ChannelPage::ApplyConfig(const PanelConfigRecord& record) {
    // From here on, NotifyGains and OnLink pass the user's changes to the owner.
    attached_ = true;
    config_ = record;
    for (std::size_t c = 0; c < kStripCount; ++c) {
        SetChecked(mutes_[c], config_.outputMute[c] == 1);
        // Each link button is set twice, once by each strip of its pair, with the same flag.
        SetChecked(links_[c / 2], config_.pairLink[c / 2] == 1);
        if (faders_[c] != nullptr) {
            // The fader position is the raw gain step, and the readout shows GainText of that same
            // step.
            SendMessageW(faders_[c], SBM_SETPOS, config_.outputGain[c], 0);
        }
        if (readouts_[c] != nullptr) {
            const std::u16string text = GainText(config_.outputGain[c]);
            SendMessageW(readouts_[c], kLabelSetText, 0, reinterpret_cast<LPARAM>(text.c_str()));
        }
    }
}

void ChannelPage::ShowControls(bool show) {
    // Shows or hides the page together with its faders, link buttons and mute buttons; meters and
    // readouts are child windows of the page and so appear only while it is visible.
    Show(Handle(), show);
    for (HWND window : faders_) {
        Show(window, show);
    }
    for (HWND window : links_) {
        Show(window, show);
    }
    for (HWND window : mutes_) {
        Show(window, show);
    }
}

void ChannelPage::DestroyPage() {
    // After the memory is cleared, the window destroyed and the font and brush deleted, every
    // handle is nulled so that later calls on the page find nothing to send to.
    memory_.Clear();
    Destroy();
    if (systemFont_ != nullptr) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(systemFont_));
        systemFont_ = nullptr;
    }
    if (brush_ != nullptr) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(brush_));
        brush_ = nullptr;
    }
    faders_ = {};
    readouts_ = {};
    mutes_ = {};
    links_ = {};
    inputMeters_ = {};
    outputMeters_ = {};
}

// Updates only the readout and config_; a caller that needs the fader moved does so itself. The
// step is stored truncated to uint8_t.
void ChannelPage::SetGain(std::size_t channel, int step) {
    const std::u16string text = GainText(step);
    if (readouts_[channel] != nullptr) {
        SendMessageW(readouts_[channel], kLabelSetText, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    config_.outputGain[channel] = static_cast<uint8_t>(step);
}

void ChannelPage::NotifyGains() {
    if (!attached_ || owner_ == nullptr) {
        return; // before the first arrival changes stay in the page
    }
    // The owner applies the gains from config_ first; RefreshDeviceState and BroadcastConfig then
    // work on a copy, so config_ itself is passed to neither.
    owner_->ApplyOutputGains(config_, 0);
    PanelConfigRecord copy = config_;
    owner_->RefreshDeviceState(copy);
    owner_->BroadcastConfig(copy);
}

void ChannelPage::OnFader(HWND fader) {
    const int id = GetDlgCtrlID(fader);
    // Masking the low four bits must leave the fader base, so a scroll bar with any other id is
    // ignored. For example, kFirstFaderId + 3 gives channel 3, while low bits of 8 to 15 fail the
    // next check.
    if ((id & ~0xF) != kFirstFaderId) {
        return;
    }
    const std::size_t channel = static_cast<std::size_t>(id & 0xF);
    if (channel >= kStripCount) {
        return;
    }
    const int position = static_cast<int>(SendMessageW(fader, SBM_GETPOS, 0, 0));
    SetGain(channel, position);
    // A linked pair moves together: the partner fader is set to the same position and its gain
    // stored, then one notification carries both changes.
    if (config_.pairLink[channel / 2] == 1) {
        const std::size_t partner = Partner(channel);
        if (faders_[partner] != nullptr) {
            SendMessageW(faders_[partner], SBM_SETPOS, static_cast<WPARAM>(position), 0);
        }
        SetGain(partner, position);
    }
    NotifyGains();
}

void ChannelPage::OnMute(std::size_t channel) {
    // The new state inverts the button's current check, so a missing button reads unchecked and
    // the toggle mutes.
    const bool muted = !Checked(mutes_[channel]);
    SetChecked(mutes_[channel], muted);
    config_.outputMute[channel] = muted ? 1 : 0;
    // Mute follows the link button's check state, while OnFader reads the link flag in config_;
    // ApplyConfig and OnLink set both together.
    if (Checked(links_[channel / 2])) {
        const std::size_t partner = Partner(channel);
        SetChecked(mutes_[partner], muted);
        config_.outputMute[partner] = muted ? 1 : 0;
    }
    NotifyGains();
}

void ChannelPage::OnLink(std::size_t pair) {
    const bool linked = !Checked(links_[pair]);
    SetChecked(links_[pair], linked);
    config_.pairLink[pair] = linked ? 1 : 0;
    // Unlike a gain or mute change, a link change does not go through ApplyOutputGains.
    if (attached_ && owner_ != nullptr) {
        // The link flags are stored with the next gain or mute change.
        PanelConfigRecord copy = config_;
        owner_->RefreshDeviceState(copy);
        owner_->BroadcastConfig(copy);
    }
}

void ChannelPage::Paint() {
    PAINTSTRUCT paint{};
    // BeginPaint and EndPaint bracket the drawing so the update region is validated even when the
    // picture is missing.
    HDC dc = BeginPaint(Handle(), &paint);
    HBITMAP picture = panelkit::GetBitmap(nullptr, u"BAK_PAGE_CONTROL");
    if (picture != nullptr) {
        HDC memory = CreateCompatibleDC(dc);
        // The previous bitmap is selected back before DeleteDC so the picture is not left selected
        // into a deleted DC.
        HGDIOBJ previous = SelectObject(memory, reinterpret_cast<HGDIOBJ>(picture));
        const SIZE size = panelkit::BitmapSize(picture);
        BitBlt(dc, 0, 0, size.cx, size.cy, memory, 0, 0, SRCCOPY);
        SelectObject(memory, previous);
        DeleteDC(memory);
    }
    EndPaint(Handle(), &paint);
}

std::optional<INT_PTR> ChannelPage::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        Paint();
        return 0;
    case WM_VSCROLL:
        // For a scroll bar control, lParam is its handle; zero means the page's own scroll bar,
        // which is ignored.
        if (lParam != 0) {
            OnFader(reinterpret_cast<HWND>(lParam));
        }
        return 0;
    case WM_COMMAND: {
        const WORD id = LOWORD(wParam);
        // Enter and Escape do nothing on a page.
        if (id == IDOK || id == IDCANCEL) {
            return TRUE;
        }
        // An id in the mute or link range becomes the strip or pair index; for any other command
        // the page returns nullopt and does not handle it.
        if (id >= kFirstMuteId && id < kFirstMuteId + kStripCount) {
            OnMute(id - kFirstMuteId);
            return TRUE;
        }
        if (id >= kFirstLinkId && id < kFirstLinkId + kLinkCount) {
            OnLink(id - kFirstLinkId);
            return TRUE;
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

PageContainer::~PageContainer() {
    Clear();
}

void PageContainer::Select(std::size_t index) {
    // Every page is hidden first, so an index past the end leaves all pages hidden and selected_
    // unchanged.
    for (const std::unique_ptr<PanelPage>& page : pages_) {
        page->ShowControls(false);
    }
    if (index < pages_.size()) {
        pages_[index]->ShowControls(true);
        selected_ = index;
    }
}

void PageContainer::Clear() {
    // Each page's windows are destroyed before the pages themselves are released; the destructor
    // does the same through Clear.
    for (const std::unique_ptr<PanelPage>& page : pages_) {
        page->DestroyPage();
    }
    pages_.clear();
}

} // namespace kalix::panel
