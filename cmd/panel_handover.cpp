#include "cmd/panel_handover.h"

namespace kalix::cmd {

HWND FindPanelWindow() {
    return FindWindowExW(nullptr, nullptr, kPanelWindowClass, nullptr);
}

BOOL HandOverToPanel(HWND panel, const SettingsRecord& record) {
    // The receiver only reads the bytes; the structure's pointer is not const by type.
    SettingsRecord copy = record;
    COPYDATASTRUCT data{kPanelSettingsTag, static_cast<DWORD>(kSettingsRecordSize), &copy};
    // SendMessageTimeoutW separates "delivered" from a panel that answers 0, which
    // SendMessageW cannot; the wait is the one SendMessageW makes across processes.
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(panel, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                               KX_CROSS_PROCESS_SEND_TIMEOUT_MS, &answer) != 0
               ? TRUE
               : FALSE;
}

} // namespace kalix::cmd
