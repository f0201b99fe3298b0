// The calling thread's last-error code, as Win32 keeps it: every user-mode platform
// call that fails sets it, and a caller reads it right after the failing call. Calls
// that succeed leave it unchanged unless their contract says otherwise.
//
// Any thread; the value belongs to the calling thread only (a new thread starts at 0).
#pragma once

#include "platform/win32/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD errorCode);
