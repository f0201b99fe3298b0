// Dialogs, message boxes and file dialogs: modal loops that never block headless,
// Enter and Escape, owner-drawn buttons, and what every modal box records.
#include "gui_test_support.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/file_chooser.h"
#include "platform/gui/input_injection.h"
#include "platform/gui/modal_script.h"

#include <filesystem>
#include <fstream>

namespace kalix::gui::testing {
namespace {

// Control ids of the owner-drawn button and of the control whose window class asks for all keys.
constexpr WORD kOwnerDrawn = 16416;
constexpr WORD kWantsKeys = 300;

class DialogTest : public GuiTest {
protected:
    // seen_ and the modal script are static, so both are reset before each test to keep earlier
    // tests' records out. The KxWantsAllKeys class answers WM_GETDLGCODE with DLGC_WANTALLKEYS,
    // which tells IsDialogMessageW to hand every key, Enter included, to that control. The lambda
    // captures nothing, so it converts to a window procedure pointer.
    void SetUp() override {
        GuiTest::SetUp();
        ResetModalScript();
        seen_.clear();
        WNDCLASSEXW keys{};
        keys.cbSize = sizeof keys;
        keys.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            return message == WM_GETDLGCODE ? DLGC_WANTALLKEYS
                                            : DefWindowProcW(window, message, wParam, lParam);
        };
        keys.lpszClassName = u"KxWantsAllKeys";
        RegisterClassExW(&keys);
    }
    void TearDown() override {
        GuiTest::TearDown();
        // The class is registered in every SetUp, so it is unregistered in every TearDown, letting
        // the next registration succeed.
        UnregisterClassW(u"KxWantsAllKeys", nullptr);
    }

    // A 200 x 100 dialog with OK as the default push button, a Cancel button, a small owner-drawn
    // button and a control of the KxWantsAllKeys class.
    static KX_DIALOG_TEMPLATE Template() {
        KX_DIALOG_TEMPLATE dialog;
        dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
        dialog.cx = 200;
        dialog.cy = 100;
        dialog.caption = u"Settings";
        dialog.items = {
            {u"Button", u"OK", IDOK, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 90, 80, 50, 14},
            {u"Button", u"Cancel", IDCANCEL, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 145, 80, 50, 14},
            {u"Button", u"", kOwnerDrawn, WS_VISIBLE | BS_OWNERDRAW, 0, 10, 10, 20, 10},
            {u"KxWantsAllKeys", u"", kWantsKeys, WS_VISIBLE, 0, 10, 40, 40, 14},
        };
        return dialog;
    }

    // What the dialog procedure saw: (message, command id) pairs.
    static inline std::vector<std::pair<UINT, int>> seen_;

    // Records each message of interest with an id; WM_INITDIALOG is stored with the init parameter
    // from lParam. OK ends the dialog with 100 and Cancel with 200, so the result shows which
    // button closed it. The owner-drawn button is filled solid blue, so a pixel read shows that
    // WM_DRAWITEM arrived. Other messages return FALSE to get default handling.
    static INT_PTR CALLBACK Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case WM_INITDIALOG:
            seen_.emplace_back(message, static_cast<int>(lParam));
            return TRUE;
        case WM_COMMAND:
            seen_.emplace_back(message, LOWORD(wParam));
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wParam) == IDOK ? 100 : 200);
            }
            return TRUE;
        case WM_DRAWITEM: {
            const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            seen_.emplace_back(message, static_cast<int>(draw->CtlID));
            HBRUSH brush = CreateSolidBrush(RGB(0, 0, 255));
            FillRect(draw->hDC, &draw->rcItem, brush);
            DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
            return TRUE;
        }
        default:
            return FALSE;
        }
    }

    // The command ids from seen_, in the order they arrived.
    static std::vector<int> Commands() {
        std::vector<int> ids;
        for (const auto& [message, id] : seen_) {
            if (message == WM_COMMAND) {
                ids.push_back(id);
            }
        }
        return ids;
    }
};

