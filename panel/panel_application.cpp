/*
 * Runs the panel process. Start takes the per-station instance mutex, or, when another panel holds
 * it, asks that panel's hidden window to show itself and gives up. Otherwise it builds the dialog
 * first and then a hidden message window bound to it. Run pumps messages until WM_QUIT, and
 * Shutdown removes the tray icon and destroys the message window, the dialog and the mutex in that
 * order. The hidden window forwards show requests, handed-over settings records and session end to
 * the dialog.
 */
#include "panel/panel_application.h"

#include "panel/panel_identifiers.h"
#include "platform/win32/win_events.h"
#include "shared/panel_identity.h"

#include <cstring>

namespace kalix::panel {

bool MessageWindow::CreateHidden() {
    // Without the class the panel still runs; other programs just cannot reach it.
    return RegisterWindowClass(kPanelWindowClass, CS_HREDRAW | CS_VREDRAW) &&
           Create(kPanelWindowClass, u"", 0, 0, 0, 0, 0, nullptr);
}

LRESULT MessageWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (dialogHandle_ == nullptr) {
        // Taken at the first message and kept from then on.
        dialogHandle_ = dialog_.Handle();
    }
    switch (message) {
    case WM_SHOWWINDOW:
        if (dialogHandle_ != nullptr) {
            SetForegroundWindow(dialogHandle_);
            ShowWindow(dialogHandle_, SW_SHOWNORMAL);
        }
        return 0;
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // Only a record with the panel's tag and the exact record size is accepted; it is copied
        // because lpData is valid only while the message is handled, and it is queued rather than
        // applied here.
        if (data == nullptr || data->dwData != kPanelSettingsTag || data->cbData != kSettingsRecordSize ||
            data->lpData == nullptr) {
            return FALSE;
        }
        SettingsRecord record{};
        std::memcpy(&record, data->lpData, sizeof record);
        dialog_.QueueHandOver(record);
        return TRUE;
    }
    case WM_DESTROY:
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION:
        // The dialog saves its records, also when the session ends under it.
        if (dialogHandle_ != nullptr && IsWindow(dialogHandle_)) {
            // SendMessageW waits, so the dialog has saved before the default handling continues.
            SendMessageW(dialogHandle_, WM_DESTROY, wParam, lParam);
        }
        return DefWindowProcW(Handle(), message, wParam, lParam);
    case kColorizationMessage:
        ShowWindow(Handle(), SW_HIDE);
        if (dialogHandle_ != nullptr) {
            ShowWindow(dialogHandle_, SW_HIDE);
        }
        return 0;
    default:
        return DefWindowProcW(Handle(), message, wParam, lParam);
    }
}

PanelApplication::PanelApplication(PanelOptions options)
    : options_(std::move(options)), profile_(kCompany, kApplicationName, kProfileSection) {}

PanelApplication::~PanelApplication() {
    Shutdown();
}

bool PanelApplication::Start() {
    DWORD error = 0;
    instance_ = KxStationMutex::Open(kPanelInstanceMutexName, &error);
    // The mutex is held for the life of the panel: a second panel finds it taken.
    const bool alreadyRunning = instance_ != nullptr && instance_->Acquire(0) != WAIT_OBJECT_0;
    if (alreadyRunning) {
        instance_.reset();
        const HWND first = FindWindowExW(nullptr, nullptr, kPanelWindowClass, nullptr);
        if (first != nullptr) {
            // OnMessage shows the first panel's dialog for WM_SHOWWINDOW whatever the wParam.
            PostMessageW(first, WM_SHOWWINDOW, kShowRequest, 0);
            SetForegroundWindow(first);
        }
        return false;
    }
    dialog_ = std::make_unique<PanelDialog>(profile_, options_);
    messages_ = std::make_unique<MessageWindow>(*dialog_);
    if (!dialog_->CreateMain()) {
        messages_.reset();
        dialog_.reset();
        return false;
    }
    // The result is ignored, since the panel works without the window.
    messages_->CreateHidden();
    return true;
}

int PanelApplication::Run() {
    MSG message{};
    int result = 0;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            // 0 means WM_QUIT, whose wParam is the exit code; -1 is an error and gives 1.
            result = got == 0 ? static_cast<int>(message.wParam) : 1;
            break;
        }
        if (dialog_ != nullptr && dialog_->Handle() != nullptr &&
            IsDialogMessageW(dialog_->Handle(), &message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    Shutdown();
    return result;
}

// Called by Run and again by the destructor; the second call finds everything already reset.
void PanelApplication::Shutdown() {
    if (dialog_ != nullptr) {
        dialog_->Tray().RemoveIcon();
    }
    messages_.reset();
    dialog_.reset();
    instance_.reset();
}

} // namespace kalix::panel
