// The main dialog's start, its window messages, its drawing and the tray's commands.
#include "panel/main_dialog.h"

#include "devctl/debug_trace.h"
#include "devctl/device_listener.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_records.h"
#include "panelkit/artwork.h"
#include "panelkit/controls.h"
#include "panelkit/kit.h"
#include "panelkit/routing_windows.h"
#include "platform/gui/resources.h"
#include "shared/device_interface.h"

#include <cstdio>
#include <cstring>

namespace kalix::panel {

namespace {

// This is the brush returned by the colour rule in OnMessage for child controls whose id matches
// kColourRuleMask and kColourRuleValue.
constexpr COLORREF kGreyBrushColour = RGB(221, 221, 221);
constexpr COLORREF kChildTextColour = RGB(47, 47, 47);
constexpr COLORREF kRateTextColour = RGB(150, 151, 152);
constexpr COLORREF kRateBackColour = RGB(22, 24, 26);
constexpr COLORREF kHighlightTitleBack = RGB(180, 180, 180);
// DrawTitle passes this to GetSysColor to get the title's background while it is hot-tracked or
// selected.
constexpr int kColorHotLight = 26;
constexpr int kMenuCheckWidth = 13;
// These are owner-draw item-state bits that DrawTitle tests alongside ODS_GRAYED and ODS_SELECTED.
constexpr UINT kOdsHotLight = 0x0040;
constexpr UINT kOdsInactive = 0x0080;
// DrawTitle draws nothing at all when the LinkWeave title is longer than this.
constexpr std::size_t kLongestTitle = 99;
constexpr int kBoldFontHeight = 12;
// These extra pixels are added to both the width and the height worked out from the background
// picture.
constexpr int kFrameSlack = 10;
// The fields are left, top, right and bottom, so the rate label is 70 pixels wide and 12 high.
constexpr RECT kRateLabel{111, 235, 181, 247};
// Output-mode buttons: the balanced (left) and unbalanced (right) column, one row a pair.
constexpr int kModeLeftX = 569;
// Button i sits in column i % 2 and row i / 2. For example, i = 5 gives x 594 and y 103 + 2 × 15 =
// 133. Buttons are 16 high, so each row overlaps the next by one pixel.
constexpr int kModeRightX = 594;
constexpr int kModeWidth = 26;
constexpr int kModeTopY = 103;
constexpr int kModeRowHeight = 15;

// Each byte is widened to one char16_t unchanged. ASCII comes through intact, and bytes above 127
// become the code points of the same value.
std::u16string Wide(const char* text) {
    std::u16string wide;
    for (const char* c = text; *c != '\0'; ++c) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
    }
    return wide;
}

// Copies the whole picture at its own size. A null picture draws nothing. The old object is
// selected back before DeleteDC, so the bitmap is not left selected in the memory DC.
void Blit(HDC dc, HBITMAP picture, int x, int y) {
    if (picture == nullptr) {
        return;
    }
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, reinterpret_cast<HGDIOBJ>(picture));
    const SIZE size = panelkit::BitmapSize(picture);
    BitBlt(dc, x, y, size.cx, size.cy, memory, 0, 0, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
}

} // namespace

// config_ holds the unread record until OnInitDialog replaces it with the profile's copy or a
// zeroed record.
PanelDialog::PanelDialog(const Profile& profile, PanelOptions options)
    : profile_(profile), options_(std::move(options)), config_(UnreadPanelConfig()) {}

// The tray icon is removed and the pages are cleared before the routing windows and the dialog
// itself are destroyed; only then are the GDI objects and the icon freed. IsWindow skips routing
// windows that are already gone.
PanelDialog::~PanelDialog() {
    tray_.RemoveIcon();
    pages_.Clear();
    if (routingWindow_ != nullptr && IsWindow(routingWindow_)) {
        DestroyWindow(routingWindow_);
    }
    if (outputWindow_ != nullptr && IsWindow(outputWindow_)) {
        DestroyWindow(outputWindow_);
    }
    Destroy();
    for (HGDIOBJ object : {reinterpret_cast<HGDIOBJ>(greyBrush_), reinterpret_cast<HGDIOBJ>(boldFont_),
                           reinterpret_cast<HGDIOBJ>(menuFont_)}) {
        if (object != nullptr) {
            DeleteObject(object);
        }
    }
    if (icon_ != nullptr) {
        DestroyIcon(icon_);
    }
}

