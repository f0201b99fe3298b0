// Threads of user-mode programs and modules: CreateThread, thread priorities, waiting
// for a thread to end and its exit code, over POSIX threads.
//
// A thread handle is a handle of this process's own table (not a kernel object):
// WaitForSingleObject on it returns WAIT_OBJECT_0 once the thread has ended, and
// CloseHandle forgets it (a thread still running goes on). Waiting on a thread together
// with events (WaitForMultipleObjects) is not served. Timeouts of a thread wait are
// milliseconds of the host's monotonic clock.
//
// Stacks: every thread gets the host's default stack whatever size is asked for (a size
// that suits the real platform's commit granularity is far too small here).
//
// Priorities: the value is kept per thread. THREAD_PRIORITY_TIME_CRITICAL asks the host
// for a real-time policy for the thread and keeps the normal one when the host does not
// allow it (no privilege): the call succeeds either way.
//
// Any thread; failures set the last error.
#pragma once

#include "platform/win32/security_attributes.h"
#include "platform/win32/win_types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STILL_ACTIVE = 259;

// Starts `start(parameter)` on a new thread and returns its handle; *threadId (when
// given) receives its id. NULL with ERROR_INVALID_PARAMETER for a null start or flags
// other than STACK_SIZE_PARAM_IS_A_RESERVATION (CREATE_SUSPENDED is not served), or
// ERROR_NOT_ENOUGH_MEMORY when the host cannot start a thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// The pseudo-handle of the calling thread (valid for the priority calls only).
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
// FALSE with ERROR_INVALID_HANDLE (not a thread of this table) or
// ERROR_INVALID_PARAMETER (a value that is not one of the priorities above).
BOOL SetThreadPriority(HANDLE thread, int priority);
// The value set last (THREAD_PRIORITY_NORMAL at first); THREAD_PRIORITY_ERROR_RETURN
// with ERROR_INVALID_HANDLE.
int GetThreadPriority(HANDLE thread);
// TRUE when the policy asked for by THREAD_PRIORITY_TIME_CRITICAL was granted by the
// host for that thread (FALSE for other priorities or when it fell back).
BOOL KxThreadHasRealTimePolicy(HANDLE thread);
// The thread's return value, or STILL_ACTIVE while it runs. FALSE with
// ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER (null exitCode).
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// For the wait and close calls (win_events.h, win_device_io.h).
bool KxIsThreadHandle(HANDLE handle);
// WAIT_OBJECT_0 once the thread ended, WAIT_TIMEOUT, or WAIT_FAILED with
// ERROR_INVALID_HANDLE.
DWORD KxWaitForThread(HANDLE thread, DWORD milliseconds);
// Forgets the handle; false when it is not a thread handle of this table.
bool KxCloseThreadHandle(HANDLE thread);
