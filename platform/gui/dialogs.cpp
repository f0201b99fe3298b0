// Dialogs: the dialog class, creation from templates, the modal loop (answered from
// the modal script when headless) and the dialog keyboard.
#include "platform/gui/dialogs.h"
#include "platform/gui/backend.h"
#include "platform/gui/controls.h"
#include "platform/gui/modal_script.h"
#include "platform/gui/resources.h"
#include "platform/gui/text_fonts.h"
#include "platform/gui/window_state.h"
#include "platform/win32/message_queue.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace kalix::gui {
namespace {

constexpr const char16_t* kDialogClass = u"#32770";
// Dialog units to pixels: the average character of the dialog font is 6 x 13 pixels.
constexpr LONG kBaseX = 6;
constexpr LONG kBaseY = 13;

// Per-dialog record of whether EndDialog has run and the value it was given; RunModal polls it to
// know when to leave its loop and what to return.
struct DialogRun {
    bool ended = false;
    INT_PTR result = 0;
};

// Maps each dialog window handle, stored as an integer, to its run record; every function here
// holds the mutex while touching the map.
struct DialogTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, DialogRun> runs;
};

DialogTable& Dialogs() {
    // Allocated once and never deleted, so the table stays usable while other static objects are
    // being destroyed at exit.
    static DialogTable* table = new DialogTable; // lives until the process ends
    return *table;
}

// The procedure of the dialog being created on this thread, until WM_NCCREATE binds it.
thread_local DLGPROC pendingProcedure = nullptr;

// Registers the dialog class once per process; std::call_once makes concurrent first callers wait.
// The 24 extra bytes are three pointer-sized slots at offsets 0, 8 and 16, matching
// DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER.
void RegisterDialogClass() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_DBLCLKS | CS_GLOBALCLASS;
        windowClass.lpfnWndProc = DefDlgProcW;
        windowClass.cbWndExtra = 24;
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_BTNFACE + 1));
        windowClass.lpszClassName = kDialogClass;
        RegisterClassExW(&windowClass);
    });
}

