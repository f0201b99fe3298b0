// Message boxes: recorded and answered from the modal script headless; on a display,
// a dialog with the text and the buttons of the box's type.
#include "platform/gui/backend.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/modal_script.h"
#include "platform/gui/text_fonts.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kalix::gui {
namespace {

// Parallel lists: ids[i] is the value returned when labels[i] is pressed, and the index i also
// sets the button's left-to-right position and is what the default-button index counts.
struct ButtonSet {
    std::vector<int> ids;
    std::vector<const char16_t*> labels;
};

// Only the MB_TYPEMASK bits choose the buttons, so icon and default-button flags never change the
// set; any other type value returns false and leaves *set untouched.
bool ButtonsOf(UINT type, ButtonSet* set) {
    switch (type & MB_TYPEMASK) {
    case MB_OK:
        *set = {{IDOK}, {u"OK"}};
        return true;
    case MB_OKCANCEL:
        *set = {{IDOK, IDCANCEL}, {u"OK", u"Cancel"}};
        return true;
    case MB_ABORTRETRYIGNORE:
        *set = {{IDABORT, IDRETRY, IDIGNORE}, {u"&Abort", u"&Retry", u"&Ignore"}};
        return true;
    case MB_YESNOCANCEL:
        *set = {{IDYES, IDNO, IDCANCEL}, {u"&Yes", u"&No", u"Cancel"}};
        return true;
    case MB_YESNO:
        *set = {{IDYES, IDNO}, {u"&Yes", u"&No"}};
        return true;
    case MB_RETRYCANCEL:
        *set = {{IDRETRY, IDCANCEL}, {u"&Retry", u"Cancel"}};
        return true;
    default:
        return false;
    }
}

// Any button click ends the dialog with that button's id. Escape arrives as IDCANCEL, and the test
// below lets it through only when the box has a Cancel or an OK button.
INT_PTR CALLBACK BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        const int id = LOWORD(wParam);
        // Escape (IDCANCEL) only ends a box that has a way to cancel.
        if (id != IDCANCEL || GetDlgItem(dialog, IDCANCEL) != nullptr ||
            GetDlgItem(dialog, IDOK) != nullptr) {
            // A box without Cancel maps Escape to IDOK. For example, Escape in an MB_OK box ends
            // it with IDOK, while in an MB_YESNO box there is neither button and the click is
            // swallowed.
            EndDialog(dialog, id == IDCANCEL && GetDlgItem(dialog, IDCANCEL) == nullptr ? IDOK : id);
        }
        return TRUE;
    }
    // TRUE for WM_INITDIALOG lets the dialog manager set the initial focus; every other message
    // gets default handling.
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

int ShowBox(HWND owner, const std::u16string& text, const std::u16string& caption, const ButtonSet& set,
            size_t defaultIndex) {
    KX_DIALOG_TEMPLATE box;
    box.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    box.caption = caption;
    const short buttons = static_cast<short>(set.ids.size());
    // 55 units per button plus 10, but never narrower than 180: three buttons give 175, so the box
    // is 180 wide.
    box.cx = std::max<short>(static_cast<short>(buttons * 55 + 10), 180);
    box.cy = 70;
    // The text fills the width less a 10-unit margin on each side and sits above the button row at
    // y 50.
    box.items.push_back(KX_DIALOG_ITEM{u"Static", text, 0xFFFF, WS_VISIBLE | SS_LEFT, 0, 10, 8,
                                       static_cast<short>(box.cx - 20), 36});
    for (short i = 0; i < buttons; ++i) {
        const DWORD style = WS_VISIBLE | WS_TABSTOP |
                            (static_cast<size_t>(i) == defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        box.items.push_back(KX_DIALOG_ITEM{u"Button", set.labels[static_cast<size_t>(i)],
                                           static_cast<WORD>(set.ids[static_cast<size_t>(i)]), style, 0,
                                           static_cast<short>(box.cx - (buttons - i) * 55), 50, 50, 14});
    }
    // Runs a modal loop until BoxProc calls EndDialog; the value returned is the clicked button's
    // id.
    return static_cast<int>(DialogBoxIndirectParamW(nullptr, &box, owner, BoxProc, 0));
}

} // namespace
} // namespace kalix::gui

using namespace kalix::gui;

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    ButtonSet set;
    if (!ButtonsOf(type, &set)) {
        // An unknown box type returns 0 and is not recorded.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The MB_DEFMASK bits shifted by 8 give the default button's index, clamped to the last
    // button. For example, MB_DEFBUTTON3 on MB_OKCANCEL selects Cancel. ButtonsOf has succeeded,
    // so the set is never empty here.
    const size_t defaultIndex = std::min<size_t>((type & MB_DEFMASK) >> 8, set.ids.size() - 1);
    const std::u16string shownText = text == nullptr ? u"" : text;
    const std::u16string shownCaption = caption == nullptr ? u"Error" : caption;
    if (CurrentBackend().Interactive()) {
        const int answer = ShowBox(owner, shownText, shownCaption, set, defaultIndex);
        // Interactive answers are recorded too, so the log holds every box whichever way it was
        // answered.
        RecordModal(ModalRecord{ModalKind::MessageBox, shownCaption, shownText, type, {}, {}, answer});
        return answer;
    }
    // Headless: the default button answers unless a scripted answer of this kind is queued.
    int answer = set.ids[defaultIndex];
    if (const std::optional<ModalAnswer> scripted = TakeModalAnswer(ModalKind::MessageBox);
        scripted.has_value()) {
        // A scripted answer is used only if it is one of this box's button ids. Otherwise a
        // warning is printed and the default stands; either way that queued answer is consumed.
        if (std::find(set.ids.begin(), set.ids.end(), static_cast<int>(scripted->result)) != set.ids.end()) {
            answer = static_cast<int>(scripted->result);
        } else {
            std::fprintf(stderr,
                         "kalix16 gui: scripted answer %lld is not a button of message box \"%s\"; "
                         "the default button answers\n",
                         static_cast<long long>(scripted->result), ToUtf8(shownCaption).c_str());
        }
    }
    RecordModal(ModalRecord{ModalKind::MessageBox, shownCaption, shownText, type, {}, {}, answer});
    return answer;
}
