// The tray icon, the about box and the panel's look with a device.
#include "tests/machine/panel/panel_fixture.h"

#include "panel/panel_identifiers.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/tray.h"

namespace kalix::panel::test {
namespace {

// The dialog is closed before each mouse message, so each message must show it anew. After
// WM_CLOSE the dialog must report not visible, yet its handle still takes the tray click that
// follows.
TEST_F(PanelMachineTest, ALeftClickOrDoubleClickOnTheIconOpensTheDialog) {
    ASSERT_TRUE(StartPanel());
    for (UINT mouse : {WM_LBUTTONUP, WM_LBUTTONDBLCLK}) {
        SendMessageW(Dialog().Handle(), WM_CLOSE, 0, 0);
        ASSERT_FALSE(Visible());
        ASSERT_TRUE(gui::ClickTrayIcon(Dialog().Handle(), kTrayMenuId, mouse));
        Pump();
        EXPECT_TRUE(Visible()) << "mouse message " << mouse;
    }
}

// The notification names an icon id one past kTrayMenuId. The panel starts hidden here and must
// stay hidden, because the message is not for its own icon.
TEST_F(PanelMachineTest, ANotificationForAnotherIconDoesNothing) {
    ASSERT_TRUE(StartPanel());
    SendMessageW(Dialog().Handle(), kTrayMessage, kTrayMenuId + 1, WM_LBUTTONUP);
    Pump();
    EXPECT_FALSE(Visible());
}

TEST_F(PanelMachineTest, TheRightClickMenuOffersOpenAndExitAndExitTakesTheIconAway) {
    ASSERT_TRUE(StartPanel());
    const std::vector<gui::TrayIcon> icons = gui::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, kTrayTip);
    // The Exit answer is queued before the right click, so the popup menu the click opens returns
    // kExitCommand at once instead of waiting for input.
    gui::ScriptModalAnswer(gui::ModalAnswer{gui::ModalKind::PopupMenu, kExitCommand, {}, {}});
    ASSERT_TRUE(gui::ClickTrayIcon(Dialog().Handle(), kTrayMenuId, WM_RBUTTONUP));
    // Pump reports true once the panel's message loop has ended.
    EXPECT_TRUE(Pump()) << "E&xit ends the panel's loop";
    std::vector<gui::ModalRecord> menus;
    for (const gui::ModalRecord& record : gui::ModalRecords()) {
        if (record.kind == gui::ModalKind::PopupMenu) {
            menus.push_back(record);
        }
    }
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].items, (std::vector<std::u16string>{u"&Open", u"E&xit"}));
    // The first entry, "&Open", must carry MF_DEFAULT, which marks it as the menu's default item.
    EXPECT_NE(menus[0].itemStates.at(0) & MF_DEFAULT, 0u);
    // Shutdown takes the panel's one icon out of the tray.
    application_->Shutdown();
    EXPECT_TRUE(gui::TrayIcons().empty());
}

TEST_F(PanelMachineTest, TheAboutBoxShowsTheVersionsAndClosesFromItsKey) {
    ASSERT_TRUE(StartPanel());
    std::u16string firmware;
    bool stillOpen = false;
    // This first queued answer reads the firmware text and takes a screenshot. It then presses at
    // (130,190) and releases at (140,192), both inside the OK key, so the box should end from its
    // own key handling.
    gui::ScriptModalAnswer(gui::ModalAnswer{gui::ModalKind::Dialog, 0, {}, [&](HWND about) {
                                                WCHAR text[32] = {};
                                                GetWindowTextW(GetDlgItem(about, kFirmwareTextId), text, 32);
                                                firmware = text;
                                                Screenshot(about, "panel_about");
                                                // Pressed and released inside the OK key.
                                                SendMessageW(about, WM_LBUTTONDOWN, MK_LBUTTON,
                                                             MAKELPARAM(130, 190));
                                                SendMessageW(about, WM_LBUTTONUP, 0, MAKELPARAM(140, 192));
                                            }});
    // This second answer runs only if the box still needs an answer after the first one. It
    // records that and ends the box with IDOK, so the test cannot hang.
    gui::ScriptModalAnswer(gui::ModalAnswer{gui::ModalKind::Dialog, IDOK, {}, [&](HWND about) {
                                                stillOpen = true;
                                                EndDialog(about, IDOK);
                                            }});
    // The system-menu item opens the about box modally. SendMessageW returns only after the box
    // has closed, so both checks below see its final state.
    SendMessageW(Dialog().Handle(), WM_SYSCOMMAND, kAboutSystemItem, 0);
    EXPECT_FALSE(stillOpen) << "the key closed the box";
    // The firmware text is expected in the form "major.minor  (revision)", with two spaces before
    // the parenthesis. Its length is printed on failure.
    EXPECT_NE(firmware.find(u"  ("), std::u16string::npos) << "major.minor  (revision): " << firmware.size();
}

TEST_F(PanelMachineTest, ScreenshotWithTheDevice) {
    ASSERT_TRUE(StartPanel());
    // kOpenCommand shows the main dialog, so the screenshot captures it with the device present.
    SendMessageW(Dialog().Handle(), WM_COMMAND, kOpenCommand, 0);
    Screenshot(Dialog().Handle(), "panel_main_device");
    EXPECT_TRUE(Visible());
}

} // namespace
} // namespace kalix::panel::test
