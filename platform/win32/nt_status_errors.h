// Kernel statuses as Win32 errors: the one place where a failure coming back from the
// kernel transport becomes what GetLastError reports, with the values Windows gives.
// Pure functions, any thread.
#pragma once

#include "platform/nt/ntstatus.h"
#include "platform/win32/win_types.h"

// The Win32 error of a status: ERROR_SUCCESS for success codes, a mapped value for
// the failures the kernel here produces, ERROR_MR_MID_NOT_FOUND for any other (as
// Windows answers for a status it has no error for).
DWORD KxWin32ErrorOfStatus(NTSTATUS status);
// SetLastError(KxWin32ErrorOfStatus(status)).
void KxSetLastErrorFromStatus(NTSTATUS status);