// Returns a copy of the record taken under the lock, or nullopt for a dialog not made here or
// already forgotten; callers treat nullopt like an ended dialog.
std::optional<DialogRun> RunOf(HWND dialog) {
    DialogTable& table = Dialogs();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.runs.find(reinterpret_cast<uintptr_t>(dialog));
    if (found == table.runs.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Called from WM_NCDESTROY and again at the end of RunModal; erasing an absent key does nothing.
void ForgetRun(HWND dialog) {
    DialogTable& table = Dialogs();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.runs.erase(reinterpret_cast<uintptr_t>(dialog));
}

// Converts each edge separately with truncating integer division: x units are quarter characters
// (6/4 px), y units eighth characters (13/8 px). Example: x=10, cx=50 gives left 60/4=15 and right
// 360/4=90; y=8, cy=14 gives top 104/8=13 and bottom 286/8=35.
RECT PixelsOf(short x, short y, short cx, short cy) {
    return RECT{x * kBaseX / 4, y * kBaseY / 8, (x + cx) * kBaseX / 4, (y + cy) * kBaseY / 8};
}

// Builds a dialog from a template and returns it, or null on failure. The frame is converted and
// the window created hidden. The run record is registered next, so EndDialog works during control
// creation and WM_INITDIALOG but not in WM_NCCREATE or WM_CREATE. Controls are then created in
// template order, WM_INITDIALOG is sent, and the window is shown last.
HWND CreateFromTemplate(HINSTANCE instance, const KX_DIALOG_TEMPLATE* dialog, HWND owner, DLGPROC procedure,
                        LPARAM param, bool modal) {
    StartGui();
    if (dialog == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    RegisterDialogClass();
    RegisterStandardControls();
    // The template size is the client area; AdjustWindowRectEx grows it by caption, borders and
    // menu bar so the client keeps that size.
    RECT frame = PixelsOf(dialog->x, dialog->y, dialog->cx, dialog->cy);
    HMENU menu = dialog->menu != nullptr ? LoadMenuW(instance, dialog->menu) : nullptr;
    AdjustWindowRectEx(&frame, dialog->style, menu != nullptr, dialog->exStyle);
    // Modal dialogs are always centred; modeless ones only when the template's x is 0.
    if (modal || dialog->x == 0) {
        // Centred on the screen, as the system places a dialog without a position.
        const LONG width = frame.right - frame.left;
        const LONG height = frame.bottom - frame.top;
        frame.left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        frame.top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
        frame.right = frame.left + width;
        frame.bottom = frame.top + height;
    }
    // DefDlgProcW reads this at WM_NCCREATE, which arrives inside CreateWindowExW. Clearing it
    // afterwards keeps later windows of the class from picking it up. WS_VISIBLE is stripped so
    // the window stays hidden until its controls exist.
    pendingProcedure = procedure;
    const HWND window = CreateWindowExW(
        dialog->exStyle, kDialogClass, dialog->caption.c_str(), dialog->style & ~WS_VISIBLE, frame.left,
        frame.top, frame.right - frame.left, frame.bottom - frame.top, owner, menu, instance, nullptr);
    pendingProcedure = nullptr;
    if (window == nullptr) {
        return nullptr;
    }
    {
        DialogTable& table = Dialogs();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.runs[reinterpret_cast<uintptr_t>(window)] = DialogRun{};
    }
    HWND firstTabStop = nullptr;
    for (const KX_DIALOG_ITEM& item : dialog->items) {
        const RECT place = PixelsOf(item.x, item.y, item.cx, item.cy);
        // WS_CHILD is forced and WS_POPUP removed. The control id travels in the HMENU argument,
        // which GetDlgCtrlID reads back through GWLP_ID.
        const HWND control = CreateWindowExW(
            item.exStyle, item.className.c_str(), item.text.c_str(), (item.style | WS_CHILD) & ~WS_POPUP,
            place.left, place.top, place.right - place.left, place.bottom - place.top, window,
            reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)), instance, nullptr);
        // A control that cannot be made is reported and skipped; the dialog goes on without it.
        if (control == nullptr) {
            std::fprintf(stderr, "kalix16 gui: dialog control %u of class \"%s\" could not be made\n",
                         item.id, ToUtf8(item.className).c_str());
            continue;
        }
        // FALSE asks for no redraw; the dialog is still hidden.
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
        if (firstTabStop == nullptr && (item.style & WS_TABSTOP) != 0) {
            firstTabStop = control;
        }
    }
    // The first tab stop in template order is passed in wParam. A nonzero answer asks for focus on
    // it; zero means the procedure set the focus itself.
    if (SendMessageW(window, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), param) != 0 &&
        firstTabStop != nullptr) {
        SetFocus(firstTabStop);
    }
    if (!IsWindow(window)) {
        return nullptr; // WM_INITDIALOG destroyed it
    }
    // Modeless dialogs without WS_VISIBLE are left hidden for the caller to show.
    if (modal || (dialog->style & WS_VISIBLE) != 0) {
        ShowWindow(window, SW_SHOW);
    }
    return window;
}

// The default push button: DM_GETDEFID, else IDOK.
int DefaultId(HWND dialog) {
    // A valid answer carries DC_HASDEFID in its high word; DefDlgProcW answers 0 when no push
    // button is default, which yields IDOK.
    const LRESULT answer = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    return HIWORD(answer) == DC_HASDEFID ? LOWORD(answer) : IDOK;
}

