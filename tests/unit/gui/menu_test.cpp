// Menus: item state, removal and modification, default items, popup tracking answered
// from the modal script, the menu bar and owner-drawn bar items.
#include "gui_test_support.h"
#include "platform/gui/input_injection.h"
#include "platform/gui/modal_script.h"

namespace kalix::gui::testing {
namespace {

class MenuTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // This clears answers and records left by an earlier test, so every test starts with an
        // empty script.
        ResetModalScript();
    }
};

// "&File" { "Always On Top" 10, separator, "E&xit" 11 }, "&Config" 12, "USB Buffer" { "2".."7" 20..25 }
HMENU MakeBar() {
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, 10, u"Always On Top");
    AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(file, MF_STRING, 11, u"E&xit");
    HMENU buffer = CreatePopupMenu();
    const char16_t* labels[] = {u"2", u"3", u"4", u"5", u"6", u"7"};
    // Ids 20..25 carry the labels 2..7, so ids 23..25 are the items 5, 6 and 7.
    for (UINT i = 0; i < 6; ++i) {
        AppendMenuW(buffer, MF_STRING, 20 + i, labels[i]);
    }
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), u"&File");
    AppendMenuW(bar, MF_STRING, 12, u"&Config");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(buffer), u"USB Buffer");
    // In the bar, position 0 is the File popup, position 1 is command 12, and position 2 is the
    // buffer popup.
    return bar;
}

