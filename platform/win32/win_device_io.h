// Device I/O of user-mode programs: CreateFile on a device path, DeviceIoControl and
// CloseHandle, with Windows results and GetLastError codes (win_device_errors.h).
//
// Devices are reached through the kernel transport (kernel_transport.h); handles are
// handles of the program's process in that kernel. Every request is synchronous: it
// returns when the driver has completed it. Files on disk are not opened here
// (file_stream.h serves them). Any thread; calls on one handle may overlap.
#pragma once

#include "platform/nt/file_access.h"
#include "platform/win32/security_attributes.h"
#include "platform/win32/win_types.h"

// dwCreationDisposition.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// dwFlagsAndAttributes.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Opens the device behind `lpFileName`: a device interface path "\\?\..." as SetupAPI
// gives it (or "\\.\..."), or "\\?\GLOBALROOT\Device\<name>". dwDesiredAccess:
// GENERIC_READ / GENERIC_WRITE (FILE_* rights also); dwShareMode: FILE_SHARE_*;
// dwCreationDisposition must be OPEN_EXISTING. Security attributes, the template and
// the flags (FILE_ATTRIBUTE_NORMAL, FILE_FLAG_OVERLAPPED) are accepted and have no
// effect. Returns the handle, or INVALID_HANDLE_VALUE with GetLastError:
// ERROR_FILE_NOT_FOUND (no such device, or no machine to reach), ERROR_NOT_SUPPORTED
// (not a device path), ERROR_INVALID_PARAMETER (a null name or another disposition),
// ERROR_INVALID_NAME (an ANSI name that is not UTF-8), ERROR_ACCESS_DENIED (device
// being removed), the driver's refusal of the open, ERROR_NO_SYSTEM_RESOURCES.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// The same with a name in the ANSI code page, which is UTF-8 here.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
inline HANDLE CreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

// Sends a device-control request and waits for it. lpOverlapped must be null
// (ERROR_NOT_SUPPORTED otherwise) and lpBytesReturned given (ERROR_INVALID_PARAMETER).
// TRUE with *lpBytesReturned = the bytes the driver returned. FALSE with GetLastError:
// ERROR_INVALID_HANDLE (not an open device handle), ERROR_NOACCESS (a buffer that is
// not readable or writable for its whole length), ERROR_ACCESS_DENIED (the code needs
// access the handle lacks, or the device is being removed), ERROR_MORE_DATA (the
// driver's STATUS_BUFFER_OVERFLOW: *lpBytesReturned bytes did come back), or the
// driver's failure mapped as nt_status_errors.h does; *lpBytesReturned is 0 then.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

// Closes a device or event handle of the program. INVALID_HANDLE_VALUE is the
// current-process pseudo handle, which closes nothing (TRUE). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HANDLE hObject);