TEST_F(DialogTest, AModalDialogWithNothingScriptedEndsOnItsDefaultButton) {
    const KX_DIALOG_TEMPLATE dialog = Template();
    // With nothing scripted, the modal loop presses the default OK button, so the result is 100
    // and exactly one modal record is written.
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &dialog, nullptr, Procedure, 42), 100);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.front(), (std::pair<UINT, int>{WM_INITDIALOG, 42}));
    EXPECT_EQ(Commands(), (std::vector<int>{IDOK}));
    const std::vector<ModalRecord> records = ModalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].caption, u"Settings");
    EXPECT_EQ(records[0].result, 100);
}

TEST_F(DialogTest, ScriptedActionsDriveTheDialogThroughRealInput) {
    const KX_DIALOG_TEMPLATE dialog = Template();
    std::vector<COLORREF> ownerDrawnPixel;
    ModalAnswer act{ModalKind::Dialog, 0, {}, {}};
    // The action runs inside the modal loop with the dialog window. The pixel read comes first and
    // shows the owner-drawn button was painted before any input. The click lands 3 pixels inside
    // the button's screen rectangle, with the press and release given times 100 and 110.
    act.action = [&](HWND window) {
        ownerDrawnPixel.push_back(ClientPixel(GetDlgItem(window, kOwnerDrawn), 2, 2));
        // A click on the owner-drawn button, then Escape with the focus on it.
        RECT place{};
        GetWindowRect(GetDlgItem(window, kOwnerDrawn), &place);
        const POINT at{place.left + 3, place.top + 3};
        InjectMouseButton(MouseButton::Left, true, at, 100);
        InjectMouseButton(MouseButton::Left, false, at, 110);
        InjectKey(VK_ESCAPE, true);
    };
    ScriptModalAnswer(std::move(act));
    Recorder& ownerRecorder = NewRecorder();
    const HWND owner = Make(ownerRecorder, 0, 0, 50, 50);
    // The owner window is disabled during the modal loop. The result 200 comes from Escape, which
    // sends IDCANCEL after the click's command.
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &dialog, owner, Procedure, 0), 200);
    ASSERT_EQ(ownerDrawnPixel.size(), 1u);
    EXPECT_EQ(ownerDrawnPixel[0], RGB(0, 0, 255));
    EXPECT_EQ(Commands(), (std::vector<int>{kOwnerDrawn, IDCANCEL}));
    EXPECT_TRUE(IsWindowEnabled(owner)); // enabled again after the modal loop
}

TEST_F(DialogTest, EnterPressesTheDefaultButtonUnlessTheFocusWantsAllKeys) {
    const KX_DIALOG_TEMPLATE dialog = Template();
    // A modeless dialog, so the test pumps the queue itself and keys reach the dialog only through
    // IsDialogMessageW.
    const HWND window = CreateDialogIndirectParamW(nullptr, &dialog, nullptr, Procedure, 0);
    ASSERT_NE(window, nullptr);
    const auto pumpThroughDialog = [&] {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageW(window, &message)) {
                DispatchMessageW(&message);
            }
        }
    };
    // With the focus on the control that wants all keys, Enter goes to that control and produces
    // no command.
    SetFocus(GetDlgItem(window, kWantsKeys));
    InjectKey(VK_RETURN, true);
    pumpThroughDialog();
    EXPECT_TRUE(Commands().empty());
    // With the focus on Cancel, Enter still sends IDOK, the default button's id.
    SetFocus(GetDlgItem(window, IDCANCEL));
    InjectKey(VK_RETURN, true);
    pumpThroughDialog();
    EXPECT_EQ(Commands(), (std::vector<int>{IDOK}));
    DestroyWindow(window);
}

