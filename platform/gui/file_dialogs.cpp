// Common file dialogs. Headless the path comes from the modal script; on a display
// from our own chooser (file_chooser.h). Either answer then follows the same rules:
// relative to the initial folder, the default extension added, never cut to fit.
#include "platform/gui/backend.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/file_chooser.h"
#include "platform/gui/modal_script.h"

#include <algorithm>

namespace kalix::gui {
namespace {

// Per thread, read by CommDlgExtendedError; each Choose call resets it, so a plain cancel reports
// 0.
thread_local DWORD lastError = 0;

BOOL Choose(OPENFILENAMEW* dialog, bool open) {
    lastError = 0;
    if (dialog == nullptr || dialog->lStructSize != sizeof(OPENFILENAMEW)) {
        lastError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (dialog->lpstrFile == nullptr || dialog->nMaxFile == 0) {
        lastError = CDERR_INITIALIZATION;
        return FALSE;
    }
    ModalRecord record;
    record.kind = ModalKind::FileDialog;
    record.caption = dialog->lpstrTitle != nullptr ? dialog->lpstrTitle : (open ? u"Open" : u"Save As");
    record.style = dialog->Flags;
    std::optional<std::u16string> chosen;
    // Interactive runs use the chooser window; otherwise the scripted answer is used, and a
    // missing answer or IDCANCEL cancels.
    if (CurrentBackend().Interactive()) {
        chosen = ChooseOnDisplay(*dialog, record.caption);
    } else if (const std::optional<ModalAnswer> answer = TakeModalAnswer(ModalKind::FileDialog);
               answer.has_value() && answer->result != IDCANCEL) {
        chosen = answer->path;
    }
    // Every outcome, cancelled or not, is passed to RecordModal.
    if (!chosen.has_value() || chosen->empty()) {
        record.result = IDCANCEL;
        RecordModal(std::move(record));
        return FALSE;
    }
    std::u16string path = *chosen;
    const bool absolute = !path.empty() && path[0] == u'/';
    // A relative answer is joined to a non-empty initial folder, with one "/" between them.
    if (!absolute && dialog->lpstrInitialDir != nullptr && dialog->lpstrInitialDir[0] != u'\0') {
        std::u16string folder = dialog->lpstrInitialDir;
        if (folder.back() != u'/') {
            folder += u'/';
        }
        path = folder + path;
    }
    // nameStart is the index of the last component: "/tmp/a" gives 5; a path with no "/" gives 0.
    size_t nameStart = path.find_last_of(u'/');
    nameStart = nameStart == std::u16string::npos ? 0 : nameStart + 1;
    if (nameStart == path.size()) {
        lastError = FNERR_INVALIDFILENAME;
        record.result = IDCANCEL;
        RecordModal(std::move(record));
        return FALSE;
    }
    size_t dot = path.find_last_of(u'.');
    // The default extension is added only when the last component has no dot. Example:
    // "/tmp/a.b/c" has its dot at 6, before nameStart 9, so with "txt" it becomes "/tmp/a.b/c.txt"
    // and dot is 10.
    if ((dot == std::u16string::npos || dot < nameStart) && dialog->lpstrDefExt != nullptr &&
        dialog->lpstrDefExt[0] != u'\0') {
        dot = path.size();
        path += u'.';
        path += dialog->lpstrDefExt;
    }
    record.text = path;
    // The buffer needs room for the terminating zero as well.
    if (path.size() + 1 > dialog->nMaxFile) {
        // Never cut: tell the size needed (in characters) in the first two bytes, as the system does.
        lastError = FNERR_BUFFERTOOSMALL;
        if (dialog->nMaxFile >= 1) {
            dialog->lpstrFile[0] = static_cast<WCHAR>(std::min<size_t>(path.size() + 1, 0xFFFF));
        }
        record.result = IDCANCEL;
        RecordModal(std::move(record));
        return FALSE;
    }
    std::copy(path.begin(), path.end(), dialog->lpstrFile);
    dialog->lpstrFile[path.size()] = u'\0';
    dialog->nFileOffset = static_cast<WORD>(nameStart);
    // Without an extension, nFileExtension points at the terminating zero; in the example above it
    // is 11 and nFileOffset is 9.
    dialog->nFileExtension = dot == std::u16string::npos || dot < nameStart ? static_cast<WORD>(path.size())
                                                                            : static_cast<WORD>(dot + 1);
    record.result = IDOK;
    RecordModal(std::move(record));
    return TRUE;
}

} // namespace
} // namespace kalix::gui

// Open and Save share Choose; the flag only picks the default caption.
BOOL GetOpenFileNameW(OPENFILENAMEW* dialog) {
    return kalix::gui::Choose(dialog, true);
}

BOOL GetSaveFileNameW(OPENFILENAMEW* dialog) {
    return kalix::gui::Choose(dialog, false);
}

// Reports the error of the last Open or Save call on this thread.
DWORD CommDlgExtendedError() {
    return kalix::gui::lastError;
}
