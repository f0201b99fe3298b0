#include "platform/win32/win_device_io.h"

#include <string>

#include "platform/text/utf.h"
#include "platform/win32/device_path.h"
#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/nt_status_errors.h"
#include "platform/win32/win_device_errors.h"

namespace {

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL FailStatus(NTSTATUS status) {
    KxSetLastErrorFromStatus(status);
    return FALSE;
}

HANDLE OpenDevice(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition) {
    if (creationDisposition != OPEN_EXISTING) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::u16string kernelPath;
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
    return file;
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
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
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

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == INVALID_HANDLE_VALUE) {
        return TRUE;
    }
    if (hObject == nullptr) {
        return FailStatus(STATUS_INVALID_HANDLE);
    }
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    if (transport == nullptr) {
        return FailStatus(STATUS_INVALID_HANDLE);
    }
    const NTSTATUS status = transport->Close(hObject);
    return NT_SUCCESS(status) ? TRUE : FailStatus(status);
}