bool PanelDialog::CreateMain() {
    return Create(MAKEINTRESOURCEW(kMainDialogId), nullptr);
}

// The switch counts only when it is the sole argument; with any other argument alongside it, the
// profile is left untouched.
void PanelDialog::CheckDefaultSwitch() {
    if (options_.arguments.size() == 1 && options_.arguments[0] == kDefaultSwitch) {
        profile_.WriteInt(kLoadDefaultValue, 1);
        DebugTrace("%s", kDefaultsDebugText);
    }
}

// Initialisation ends by posting kHideMessage, so the dialog hides itself once creation has
// finished. kOpenCommand shows it again.
BOOL PanelDialog::OnInitDialog() {
    const HWND dialog = Handle();
    alwaysOnTop_ = false;
    CheckDefaultSwitch();
    // A value of the wrong size leaves its record zero: defaults follow at arrival.
    PanelConfigRecord stored{};
    if (profile_.ReadBinary(kConfigValue, &stored, sizeof stored)) {
        config_ = stored;
    } else {
        config_ = PanelConfigRecord{};
    }
    // When the mixer value cannot be read, the settings copy starts zeroed. RepairOutputMap below
    // still runs on it before the routing windows see it.
    if (!profile_.ReadBinary(kMixerValue, &settings_, sizeof settings_)) {
        settings_ = SettingsRecord{};
    }

    HMENU system = GetSystemMenu(dialog, FALSE);
    if (system != nullptr) {
        const char16_t* aboutText = nullptr;
        // With a buffer length of 0, LoadStringW only returns a pointer to the resource text. Here
        // it just tests that the string exists; the item's text comes from kAboutItemText.
        if (LoadStringW(nullptr, kAboutItemStringId, reinterpret_cast<LPWSTR>(&aboutText), 0) > 0) {
            AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(system, MF_STRING, kAboutSystemItem, kAboutItemText);
        }
    }
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    // MeasureTitle and DrawTitle select this font.
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        menuFont_ = CreateFontIndirectW(&metrics.lfMenuFont);
    }
    HMENU bar = GetMenu(dialog);
    if (bar != nullptr) {
        HMENU linkWeave = GetSubMenu(bar, kLinkWeaveMenuPosition);
        // Rebuilding the LinkWeave title by position as owner-draw keeps its submenu. The dialog
        // then receives ODT_MENU measure and draw messages for it, which go to MeasureTitle and
        // DrawTitle.
        ModifyMenuW(bar, kLinkWeaveMenuPosition, MF_BYPOSITION | MF_POPUP | MF_OWNERDRAW,
                    reinterpret_cast<UINT_PTR>(linkWeave), kLinkWeaveTitle);
        // Commands from first + offered up to first + count are greyed and removed, so only the
        // first kOfferedUsbBufferCommands buffer items stay in the menu.
        for (WORD id = kFirstUsbBufferCommand + kOfferedUsbBufferCommands;
             id < kFirstUsbBufferCommand + kUsbBufferCommandCount; ++id) {
            EnableMenuItem(bar, id, MF_BYCOMMAND | MF_GRAYED);
            RemoveMenu(bar, id, MF_BYCOMMAND);
        }
    }
    icon_ = LoadIconW(nullptr, MAKEINTRESOURCEW(panelkit::kApplicationIconId));
    // The same icon serves as the big and small window icon, the tray icon, the minimized picture
    // and the drag icon.
    SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));

    const SIZE back = panelkit::BitmapSize(panelkit::GetBitmap(nullptr, u"BAK"));
    // The window fits the background picture plus two borders, one frame, the caption, the menu
    // bar and kFrameSlack. It is then centred on the primary screen.
    const int width =
        back.cx + 2 * GetSystemMetrics(SM_CXBORDER) + GetSystemMetrics(SM_CXFRAME) + kFrameSlack;
    const int height = back.cy + 2 * GetSystemMetrics(SM_CYBORDER) + GetSystemMetrics(SM_CYFRAME) +
                       GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU) + kFrameSlack;
    SetWindowPos(dialog, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER);
    boldFont_ = CreateFontW(kBoldFontHeight, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"Arial");

    panelkit::Register(nullptr);
    // The settings copy is repaired first, so both routing windows start from the repaired
    // linkWeave and outputSource data.
    RepairOutputMap(settings_);
    routingWindow_ = panelkit::CreateLweaveAdvanceWindow(nullptr, dialog, settings_.linkWeave);
    outputWindow_ = panelkit::CreateOutputRoutingWindow(nullptr, dialog, settings_.outputSource);

    greyBrush_ = CreateSolidBrush(kGreyBrushColour);
    // The page shares meterMemory_ with the dialog. page_ stays a plain pointer into pages_ and is
    // valid only while pages_ owns the page.
    auto page = std::make_unique<ChannelPage>(this, meterMemory_);
    page->CreatePage(dialog); // without its window the page still keeps its state
    page_ = page.get();
    pages_.Add(std::move(page));
    pages_.Select(0);
    // The page's controls start hidden. kOpenCommand hides them again whenever no device link is
    // held.
    pages_.ForEach([](PanelPage& each) { each.ShowControls(false); });

    rateLabel_ = panelkit::CreateSmallText(
        nullptr, dialog, kRateLabelId, kRateLabel.left, kRateLabel.top, kRateLabel.right - kRateLabel.left,
        kRateLabel.bottom - kRateLabel.top, kRateTextColour, kRateBackColour, kNoRateText);
    // Each control id is kFirstModeButtonId + i, which DrawModeButton and OnCommand decode back to
    // the index. Every odd (unbalanced) button starts checked and every even one unchecked.
    for (int i = 0; i < kModeButtonCount; ++i) {
        const int pair = i / 2;
        const int x = (i % 2) == 0 ? kModeLeftX : kModeRightX;
        modeButtons_[static_cast<std::size_t>(i)] = CreateWindowExW(
            0, u"Button", u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, x, kModeTopY + pair * kModeRowHeight,
            kModeWidth, kModeRowHeight + 1, dialog,
            reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kFirstModeButtonId + i)), nullptr, nullptr);
        SetModeButton(i, (i % 2) == 1);
    }
    ShowModeButtons(false);

    // A tray failure is reported, but initialisation goes on.
    if (!tray_.Create(dialog, kTrayMessage, kTrayTip, icon_, kTrayMenuId)) {
        MessageBoxW(dialog, kTrayFailed, kApplicationName, MB_OK);
    }

    // A zero status address means no status block is mapped; OnTimer and WM_DESTROY test for it.
    statusAddress_ = 0;
    statusMapping_ = 0;
    SetTimer(dialog, kMeterTimer, kMeterPeriodMs, nullptr);
    SetTimer(dialog, kPeakHoldTimer, kPeakHoldPeriodMs, nullptr);
    // The listener gets this dialog as its context, so the dialog must outlive it. WM_DESTROY
    // stops it.
    StartDeviceListener(DeviceEventThunk, this, kDeviceInterfaceClass);
    PostMessageW(dialog, kHideMessage, 0, 0);
    return TRUE;
}