// Sends the click notification a button would send; lParam is null when no control has that id,
// and the message is sent anyway.
void Press(HWND dialog, int id) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// Runs every message there is now; false when WM_QUIT came (it is posted again).
bool PumpDialog(HWND dialog) {
    MSG message{};
    // Never waits, so the headless loop cannot block; a WM_QUIT is posted again so the caller's
    // loop still sees it.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Stops as soon as the dialog has ended, leaving the remaining messages for the caller's
        // loop.
        const std::optional<DialogRun> run = RunOf(dialog);
        if (!run.has_value() || run->ended) {
            return true;
        }
    }
    return true;
}

INT_PTR RunModal(HWND dialog, HWND owner, const std::u16string& caption) {
    // The owner is disabled, and later re-enabled, only if it was enabled on entry; a dialog on an
    // already disabled owner leaves it disabled.
    const bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner);
    if (ownerWasEnabled) {
        EnableWindow(owner, FALSE);
    }
    const bool interactive = CurrentBackend().Interactive();
    bool quit = false;
    for (;;) {
        std::optional<DialogRun> run = RunOf(dialog);
        if (!run.has_value() || run->ended || !IsWindow(dialog)) {
            break;
        }
        if (interactive) {
            MSG message{};
            // GetMessageW returns 0 for WM_QUIT and -1 on error; both repost the quit and make the
            // result 0.
            if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
                PostQuitMessage(static_cast<int>(message.wParam));
                quit = true;
                break;
            }
            if (!IsDialogMessageW(dialog, &message)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            continue;
        }
        // Headless, everything queued is run first; the script is consulted only when nothing is
        // left.
        if (!PumpDialog(dialog)) {
            quit = true;
            break;
        }
        run = RunOf(dialog);
        if (!run.has_value() || run->ended || !IsWindow(dialog)) {
            break;
        }
        // Idle with nobody to click: the script answers.
        std::optional<ModalAnswer> answer = TakeModalAnswer(ModalKind::Dialog);
        const INT_PTR pressed = answer.has_value() ? answer->result : DefaultId(dialog);
        // An action callback takes the place of the button press; the dialog is then not ended for
        // it, and the loop goes round for the next answer.
        if (answer.has_value() && answer->action) {
            answer->action(dialog);
        } else {
            Press(dialog, static_cast<int>(pressed));
        }
        if (!PumpDialog(dialog)) {
            quit = true;
            break;
        }
        run = RunOf(dialog);
        if (run.has_value() && !run->ended && IsWindow(dialog) && !(answer.has_value() && answer->action)) {
            // The dialog did not end on its button: end it with that button, so the
            // loop cannot spin.
            EndDialog(dialog, pressed);
        }
    }
    const std::optional<DialogRun> run = RunOf(dialog);
    // The result is 0 after WM_QUIT, or when the record is gone because the dialog was destroyed
    // without EndDialog.
    const INT_PTR result = quit || !run.has_value() ? 0 : run->result;
    if (ownerWasEnabled) {
        EnableWindow(owner, TRUE);
    }
    if (IsWindow(dialog)) {
        DestroyWindow(dialog);
    }
    ForgetRun(dialog);
    // Every modal dialog is recorded with its caption and result, interactive or not.
    RecordModal(ModalRecord{ModalKind::Dialog, caption, {}, 0, {}, {}, result});
    return result;
}

} // namespace
} // namespace kalix::gui

