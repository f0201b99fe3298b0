// Events and waits of user-mode programs: CreateEvent, SetEvent, ResetEvent,
// WaitForSingleObject and WaitForMultipleObjects, with Windows results.
//
// An event is a kernel event of the program's process, reached through the kernel
// transport (kernel_transport.h); its handle is the kernel's handle value, so a program
// may pass it to a driver in a control request and the driver signals the very event
// the program waits on. Timeouts are milliseconds of the machine's kernel clock (under
// a virtual clock they pass only as the clock is advanced). Any thread.
#pragma once

#include "platform/win32/security_attributes.h"
#include "platform/win32/win_types.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// An unnamed event: manual-reset (stays signalled until ResetEvent) or auto-reset
// (releases one wait per signal). Returns its handle, or NULL with GetLastError:
// ERROR_NOT_SUPPORTED for a name (named events are not served),
// ERROR_NO_SYSTEM_RESOURCES when there is no machine to reach or no memory for it.
// The attributes are accepted and ignored.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                          LPCWSTR lpName) {
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, lpName);
}

// FALSE with ERROR_INVALID_HANDLE for a handle that is not an open event.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// WAIT_OBJECT_0 when the event is (or becomes) signalled within dwMilliseconds
// (INFINITE: no limit; 0: a test), WAIT_TIMEOUT otherwise; WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not an open event (files are not waitable
// here). The event stays alive for the wait even when its handle is closed meanwhile.
// A thread handle (win_threads.h) is waited for until the thread ends.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Waits for any (bWaitAll FALSE: WAIT_OBJECT_0 + the index of the first signalled
// event) or all (WAIT_OBJECT_0) of nCount events (1..64). WAIT_TIMEOUT; WAIT_FAILED with
// ERROR_INVALID_PARAMETER for a count out of range, a null array, or an event named
// twice in a wait for all, ERROR_INVALID_HANDLE as above.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
