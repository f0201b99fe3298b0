/*
 * Implements unnamed events and waits by passing each call to the current kernel transport and
 * turning its NTSTATUS into a Windows result and last error. Event calls go through OnEvent and
 * waits through Wait, while a thread handle goes to the thread table, since the transport does not
 * know those handles. Every path first fetches the transport: without one, creation fails with
 * ERROR_NO_SYSTEM_RESOURCES and the other calls fail as with STATUS_INVALID_HANDLE.
 */
#include "platform/win32/win_events.h"

#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/nt_status_errors.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_threads.h"

namespace {

// The count limit WaitForMultipleObjects checks before any handle reaches the transport.
constexpr DWORD kMaximumWaitObjects = 64;

HANDLE CreateUnnamedEvent(BOOL manualReset, BOOL initialState, bool named) {
    // A name is refused before the transport is looked up, so named creation fails the same way
    // with or without a machine.
    if (named) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    if (transport == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    HANDLE event = nullptr;
    const NTSTATUS status = transport->CreateEvent(manualReset != FALSE, initialState != FALSE, &event);
    if (!NT_SUCCESS(status)) {
        KxSetLastErrorFromStatus(status);
        return nullptr;
    }
    return event;
}

template <typename Action> BOOL OnEvent(HANDLE event, Action action) {
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    // With no transport the action is not run and the call fails as for an unknown handle.
    const NTSTATUS status = transport != nullptr ? action(*transport, event) : STATUS_INVALID_HANDLE;
    if (!NT_SUCCESS(status)) {
        KxSetLastErrorFromStatus(status);
        return FALSE;
    }
    return TRUE;
}

DWORD Wait(const HANDLE* handles, DWORD count, bool waitAll, DWORD milliseconds) {
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    const NTSTATUS status =
        transport != nullptr ? transport->Wait(handles, count, waitAll, milliseconds) : STATUS_INVALID_HANDLE;
    if (status == STATUS_TIMEOUT) {
        return WAIT_TIMEOUT;
    }
    // A successful status below count is the index of the signalled handle: with count 3, status 2
    // gives WAIT_OBJECT_0 + 2.
    if (status >= STATUS_WAIT_0 && static_cast<DWORD>(status) < count) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(status);
    }
    // Any other success status, such as one at or past count, is reported as STATUS_UNSUCCESSFUL,
    // so WAIT_FAILED never comes with a success code as the last error.
    KxSetLastErrorFromStatus(NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    return WAIT_FAILED;
}

} // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
    (void)lpEventAttributes;
    // An empty name counts as no name, so only a non-empty one is refused.
    return CreateUnnamedEvent(bManualReset, bInitialState, lpName != nullptr && *lpName != u'\0');
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
    (void)lpEventAttributes;
    return CreateUnnamedEvent(bManualReset, bInitialState, lpName != nullptr && *lpName != '\0');
}

BOOL SetEvent(HANDLE hEvent) {
    return OnEvent(hEvent,
                   [](KxKernelTransport& transport, HANDLE event) { return transport.SetEvent(event); });
}

BOOL ResetEvent(HANDLE hEvent) {
    return OnEvent(hEvent,
                   [](KxKernelTransport& transport, HANDLE event) { return transport.ResetEvent(event); });
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // Thread handles carry a tag the kernel's handles lack, so they are waited for in the thread
    // table.
    if (KxIsThreadHandle(hHandle)) {
        return KxWaitForThread(hHandle, dwMilliseconds);
    }
    return Wait(&hHandle, 1, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > kMaximumWaitObjects || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return Wait(lpHandles, nCount, bWaitAll != FALSE, dwMilliseconds);
}