// If the post fails, the copy is dropped again. This keeps one queued record per posted
// kApplyHandOverMessage, and each message applies the oldest record.
void PanelDialog::QueueHandOver(const SettingsRecord& record) {
    handOvers_.push_back(record);
    if (!PostMessageW(Handle(), kApplyHandOverMessage, 0, 0)) {
        handOvers_.pop_back();
    }
}

void PanelDialog::DeviceEventThunk(void* context, DeviceLink* link, int event) {
    static_cast<PanelDialog*>(context)->OnDeviceEvent(link, event);
}

void PanelDialog::SetTitle(const char* format) {
    char title[128];
    // The format receives the major and minor version as two int arguments. The result is cut to
    // 127 characters.
    std::snprintf(title, sizeof title, format, kPanelVersionMajor, kPanelVersionMinor);
    titleText_ = Wide(title);
    SetWindowTextW(Handle(), titleText_.c_str());
}

void PanelDialog::ShowModeButtons(bool show) {
    for (HWND button : modeButtons_) {
        if (button != nullptr) {
            ShowWindow(button, show ? SW_SHOW : SW_HIDE);
        }
    }
}

void PanelDialog::SetModeButton(int index, bool checked) {
    // The state is recorded even when the button window is missing. The invalidation makes
    // DrawModeButton redraw it with the matching picture.
    modeChecked_[static_cast<std::size_t>(index)] = checked;
    if (modeButtons_[static_cast<std::size_t>(index)] != nullptr) {
        InvalidateRect(modeButtons_[static_cast<std::size_t>(index)], nullptr, FALSE);
    }
}