TEST_F(MenuTest, ChecksEnablesRemovalsAndChangesAreFoundByCommandThroughSubmenus) {
    HMENU bar = MakeBar();
    // Id 10 lives in the File popup rather than the bar, so MF_BYCOMMAND searches submenus. The
    // call returns the item's previous check state.
    EXPECT_EQ(CheckMenuItem(bar, 10, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(GetMenuState(bar, 10, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
    EXPECT_EQ(CheckMenuItem(bar, 10, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
    // Id 25 sits in the third popup, and the call returns the state it had before it was greyed.
    EXPECT_EQ(EnableMenuItem(bar, 25, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
    EXPECT_EQ(GetMenuState(bar, 25, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);

    // The panel's start: items 5, 6 and 7 of the USB buffer menu go.
    for (UINT id : {23u, 24u, 25u}) {
        EXPECT_TRUE(RemoveMenu(bar, id, MF_BYCOMMAND)) << id;
    }
    // 6 items minus the 3 removed leave 3 at bar position 2.
    EXPECT_EQ(GetMenuItemCount(GetSubMenu(bar, 2)), 3);
    // The item is already gone, so removing it again fails.
    EXPECT_FALSE(RemoveMenu(bar, 23, MF_BYCOMMAND));
    // Without MF_BYPOSITION the 99 is taken as a command id, and no item anywhere has it.
    EXPECT_EQ(CheckMenuItem(bar, 99, MF_CHECKED), KX_MENU_ERROR);

    // Position 1 becomes owner-drawn with a new text, keeping its command.
    ASSERT_TRUE(ModifyMenuW(bar, 1, MF_BYPOSITION | MF_OWNERDRAW, 12, reinterpret_cast<LPCWSTR>(0x55)));
    EXPECT_NE(GetMenuState(bar, 1, MF_BYPOSITION) & MF_OWNERDRAW, 0u);
    EXPECT_EQ(GetMenuItemID(bar, 1), 12u);
    EXPECT_EQ(GetMenuItemID(bar, 0), KX_MENU_ERROR); // a popup has no command
    WCHAR text[8] = {};
    // The result is the length without the terminator: 5 characters in a buffer of 8.
    EXPECT_EQ(GetMenuStringW(bar, 11, text, 8, MF_BYCOMMAND), 5);
    EXPECT_EQ(std::u16string(text), u"E&xit");
    // A buffer of 3 holds 2 characters plus the zero.
    EXPECT_EQ(GetMenuStringW(bar, 11, text, 3, MF_BYCOMMAND), 2); // cut to the buffer, zero-terminated
    EXPECT_EQ(std::u16string(text), u"E&");
    EXPECT_TRUE(DestroyMenu(bar));
    // A second destroy of the same handle fails, and a destroyed handle reports -1 items.
    EXPECT_FALSE(DestroyMenu(bar));
    EXPECT_EQ(GetMenuItemCount(bar), -1);
}

TEST_F(MenuTest, APopupMenuPostsTheScriptedChoiceAndRecordsWhatItShowed) {
    Recorder& recorder = NewRecorder();
    const HWND window = Make(recorder, 0, 0, 100, 100);
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, 32771, u"&Open");
    AppendMenuW(popup, MF_STRING, 32773, u"E&xit");
    // TRUE means the 0 is a position. The query with FALSE then answers with the command id of
    // that item.
    ASSERT_TRUE(SetMenuDefaultItem(popup, 0, TRUE));
    EXPECT_EQ(GetMenuDefaultItem(popup, FALSE, 0), 32771u);

    // This queues the command that the next popup tracking will choose.
    ScriptModalAnswer({ModalKind::PopupMenu, 32773, {}, {}});
    // Without TPM_RETURNCMD the choice is posted as WM_COMMAND, so it only shows up after Pump,
    // and it comes after WM_INITMENUPOPUP.
    ASSERT_TRUE(TrackPopupMenu(popup, TPM_LEFTBUTTON, 10, 10, 0, window, nullptr));
    Pump();
    EXPECT_EQ(recorder.Messages({WM_INITMENUPOPUP, WM_COMMAND}),
              (std::vector<UINT>{WM_INITMENUPOPUP, WM_COMMAND}));
    for (const Call& call : recorder.Calls()) {
        if (call.message == WM_COMMAND) {
            EXPECT_EQ(LOWORD(call.wParam), 32773);
        }
    }
    // One record per tracked menu, holding the texts and the states it showed; the default flag
    // appears in item 0's state.
    const std::vector<ModalRecord> records = ModalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].items, (std::vector<std::u16string>{u"&Open", u"E&xit"}));
    EXPECT_EQ(records[0].itemStates[0] & MF_DEFAULT, MF_DEFAULT);

    // Nothing scripted: nothing chosen. A grey item cannot be chosen either.
    recorder.Clear();
    // TPM_RETURNCMD returns the chosen id instead of posting it. With nothing scripted, nothing is
    // chosen and the result is 0.
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, window, nullptr), 0);
    EnableMenuItem(popup, 32771, MF_GRAYED);
    ScriptModalAnswer({ModalKind::PopupMenu, 32771, {}, {}});
    // The scripted id names a greyed item, so the choice is refused and the result is again 0.
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, window, nullptr), 0);
    Pump();
    // Neither of the two later tracking calls posted a command.
    EXPECT_EQ(recorder.Count(WM_COMMAND), 0u);
    DestroyMenu(popup);
}

TEST_F(MenuTest, AClickOnTheMenuBarOpensThatItemsMenu) {
    Recorder& recorder = NewRecorder();
    HMENU bar = MakeBar();
    const HWND window = Make(recorder, 0, 0, 300, 200, WS_POPUP | WS_CAPTION | WS_VISIBLE, nullptr, bar);
    ASSERT_EQ(GetMenu(window), bar);
    Pump();
    ScriptModalAnswer({ModalKind::PopupMenu, 10, {}, {}});
    POINT client{};
    ClientToScreen(window, &client);
    // The first bar item sits at the left of the bar, just above the client area.
    ASSERT_TRUE(InjectMouseButton(MouseButton::Left, true, POINT{client.x + 8, client.y - 5}, 100));
    Pump();
    // The click opens the File popup, and the scripted 10 comes back as WM_COMMAND after the menu
    // initialisation messages.
    EXPECT_EQ(recorder.Messages({WM_NCLBUTTONDOWN, WM_INITMENU, WM_INITMENUPOPUP, WM_COMMAND}),
              (std::vector<UINT>{WM_NCLBUTTONDOWN, WM_INITMENU, WM_INITMENUPOPUP, WM_COMMAND}));
    const std::vector<ModalRecord> records = ModalRecords();
    ASSERT_EQ(records.size(), 1u);
    // The record shows the separator as "-".
    EXPECT_EQ(records[0].items, (std::vector<std::u16string>{u"Always On Top", u"-", u"E&xit"}));
}

TEST_F(MenuTest, OwnerDrawnBarItemsAreMeasuredAndDrawnByTheWindow) {
    Recorder& recorder = NewRecorder();
    HMENU bar = MakeBar();
    // Bar position 1 (command 12) becomes owner-drawn, with 0x77 as its item data.
    ModifyMenuW(bar, 1, MF_BYPOSITION | MF_OWNERDRAW, 12, reinterpret_cast<LPCWSTR>(0x77));
    ULONG_PTR drawnData = 0;
    RECT drawnRect{};
    // The answer is installed before Make, so it is in place for any measuring or drawing
    // requested while the window is created and laid out.
    recorder.answer = [&](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        if (message == WM_MEASUREITEM) {
            auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
            measure->itemWidth = 70;
            measure->itemHeight = 15;
            return TRUE;
        }
        if (message == WM_DRAWITEM) {
            const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            drawnData = draw->itemData;
            drawnRect = draw->rcItem;
            HBRUSH brush = CreateSolidBrush(RGB(0, 128, 0));
            FillRect(draw->hDC, &draw->rcItem, brush);
            DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
            return TRUE;
        }
        return std::nullopt;
    };
    const HWND window = Make(recorder, 0, 0, 300, 120, WS_POPUP | WS_CAPTION | WS_VISIBLE, nullptr, bar);
    Pump();
    // WM_DRAWITEM arrives during this call, because the results are checked with no Pump in
    // between.
    ASSERT_TRUE(DrawMenuBar(window));
    EXPECT_EQ(drawnData, 0x77u);
    EXPECT_EQ(drawnRect.right - drawnRect.left, 78); // measured width plus the item's margins
    // The menu bar lies outside the client area, so the pixel is read through the window DC.
    HDC dc = GetWindowDC(window);
    // Two pixels inside the drawn rectangle must carry the green that the answer filled.
    EXPECT_EQ(GetPixel(dc, drawnRect.left + 2, drawnRect.top + 2), RGB(0, 128, 0));
    ReleaseDC(window, dc);
    Screenshot(window, "menu_bar");
}

TEST_F(MenuTest, TheSystemMenuHasTheWindowCommands) {
    Recorder& recorder = NewRecorder();
    const HWND window = Make(recorder, 0, 0, 50, 50);
    HMENU system = GetSystemMenu(window, FALSE);
    ASSERT_NE(system, nullptr);
    // Asking again with FALSE returns the same menu and does not make a new copy.
    EXPECT_EQ(GetSystemMenu(window, FALSE), system);
    EXPECT_NE(GetMenuState(system, SC_CLOSE, MF_BYCOMMAND), KX_MENU_ERROR);
    AppendMenuW(system, MF_STRING, 0x0010, u"QEL Panel Information(&A)...");
    // Appending one item brings the count to 8.
    EXPECT_EQ(GetMenuItemCount(system), 8);
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    Pump();
    EXPECT_FALSE(IsWindow(window)); // SC_CLOSE -> WM_CLOSE -> destroyed
}

} // namespace
} // namespace kalix::gui::testing
