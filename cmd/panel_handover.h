// The hand-over of a settings record to a running control panel: the panel's message
// window (class "KALIX16 Class", a top-level window of the panel process) takes a
// complete record by WM_COPYDATA and applies it itself, so that the command-line tool
// does not touch the device while the panel owns it.
//
// Callers: the command-line tool, on its one thread. The calls reach another process
// through the window station (platform/win32/win_user.h).
#pragma once

#include "platform/win32/win_types.h"
#include "platform/win32/win_user.h"
#include "shared/panel_identity.h"
#include "shared/settings_record.h"

namespace kalix::cmd {

// The panel's message window when one exists now, else null.
HWND FindPanelWindow();

// Sends (synchronously) WM_COPYDATA with wParam 0 and a COPYDATASTRUCT of dwData 2,
// cbData 1884 and the record to `panel`. TRUE when the message was delivered and
// answered, whatever the panel's answer; FALSE when the window is gone or did not
// answer within KX_CROSS_PROCESS_SEND_TIMEOUT_MS (the last error says which).
BOOL HandOverToPanel(HWND panel, const SettingsRecord& record);

} // namespace kalix::cmd
