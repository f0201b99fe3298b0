/*
 * Keeps one last-error code per thread in a thread_local, starting at 0.
 */
#include "platform/win32/last_error.h"

namespace {

thread_local DWORD t_lastError = 0;

} // namespace

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD errorCode) {
    t_lastError = errorCode;
}