void PanelDialog::DrawModeButton(const DRAWITEMSTRUCT& draw) {
    // The index comes from the control id, and parity picks the picture set: even is balanced, odd
    // is unbalanced. The picture is drawn at the button's origin, and a missing one leaves the
    // button undrawn.
    const int index = static_cast<int>(draw.CtlID) - kFirstModeButtonId;
    const bool balanced = (index % 2) == 0;
    const bool checked = modeChecked_[static_cast<std::size_t>(index)];
    const char16_t* name = balanced ? (checked ? u"BTN_BAL_ON" : u"BTN_BAL_OFF")
                                    : (checked ? u"BTN_UNBAL_ON" : u"BTN_UNBAL_OFF");
    Blit(draw.hDC, panelkit::GetBitmap(nullptr, name), 0, 0);
}

void PanelDialog::MeasureTitle(MEASUREITEMSTRUCT& measure) {
    HDC dc = GetDC(Handle());
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(menuFont_));
    SIZE size{};
    const std::u16string title = kLinkWeaveTitle;
    GetTextExtentPoint32W(dc, title.c_str(), static_cast<int>(title.size()), &size);
    SelectObject(dc, previous);
    ReleaseDC(Handle(), dc);
    // The text is drawn a check mark's width in; as much again keeps it off the next title.
    measure.itemWidth = static_cast<UINT>(size.cx + 2 * kMenuCheckWidth);
    measure.itemHeight = static_cast<UINT>(size.cy);
}

void PanelDialog::DrawTitle(const DRAWITEMSTRUCT& draw) {
    const std::u16string text = kLinkWeaveTitle;
    if (text.size() > kLongestTitle) {
        return;
    }
    COLORREF foreground = GetSysColor(COLOR_MENUTEXT);
    COLORREF background = GetSysColor(COLOR_MENUBAR);
    // Inactive or greyed wins first, then hot or selected, then the routing highlight; otherwise
    // the system menu colours are used. The fill brush is created and deleted on every draw.
    if ((draw.itemState & kOdsInactive) != 0 || (draw.itemState & ODS_GRAYED) != 0) {
        foreground = GetSysColor(COLOR_GRAYTEXT);
    } else if ((draw.itemState & (kOdsHotLight | ODS_SELECTED)) != 0) {
        foreground = GetSysColor(COLOR_HIGHLIGHTTEXT);
        background = GetSysColor(kColorHotLight);
    } else if (routingHighlight_) {
        foreground = RGB(0, 0, 0);
        background = kHighlightTitleBack;
    }
    HDC dc = draw.hDC;
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(menuFont_));
    HBRUSH fill = CreateSolidBrush(background);
    FillRect(dc, &draw.rcItem, fill);
    DeleteObject(reinterpret_cast<HGDIOBJ>(fill));
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, background);
    SetTextColor(dc, foreground);
    TextOutW(dc, draw.rcItem.left + kMenuCheckWidth, draw.rcItem.top + 1, text.c_str(),
             static_cast<int>(text.size()));
    SelectObject(dc, previous);
}

