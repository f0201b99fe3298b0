/*
 * Implements device opening, device control and overlapped completion on top of the current kernel
 * transport. CreateFileW and CreateFileA only open existing devices: the device path is turned
 * into a kernel path, the transport opens it, and a locked map remembers the path under the handle
 * so that KxKernelPathOfHandle can find it and CloseHandle forgets it. DeviceIoControl either runs
 * the request at once or, with an OVERLAPPED, marks it pending and lets the transport's completion
 * callback write the status and wake a shared condition variable. GetOverlappedResult reads that
 * status and, when asked to wait, blocks until it changes.
 */
#include "platform/win32/win_device_io.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/text/utf.h"
#include "platform/win32/device_path.h"
#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/nt_status_errors.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_threads.h"

namespace {

// Sets the last error and returns the failure value of the calls that return handles.
HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Turns the NTSTATUS into the thread's last error and returns the failure value of the BOOL calls.
BOOL FailStatus(NTSTATUS status) {
    KxSetLastErrorFromStatus(status);
    return FALSE;
}

// The kernel path each open device handle of the program was opened with, so that a
// file can be opened below it (a pin under its filter).
struct OpenPaths {
    std::mutex lock;
    std::unordered_map<HANDLE, std::u16string> paths;
};

OpenPaths& TheOpenPaths() {
    // A function-local static: made once, on first use, even with several threads calling.
    static OpenPaths paths;
    return paths;
}

HANDLE OpenDevice(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition) {
    if (creationDisposition != OPEN_EXISTING) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::u16string kernelPath;
    // A name that is not a known device path fails with ERROR_NOT_SUPPORTED; nothing else can be
    // opened here.
    if (!KxKernelPathOfDevicePath(name, &kernelPath)) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    if (transport == nullptr) {
        KxSetLastErrorFromStatus(STATUS_NO_SUCH_DEVICE);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = nullptr;
    const NTSTATUS status = transport->OpenDevice(kernelPath, desiredAccess, shareMode, &file);
    if (!NT_SUCCESS(status)) {
        KxSetLastErrorFromStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    OpenPaths& open = TheOpenPaths();
    std::lock_guard<std::mutex> hold(open.lock);
    // A handle value already in the map gets its path replaced.
    open.paths[file] = std::move(kernelPath);
    return file;
}

// Overlapped requests that end wake GetOverlappedResult's waits here, whether or not
// their OVERLAPPED has an event.
struct OverlappedEnds {
    std::mutex lock;
    std::condition_variable ended;
};

OverlappedEnds& TheOverlappedEnds() {
    static OverlappedEnds ends;
    return ends;
}

void Record(LPOVERLAPPED overlapped, NTSTATUS status, ULONG_PTR information) {
    // InternalHigh is written before the release store of Internal, so a reader that acquires a
    // finished status also sees the byte count.
    overlapped->InternalHigh = information;
    // Going through LONG_PTR sign-extends an error status; StatusOf narrows back through ULONG to
    // the same NTSTATUS.
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<LONG_PTR>(status)),
                     __ATOMIC_RELEASE);
}

NTSTATUS StatusOf(const OVERLAPPED* overlapped) {
    return static_cast<NTSTATUS>(
        static_cast<ULONG>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}

BOOL ResultOf(NTSTATUS status, ULONG_PTR information, LPDWORD bytes) {
    // The byte count is also given for STATUS_BUFFER_OVERFLOW, so the caller learns how many bytes
    // came back although the call returns FALSE.
    if (bytes != nullptr && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) {
        *bytes = static_cast<DWORD>(information);
    }
    return NT_SUCCESS(status) ? TRUE : FailStatus(status);
}

BOOL ControlOverlapped(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                       DWORD outputSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    // The byte count pointer may be null on the overlapped path.
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    if (transport == nullptr) {
        return FailStatus(STATUS_INVALID_HANDLE);
    }
    // The pending mark is written before the transport gets the request, so a completion that runs
    // during the call is not overwritten by it.
    Record(overlapped, STATUS_PENDING, 0);
    ULONG_PTR information = 0;
    const NTSTATUS status = transport->DeviceControlOverlapped(
        device, code, input, inputSize, output, outputSize, overlapped->hEvent,
        reinterpret_cast<ULONG_PTR>(overlapped),
        [overlapped](NTSTATUS result, ULONG_PTR bytes, bool delivered) {
            OverlappedEnds& ends = TheOverlappedEnds();
            std::lock_guard lock(ends.lock);
            if (delivered) {
                Record(overlapped, result, bytes);
            }
            ends.ended.notify_all();
        },
        &information);
    // The result is left to the callback; the caller sees FALSE with ERROR_IO_PENDING, as on
    // Windows.
    if (status == STATUS_PENDING) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // A request that ended at once has its result written here, so GetOverlappedResult also works
    // for it.
    Record(overlapped, status, information);
    return ResultOf(status, information, bytesReturned);
}

} // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    if (lpFileName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return OpenDevice(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    if (lpFileName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::u16string wide;
    if (!KxUtf8ToUtf16(lpFileName, wide)) {
        return Fail(ERROR_INVALID_NAME);
    }
    return OpenDevice(wide, dwDesiredAccess, dwShareMode, dwCreationDisposition);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped != nullptr) {
        return ControlOverlapped(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                 nOutBufferSize, lpBytesReturned, lpOverlapped);
    }
    // The synchronous path needs a place for the byte count, so a null pointer is refused.
    if (lpBytesReturned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpBytesReturned = 0;
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    if (transport == nullptr) {
        return FailStatus(STATUS_INVALID_HANDLE);
    }
    ULONG_PTR information = 0;
    const NTSTATUS status = transport->DeviceControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                     lpOutBuffer, nOutBufferSize, &information);
    if (NT_SUCCESS(status)) {
        *lpBytesReturned = static_cast<DWORD>(information);
        return TRUE;
    }
    if (status == STATUS_BUFFER_OVERFLOW) {
        *lpBytesReturned = static_cast<DWORD>(information);
    }
    return FailStatus(status);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
    (void)hFile;
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpNumberOfBytesTransferred = 0;
    // A finished request returns at once with its recorded result.
    if (StatusOf(lpOverlapped) == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // As on Windows the wait is on the request's event when it has one, so that the
        // event is signalled when this returns; the record itself is written just before.
        if (lpOverlapped->hEvent != nullptr) {
            // Without a transport the event wait is skipped and only the condition variable below
            // is used.
            if (std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport()) {
                const HANDLE event = lpOverlapped->hEvent;
                transport->Wait(&event, 1, false, 0xFFFFFFFF);
            }
        }
        OverlappedEnds& ends = TheOverlappedEnds();
        std::unique_lock lock(ends.lock);
        // Every ended request notifies the same condition variable, so the predicate rechecks this
        // request's own status after each wake.
        ends.ended.wait(lock, [&] { return StatusOf(lpOverlapped) != STATUS_PENDING; });
    }
    return ResultOf(StatusOf(lpOverlapped), lpOverlapped->InternalHigh, lpNumberOfBytesTransferred);
}