TEST_F(DialogTest, AQuitMessageEndsAModalLoopAndIsPassedOn) {
    const KX_DIALOG_TEMPLATE dialog = Template();
    ModalAnswer quit{ModalKind::Dialog, 0, {}, {}};
    // The quit message ends the modal loop with result 0. It is then posted again with its exit
    // code 3, so an outer loop still sees it.
    quit.action = [](HWND) { PostQuitMessage(3); };
    ScriptModalAnswer(std::move(quit));
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &dialog, nullptr, Procedure, 0), 0);
    MSG message{};
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 3u);
    // A template name with no matching resource makes DialogBoxParamW return -1.
    EXPECT_EQ(DialogBoxParamW(nullptr, u"NoSuchDialog", nullptr, Procedure, 0), -1);
}

// One message box case: the style flags, the answer to script (none means the default button
// decides) and the expected result.
struct BoxCase {
    const char* name;
    UINT type;
    std::optional<INT_PTR> scripted;
    int expected;
};

// Deriving from DialogTest gives each case the same reset of the modal script and records.
class MessageBoxTest : public DialogTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxTest, AnswersFromTheScriptOrTheDefaultButtonAndIsRecorded) {
    const BoxCase& c = GetParam();
    if (c.scripted.has_value()) {
        ScriptModalAnswer({ModalKind::MessageBox, *c.scripted, {}, {}});
    }
    EXPECT_EQ(MessageBoxW(nullptr, u"BAK", u"NotFound", c.type), c.expected);
    const std::vector<ModalRecord> records = ModalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, ModalKind::MessageBox);
    EXPECT_EQ(records[0].caption, u"NotFound");
    EXPECT_EQ(records[0].text, u"BAK");
    EXPECT_EQ(records[0].style, c.type);
    EXPECT_EQ(records[0].result, c.expected);
}