void PanelDialog::Paint() {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(Handle(), &paint);
    // When minimized, the icon is drawn centred in the client area. Otherwise the background
    // picture is drawn at the origin, and the child controls paint themselves.
    if (IsIconic(Handle())) {
        RECT client{};
        GetClientRect(Handle(), &client);
        const int x = (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2;
        DrawIcon(dc, x, y, icon_);
    } else {
        Blit(dc, panelkit::GetBitmap(nullptr, u"BAK"), 0, 0);
    }
    EndPaint(Handle(), &paint);
}

std::optional<INT_PTR> PanelDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        if (OnCommand(LOWORD(wParam))) {
            return TRUE;
        }
        return std::nullopt;
    case WM_SYSCOMMAND:
        // The system uses the low four bits of WM_SYSCOMMAND ids, so the about item is compared
        // after masking. kAboutCommand is also accepted unmasked.
        if ((wParam & 0xFFF0) == kAboutSystemItem || wParam == kAboutCommand) {
            OnAbout();
            return TRUE;
        }
        return std::nullopt;
    case WM_CLOSE:
    // Closing only hides the window. kExitCommand is what ends the message loop, by posting
    // WM_QUIT.
    case kHideMessage:
        ShowWindow(Handle(), SW_HIDE);
        return TRUE;
    case kTrayMessage:
        tray_.OnTrayNotification(wParam, lParam);
        return TRUE;
    case WM_TIMER:
        OnTimer(static_cast<UINT_PTR>(wParam));
        return TRUE;
    case WM_PAINT:
        Paint();
        return TRUE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(icon_);
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        if (measure->CtlType == ODT_MENU) {
            MeasureTitle(*measure);
            return TRUE;
        }
        return std::nullopt;
    }
    case WM_DRAWITEM: {
        const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (draw->CtlType == ODT_MENU) {
            DrawTitle(*draw);
            return TRUE;
        }
        if (draw->CtlID >= kFirstModeButtonId && draw->CtlID < kFirstModeButtonId + kModeButtonCount) {
            DrawModeButton(*draw);
            return TRUE;
        }
        return std::nullopt;
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG: {
        const HWND control = reinterpret_cast<HWND>(lParam);
        const UINT id = static_cast<UINT>(GetDlgCtrlID(control));
        // Controls whose id matches the mask rule get the bold font, dark text, a transparent text
        // background and the grey brush. All other controls fall back to default colouring.
        if ((id & kColourRuleMask) == kColourRuleValue) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SelectObject(dc, reinterpret_cast<HGDIOBJ>(boldFont_));
            SetTextColor(dc, kChildTextColour);
            SetBkMode(dc, TRANSPARENT);
            return reinterpret_cast<INT_PTR>(greyBrush_);
        }
        return std::nullopt;
    }
    case kApplyHandOverMessage:
        // Records are applied one per message in the order they were queued. A message that finds
        // the queue empty does nothing.
        if (!handOvers_.empty()) {
            const SettingsRecord record = handOvers_.front();
            handOvers_.pop_front();
            ApplyExternalSettings(record);
        }
        return TRUE;
    case WM_DESTROY:
        // The settings are saved and the controller's sink detached before the link goes away. A
        // mapped status block is handed back through MapStatusBlockB before CloseAll and Release.
        // Returning nullopt lets default destroy handling continue.
        SaveToRegistry();
        controller_.SetSink(nullptr, nullptr);
        if (link_ != nullptr) {
            if (statusAddress_ != 0) {
                link_->MapStatusBlockB(0, statusAddress_, statusMapping_);
            }
            link_->CloseAll();
            link_->Release();
            link_ = nullptr;
        }
        statusAddress_ = 0;
        statusMapping_ = 0;
        StopDeviceListener();
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bool PanelDialog::OnCommand(WORD id) {
    switch (id) {
    case IDOK:
    case IDCANCEL:
        return true; // Enter and Escape leave the dialog open
    case kOpenCommand:
        pages_.Select(0);
        if (link_ == nullptr) {
            pages_.ForEach([](PanelPage& each) { each.ShowControls(false); });
        }
        ShowWindow(Handle(), SW_SHOW);
        return true;
    case kExitCommand:
        PostQuitMessage(0);
        return true;
    case kAlwaysOnTopCommand:
        // The topmost state, the window's Z-order and the menu check mark are toggled together.
        alwaysOnTop_ = !alwaysOnTop_;
        SetWindowPos(Handle(), alwaysOnTop_ ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE);
        CheckMenuItem(GetMenu(Handle()), kAlwaysOnTopCommand, alwaysOnTop_ ? MF_CHECKED : MF_UNCHECKED);
        return true;
    case kSaveAsCommand:
        OnSaveAs();
        return true;
    case kLoadCommand:
        OnLoadFromFile();
        return true;
    case kWindowsAudioCommand:
        OnWindowsAudioSettings();
        return true;
    case kFactoryDefaultCommand:
        OnFactoryDefault();
        return true;
    case kAboutCommand:
        OnAbout();
        return true;
    case kDeviceRoutingCommand:
    case kDeviceRoutingAlias:
        OnDeviceRouting();
        return true;
    case kOutputChannelsCommand:
    case kOutputChannelsAlias:
        OnOutputChannels();
        return true;
    case panelkit::kLweaveAdvanceCommand:
        OnRoutingEdited(true);
        return true;
    case panelkit::kOutputRoutingCommand:
        OnRoutingEdited(false);
        return true;
    default:
        break;
    }
    // Range commands index their tables directly; for example, kFirstRateCommand + 2 selects
    // kPanelRates[2]. The USB buffer range is bounded by kUsbBufferCommandCount rather than by the
    // table's size.
    if (id >= kFirstRateCommand && id < kFirstRateCommand + std::size(kPanelRates)) {
        OnRateItem(kPanelRates[id - kFirstRateCommand]);
        return true;
    }
    if (id >= kFirstLatencyCommand && id < kFirstLatencyCommand + std::size(kPanelLatencies)) {
        OnLatencyItem(kPanelLatencies[id - kFirstLatencyCommand]);
        return true;
    }
    if (id >= kFirstUsbBufferCommand && id < kFirstUsbBufferCommand + kUsbBufferCommandCount) {
        OnUsbBufferItem(kPanelUsbBuffers[id - kFirstUsbBufferCommand]);
        return true;
    }
    // Clicks on the owner-drawn mode buttons arrive as WM_COMMAND carrying the button's id.
    if (id >= kFirstModeButtonId && id < kFirstModeButtonId + kModeButtonCount) {
        OnModeButton(id);
        return true;
    }
    return false;
}

