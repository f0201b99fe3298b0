/*
 * Builds the panel's menus, dialog templates and strings in memory and registers them under the
 * resource ids other code loads them by. MainMenu and the three template builders only describe
 * the resources; AddPanelResources hands each one to the gui registry.
 */
#include "panel/panel_resources.h"

#include "panel/panel_identifiers.h"
#include "platform/gui/resources.h"

#include <string>
#include <vector>

namespace kalix::panel {

namespace {

using gui::MenuResourceItem;

// A plain command item with no sub-items, whereas Popup gives a sub-menu with id 0.
MenuResourceItem Item(std::u16string text, UINT id) {
    return MenuResourceItem{std::move(text), id, MF_STRING, {}};
}

MenuResourceItem Popup(std::u16string text, std::vector<MenuResourceItem> items) {
    return MenuResourceItem{std::move(text), 0, MF_POPUP, std::move(items)};
}

std::vector<MenuResourceItem> MainMenu() {
    std::vector<MenuResourceItem> rates;
    const char16_t* rateTexts[] = {u"44100 Hz", u"48000 Hz", u"88200 Hz", u"96000 Hz"};
    // Rate items take consecutive command ids from kFirstRateCommand in the order of the texts, so
    // 88200 Hz is kFirstRateCommand + 2.
    for (WORD i = 0; i < 4; ++i) {
        rates.push_back(Item(rateTexts[i], kFirstRateCommand + i));
    }
    std::vector<MenuResourceItem> buffers;
    for (WORD i = 0; i < kUsbBufferCommandCount; ++i) {
        // Each label is one character counting up from 2, so the third command reads 4; the labels
        // stay digits only while the count is eight or fewer.
        buffers.push_back(
            Item(std::u16string(1, static_cast<char16_t>(u'2' + i)), kFirstUsbBufferCommand + i));
    }
    std::vector<MenuResourceItem> latencies;
    const char16_t* latencyTexts[] = {u"32 Samples",  u"64 Samples",  u"128 Samples",
                                      u"256 Samples", u"512 Samples", u"1024 Samples"};
    for (WORD i = 0; i < 6; ++i) {
        latencies.push_back(Item(latencyTexts[i], kFirstLatencyCommand + i));
    }
    return {
        Popup(u"&File",
              {Item(u"Always On Top", kAlwaysOnTopCommand), Item(u"Save as...", kSaveAsCommand),
               Item(u"Load from file..", kLoadCommand), Item(u"Windows Audio Settings", kWindowsAudioCommand),
               Item(u"E&xit", kExitCommand)}),
        Popup(u"&Config", {Item(u"&Factory Default", kFactoryDefaultCommand), Popup(u"Samplerate", rates),
                           Popup(u"USB Buffer", buffers), Popup(u"Latency", latencies)}),
        Popup(kLinkWeaveTitle, {Item(u"Device routing", kDeviceRoutingCommand),
                                Item(u"Output channels", kOutputChannelsCommand)}),
        Popup(u"&Help", {Item(u"&About", kAboutCommand)}),
    };
}

KX_DIALOG_TEMPLATE MainDialog() {
    KX_DIALOG_TEMPLATE dialog;
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    dialog.cx = 320;
    dialog.cy = 140;
    dialog.caption = kResourceTitle;
    dialog.menu = MAKEINTRESOURCEW(kMainMenuId);
    return dialog;
}

KX_DIALOG_TEMPLATE PageDialog() {
    // A child template with no caption; ChannelPage::CreatePage resizes the window after creating
    // it.
    KX_DIALOG_TEMPLATE dialog;
    dialog.style = WS_CHILD;
    dialog.cx = 276;
    dialog.cy = 131;
    return dialog;
}

KX_DIALOG_TEMPLATE AboutDialog() {
    KX_DIALOG_TEMPLATE dialog;
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    dialog.cx = 140;
    dialog.cy = 105;
    dialog.caption = u"About Kalix16 Control Panel";
    return dialog;
}

} // namespace

bool AddPanelResources() {
    bool added = gui::AddMenuResource(MAKEINTRESOURCEW(kMainMenuId), MainMenu());
    // Each addition is made before the &&, so every resource is attempted even after one fails,
    // and added ends false if any of them failed.
    added = gui::AddMenuResource(
                MAKEINTRESOURCEW(kTrayMenuId),
                {Popup(u"POPUP_MENU", {Item(u"&Open", kOpenCommand), Item(u"E&xit", kExitCommand)})}) &&
            added;
    added = gui::AddDialogResource(MAKEINTRESOURCEW(kMainDialogId), MainDialog()) && added;
    added = gui::AddDialogResource(MAKEINTRESOURCEW(kPageDialogId), PageDialog()) && added;
    added = gui::AddDialogResource(MAKEINTRESOURCEW(kAboutDialogId), AboutDialog()) && added;
    added = gui::AddStringResource(kAboutItemStringId, kAboutItemText) && added;
    added = gui::AddStringResource(kDriverInUseStringId, kDriverInUseText) && added;
    return added;
}

} // namespace kalix::panel