// MB_DEFBUTTON2 makes the second button, No, the default. A scripted IDYES is not a button of an
// MB_OK box, so that box falls back to its default IDOK.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxTest,
    ::testing::Values(BoxCase{"ok", MB_OK, std::nullopt, IDOK},
                      BoxCase{"yesNoDefault", MB_YESNO | MB_ICONQUESTION, std::nullopt, IDYES},
                      BoxCase{"secondDefault", MB_YESNOCANCEL | MB_DEFBUTTON2, std::nullopt, IDNO},
                      BoxCase{"scripted", MB_OKCANCEL | MB_ICONWARNING, IDCANCEL, IDCANCEL},
                      BoxCase{"notAButton", MB_OK, IDYES, IDOK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, AnUnknownMessageBoxTypeIsRefused) {
    // An unknown type value makes MessageBoxW return 0 and set ERROR_INVALID_PARAMETER.
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", 0x0009), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// One save-dialog case. bufferSize counts WCHARs including the terminator, and expectedError is
// what CommDlgExtendedError should report.
struct FileCase {
    const char* name;
    std::u16string answer; // empty: nothing scripted
    DWORD bufferSize;
    bool expectOk;
    std::u16string expectedPath;
    DWORD expectedError;
};

class FileDialogTest : public DialogTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileDialogTest, PathsTakeTheFolderAndExtensionAndAreNeverCut) {
    const FileCase& c = GetParam();
    if (!c.answer.empty()) {
        ScriptModalAnswer({ModalKind::FileDialog, IDOK, c.answer, {}});
    }
    std::vector<WCHAR> buffer(c.bufferSize, u'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    // The filter is a list of description and pattern pairs, ended by an extra NUL after the last
    // one.
    dialog.lpstrFilter = u"Settings (*.xml)\0*.xml\0";
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = c.bufferSize;
    dialog.lpstrInitialDir = u"/home/me";
    dialog.lpstrDefExt = u"xml";
    // An unscripted file dialog counts as cancelled, returning FALSE with extended error 0. A
    // dialog box in the same situation takes its default button instead.
    EXPECT_EQ(GetSaveFileNameW(&dialog), c.expectOk ? TRUE : FALSE);
    EXPECT_EQ(CommDlgExtendedError(), c.expectedError);
    if (c.expectOk) {
        EXPECT_EQ(std::u16string(buffer.data()), c.expectedPath);
        // nFileOffset points at the name part after the last folder separator.
        EXPECT_EQ(std::u16string(buffer.data() + dialog.nFileOffset), u"settings.xml");
    } else if (c.expectedError == FNERR_BUFFERTOOSMALL) {
        // When the buffer is too small, its first WCHAR receives the needed size in WCHARs.
        // "/home/me/settings.xml" has 21 characters, so 22 are needed: a 21-WCHAR buffer fails and
        // a 22-WCHAR one fits exactly.
        EXPECT_EQ(buffer[0], static_cast<WCHAR>(c.expectedPath.size() + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileDialogTest,
    ::testing::Values(
        FileCase{"relativeGetsFolderAndExtension", u"settings", 260, true, u"/home/me/settings.xml", 0},
        FileCase{"absoluteKeepsItsExtension", u"/tmp/settings.xml", 260, true, u"/tmp/settings.xml", 0},
        FileCase{"cancelled", u"", 260, false, u"", 0},
        FileCase{"bufferTooSmall", u"settings", 21, false, u"/home/me/settings.xml", FNERR_BUFFERTOOSMALL},
        FileCase{"exactFit", u"settings", 22, true, u"/home/me/settings.xml", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileChooserTest, TheFilterEntryChosenGivesItsPatterns) {
    const LPCWSTR filter = u"Sound (*.wav;*.aif)\0*.wav;*.aif\0All\0*.*\0";
    using Patterns = std::vector<std::u16string>;
    // Index 0 and index 1 both pick the first description and pattern pair, and an index past the
    // end also falls back to the first.
    EXPECT_EQ(FilterPatterns(filter, 0), (Patterns{u"*.wav", u"*.aif"}));
    EXPECT_EQ(FilterPatterns(filter, 1), (Patterns{u"*.wav", u"*.aif"}));
    EXPECT_EQ(FilterPatterns(filter, 2), (Patterns{u"*.*"}));
    EXPECT_EQ(FilterPatterns(filter, 3), (Patterns{u"*.wav", u"*.aif"})); // past the end: the first
    EXPECT_EQ(FilterPatterns(nullptr, 1), Patterns{});
    EXPECT_EQ(FilterPatterns(u"Lonely description\0", 1), Patterns{}); // no patterns: everything
}

TEST(FileChooserTest, AFolderListsItsFoldersThenTheMatchingFilesHidingDotNames) {
    // mkdtemp replaces the six X characters in place, so the buffer must be writable.
    char made[] = "/tmp/kx-chooser-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::filesystem::path folder = made;
    for (const char* name : {"b.wav", "A.WAV", "notes.txt", ".hidden.wav"}) {
        std::ofstream(folder / name) << "x";
    }
    std::filesystem::create_directory(folder / "takes");
    const std::string narrow = folder.string();
    // The path is widened one char per UTF-16 unit, which keeps only ASCII paths intact.
    const std::u16string where(narrow.begin(), narrow.end());
    using Entries = std::vector<std::u16string>;
    // The parent entry comes first, then folders with a trailing slash, then files. Patterns match
    // ignoring case (A.WAV matches *.wav), names sort ignoring case, and names starting with a dot
    // are left out. An empty pattern list keeps every file.
    EXPECT_EQ(FolderEntries(where, {u"*.wav"}), (Entries{u"../", u"takes/", u"A.WAV", u"b.wav"}));
    EXPECT_EQ(FolderEntries(where, {}), (Entries{u"../", u"takes/", u"A.WAV", u"b.wav", u"notes.txt"}));
    EXPECT_EQ(FolderEntries(where + u"/missing", {}), Entries{}); // unreadable: nothing, no crash
    const std::vector<std::u16string> root = FolderEntries(u"/", {u"*.none"});
    EXPECT_EQ(std::count(root.begin(), root.end(), u"../"), 0); // the root has no parent entry
    // The EXPECT checks above do not abort the test, so the folder is removed even when one of
    // them fails.
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace kalix::gui::testing