using namespace kalix::gui;

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const KX_DIALOG_TEMPLATE* dialog, HWND owner,
                                DLGPROC procedure, LPARAM param) {
    // -1 also covers a null template and a dialog destroyed by its own WM_INITDIALOG.
    const HWND window = CreateFromTemplate(instance, dialog, owner, procedure, param, true);
    if (window == nullptr) {
        return -1;
    }
    return RunModal(window, owner, dialog->caption);
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC procedure,
                        LPARAM param) {
    const KX_DIALOG_TEMPLATE* dialog = FindDialogResource(templateName);
    if (dialog == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    return DialogBoxIndirectParamW(instance, dialog, owner, procedure, param);
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, const KX_DIALOG_TEMPLATE* dialog, HWND owner,
                                DLGPROC procedure, LPARAM param) {
    return CreateFromTemplate(instance, dialog, owner, procedure, param, false);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC procedure,
                        LPARAM param) {
    const KX_DIALOG_TEMPLATE* dialog = FindDialogResource(templateName);
    if (dialog == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return CreateDialogIndirectParamW(instance, dialog, owner, procedure, param);
}

// Only marks the record and hides the window; destroying it is left to RunModal or, for modeless
// dialogs, the caller. Windows without a record fail with ERROR_INVALID_WINDOW_HANDLE.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    DialogTable& table = Dialogs();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto found = table.runs.find(reinterpret_cast<uintptr_t>(dialog));
        if (found == table.runs.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        found->second.ended = true;
        found->second.result = result;
    }
    ShowWindow(dialog, SW_HIDE);
    // Waking the owner's queue lets a GetMessageW blocked in RunModal return, so the loop sees the
    // ended flag without waiting for another message.
    if (const auto window = kalix::win32::FindLocalWindow(dialog); window != nullptr) {
        window->ownerQueue->Wake();
    }
    return TRUE;
}

LRESULT CALLBACK DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        // The dialog procedure is bound once here; a window of this class made without
        // CreateFromTemplate gets null and only the defaults below.
        SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(pendingProcedure));
    }
    const auto procedure = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    if (procedure != nullptr) {
        // Resetting the result slot before each call means a procedure returning TRUE without
        // setting it answers 0, not the previous message's value.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
        const INT_PTR handled = procedure(dialog, message, wParam, lParam);
        switch (message) {
        case WM_INITDIALOG:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_QUERYDRAGICON:
            // These answer with the procedure's own value.
            if (handled != 0 || message == WM_INITDIALOG) {
                return handled;
            }
            break;
        default:
            // For all other messages a nonzero return only means handled; the real answer is in
            // DWLP_MSGRESULT.
            if (handled != 0) {
                return GetWindowLongPtrW(dialog, DWLP_MSGRESULT);
            }
            break;
        }
    }
    switch (message) {
    case WM_INITDIALOG:
        // TRUE makes CreateFromTemplate focus the first tab stop.
        return TRUE;
    case WM_CLOSE:
        // The close box acts as Cancel, so the procedure sees IDCANCEL and decides whether to end.
        Press(dialog, IDCANCEL);
        return 0;
    case DM_GETDEFID: {
        // The first push button drawn as default, if any.
        for (HWND child = FindWindowExW(dialog, nullptr, nullptr, nullptr); child != nullptr;
             child = FindWindowExW(dialog, child, nullptr, nullptr)) {
            if ((SendMessageW(child, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) != 0) {
                // The control id goes in the low word with DC_HASDEFID in the high word.
                return MAKELONG(static_cast<WORD>(GetDlgCtrlID(child)), DC_HASDEFID);
            }
        }
        return 0;
    }
    case WM_NCDESTROY:
        // The record is removed so that a later window reusing the handle finds no stale record.
        ForgetRun(dialog);
        return DefWindowProcW(dialog, message, wParam, lParam);
    default:
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

namespace {

// Collects visible, enabled WS_TABSTOP children and returns the one after `from`, wrapping around.
// Example: with three stops and focus on the last, (2+1)%3 gives the first. When `from` is null or
// not a stop, the first stop is returned.
HWND NextTabStop(HWND dialog, HWND from) {
    std::vector<HWND> stops;
    for (HWND child = FindWindowExW(dialog, nullptr, nullptr, nullptr); child != nullptr;
         child = FindWindowExW(dialog, child, nullptr, nullptr)) {
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if ((style & WS_TABSTOP) != 0 && (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0) {
            stops.push_back(child);
        }
    }
    if (stops.empty()) {
        return nullptr;
    }
    // FindWindowExW lists the newest first: creation order is the reverse.
    std::reverse(stops.begin(), stops.end());
    for (size_t i = 0; i < stops.size(); ++i) {
        if (stops[i] == from) {
            return stops[(i + 1) % stops.size()];
        }
    }
    return stops.front();
}

} // namespace

BOOL IsDialogMessageW(HWND dialog, LPMSG message) {
    if (message == nullptr || dialog == nullptr || !IsWindow(dialog)) {
        return FALSE;
    }
    // FALSE only for messages outside the dialog; every other message is dispatched here, so a
    // caller must not dispatch it again on TRUE.
    if (message->hwnd != dialog && !IsChild(dialog, message->hwnd)) {
        return FALSE;
    }
    if (message->message == WM_KEYDOWN) {
        const HWND focus = GetFocus();
        // The key and message go to WM_GETDLGCODE so the control can decide per key; with no focus
        // the code is 0 and the dialog takes the keys.
        const LRESULT code = focus != nullptr ? SendMessageW(focus, WM_GETDLGCODE, message->wParam,
                                                             reinterpret_cast<LPARAM>(message))
                                              : 0;
        if ((code & DLGC_WANTALLKEYS) == 0) {
            switch (message->wParam) {
            case VK_RETURN:
                Press(dialog, DefaultId(dialog));
                return TRUE;
            case VK_ESCAPE:
                Press(dialog, IDCANCEL);
                return TRUE;
            case VK_TAB:
                if ((code & DLGC_WANTTAB) == 0) {
                    if (const HWND next = NextTabStop(dialog, focus); next != nullptr) {
                        SetFocus(next);
                    }
                    // Tab is swallowed even when there is no stop to move to.
                    return TRUE;
                }
                break;
            default:
                break;
            }
        }
    }
    DispatchMessageW(message);
    return TRUE;
}

// Searches direct children only, newest first, so with duplicate ids the most recently created
// control wins.
HWND GetDlgItem(HWND dialog, int id) {
    for (HWND child = FindWindowExW(dialog, nullptr, nullptr, nullptr); child != nullptr;
         child = FindWindowExW(dialog, child, nullptr, nullptr)) {
        if (GetDlgCtrlID(child) == id) {
            return child;
        }
    }
    return nullptr;
}

int GetDlgCtrlID(HWND control) {
    // A window without WS_CHILD reports id 0, as GWLP_ID holds its menu instead.
    if ((GetWindowLongW(control, GWL_STYLE) & WS_CHILD) == 0) {
        return 0;
    }
    return static_cast<int>(GetWindowLongPtrW(control, GWLP_ID));
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND control = GetDlgItem(dialog, id);
    // A missing control answers 0, which cannot be told from a control answering 0.
    return control == nullptr ? 0 : SendMessageW(control, message, wParam, lParam);
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    const HWND control = GetDlgItem(dialog, id);
    return control == nullptr ? FALSE : SetWindowTextW(control, text);
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount) {
    const HWND control = GetDlgItem(dialog, id);
    return control == nullptr ? 0 : static_cast<UINT>(GetWindowTextW(control, text, maxCount));
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    const HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        return FALSE;
    }
    // BM_SETCHECK's answer is ignored; TRUE whenever the control exists.
    SendMessageW(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    // A missing control reads as 0, unchecked.
    return static_cast<UINT>(SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0));
}

// The dialog handle is unused: every dialog has the same fixed base units. Each value is narrowed
// to short before conversion.
BOOL MapDialogRect(HWND, LPRECT rect) {
    if (rect == nullptr) {
        return FALSE;
    }
    *rect =
        PixelsOf(static_cast<short>(rect->left), static_cast<short>(rect->top),
                 static_cast<short>(rect->right - rect->left), static_cast<short>(rect->bottom - rect->top));
    return TRUE;
}

LONG GetDialogBaseUnits() {
    // Width 6 in the low word, height 13 in the high word.
    return MAKELONG(static_cast<WORD>(kBaseX), static_cast<WORD>(kBaseY));
}