namespace {

BOOL Cancel(HANDLE file, LPOVERLAPPED overlapped, bool all) {
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    // A null or INVALID_HANDLE_VALUE file fails before the transport is asked.
    if (transport == nullptr || file == nullptr || file == INVALID_HANDLE_VALUE) {
        return FailStatus(STATUS_INVALID_HANDLE);
    }
    ULONG cancelled = 0;
    // CancelIo passes a null OVERLAPPED, so its key is 0.
    const NTSTATUS status = transport->CancelIo(file, reinterpret_cast<ULONG_PTR>(overlapped), &cancelled);
    if (!NT_SUCCESS(status)) {
        return FailStatus(status);
    }
    // CancelIo succeeds even when nothing was cancelled; CancelIoEx fails with STATUS_NOT_FOUND
    // when its request was not found.
    return all || cancelled > 0 ? TRUE : FailStatus(STATUS_NOT_FOUND);
}

} // namespace

BOOL CancelIo(HANDLE hFile) {
    return Cancel(hFile, nullptr, true);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    return Cancel(hFile, lpOverlapped, false);
}

BOOL CloseHandle(HANDLE hObject) {
    // INVALID_HANDLE_VALUE closes as success without reaching the transport.
    if (hObject == INVALID_HANDLE_VALUE) {
        return TRUE;
    }
    if (hObject == nullptr) {
        return FailStatus(STATUS_INVALID_HANDLE);
    }
    // Thread handles are closed by the thread code, never by the transport.
    if (KxIsThreadHandle(hObject)) {
        return KxCloseThreadHandle(hObject) ? TRUE : FailStatus(STATUS_INVALID_HANDLE);
    }
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    if (transport == nullptr) {
        return FailStatus(STATUS_INVALID_HANDLE);
    }
    {
        OpenPaths& open = TheOpenPaths();
        std::lock_guard<std::mutex> hold(open.lock);
        // The path is forgotten before the transport closes the handle, so it is dropped even when
        // the close fails.
        open.paths.erase(hObject);
    }
    const NTSTATUS status = transport->Close(hObject);
    return NT_SUCCESS(status) ? TRUE : FailStatus(status);
}

bool KxKernelPathOfHandle(HANDLE file, std::u16string* kernelPath) {
    OpenPaths& open = TheOpenPaths();
    std::lock_guard<std::mutex> hold(open.lock);
    const auto found = open.paths.find(file);
    if (found == open.paths.end()) {
        return false;
    }
    *kernelPath = found->second;
    return true;
}
