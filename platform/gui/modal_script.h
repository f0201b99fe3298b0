// What modal interaction answers when nobody is there to click: message boxes,
// dialogs, popup menus and file dialogs take their answer from a queue the test (or
// the demo) fills, and every one of them is recorded. With the queue empty, a message
// box answers its default button, a dialog its default push button (IDOK), a menu
// nothing and a file dialog "cancelled". So a modal loop never blocks a headless run.
#pragma once

#include "platform/gui/gui_user.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kalix::gui {

enum class ModalKind { MessageBox, Dialog, PopupMenu, FileDialog };

struct ModalAnswer {
    ModalKind kind = ModalKind::MessageBox;
    // Button id (message box), command id sent to the dialog (dialog), command id
    // (menu; 0 = none), IDOK/IDCANCEL (file dialog).
    INT_PTR result = 0;
    // File dialog: the path chosen.
    std::u16string path;
    // Dialog: run with the dialog's handle instead of sending `result` (may end the
    // dialog itself with EndDialog, or send it messages and let `result` follow).
    std::function<void(HWND)> action;
};

struct ModalRecord {
    ModalKind kind = ModalKind::MessageBox;
    std::u16string caption;            // message box caption, dialog title, file dialog title
    std::u16string text;               // message box text, file dialog path given back
    UINT style = 0;                    // MB_ flags, TPM_ flags, OFN_ flags
    std::vector<std::u16string> items; // menu item texts ("-" for separators)
    std::vector<UINT> itemStates;      // MF_CHECKED / MF_GRAYED / MF_DEFAULT per item
    INT_PTR result = 0;
};

// Appends an answer; the next modal interaction of that kind takes the first one of
// its kind.
void ScriptModalAnswer(ModalAnswer answer);
std::optional<ModalAnswer> TakeModalAnswer(ModalKind kind);
void RecordModal(ModalRecord record);
std::vector<ModalRecord> ModalRecords();
// Empties both the queue and the records.
void ResetModalScript();

} // namespace kalix::gui