void PanelDialog::OnTimer(UINT_PTR id) {
    if (id == kMeterTimer) {
        Levels& levels = levels_;
        // The levels are cleared on every tick, so without a link or a mapped status block every
        // meter reads silence.
        levels = Levels{};
        if (link_ != nullptr && statusAddress_ != 0) {
            // The engine's view: it reads zeros once withdrawn.
            const volatile uint8_t* status = reinterpret_cast<const volatile uint8_t*>(statusAddress_);
            constexpr std::size_t kOutputPeaks = 64;
            constexpr std::size_t kInputPeaks = 80;
            // The first 16 entries are inputs read from offset 80 onward, and the next 16 are
            // outputs from offset 64 onward. For example, levels[3] reads status[83] and
            // levels[19] reads status[67].
            for (std::size_t i = 0; i < 16; ++i) {
                levels[i] = status[kInputPeaks + i];
                levels[16 + i] = status[kOutputPeaks + i];
            }
        }
        pages_.ForEach([&levels](PanelPage& each) { each.UpdateMeters(levels); });
    } else if (id == kStateTimer) {
        // The listener stops itself when a removal leaves it nothing to hold; start it
        // again so that the next arrival is seen.
        if (!DeviceListenerRunning()) {
            StartDeviceListener(DeviceEventThunk, this, kDeviceInterfaceClass);
        }
        if (link_ != nullptr) {
            // Device state is refreshed and saved only while a link is held.
            RefreshDeviceState(config_);
            UpdateRoutingIndicators();
            SaveToRegistry();
        }
    } else if (id == kPeakHoldTimer) {
        const Levels& levels = levels_;
        pages_.ForEach([&levels](PanelPage& each) {
            // Every hold marker is cleared first. Then meters are repainted using the levels
            // stored by the last meter tick.
            each.ResetPeakHold();
            each.RepaintSilentMeters(levels);
        });
    }
}

} // namespace kalix::panel
