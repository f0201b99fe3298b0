// Device I/O of user-mode programs: CreateFile on a device path, DeviceIoControl and
// CloseHandle, with Windows results and GetLastError codes (win_device_errors.h).
//
// Devices are reached through the kernel transport (kernel_transport.h); handles are
// handles of the program's process in that kernel. A request without an OVERLAPPED is
// synchronous: it returns when the driver has completed it. With one it may stay
// pending in the driver (ERROR_IO_PENDING) and end later, in any order with the others
// in flight: the OVERLAPPED then receives the status (Internal) and byte count
// (InternalHigh) and its event is set; GetOverlappedResult reads them. Files on disk are not opened here
// (file_stream.h serves them). Any thread; calls on one handle may overlap.
#pragma once

#include <string>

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

// An overlapped request's record. Internal: the request's NTSTATUS (STATUS_PENDING while it
// is in flight); InternalHigh: the bytes it returned; hEvent: an event the request resets
// when it starts and sets when it ends (may be null). Offset/OffsetHigh are unused by
// device control. The caller keeps it, and the request's buffers, until the request ended.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Whether the request of `overlapped` has ended (reads Internal once, atomically).
inline bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
    return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) != static_cast<ULONG_PTR>(0x00000103);
}

// Opens the device behind `lpFileName`: a device interface path "\\?\..." as SetupAPI
// gives it (or "\\.\..."), or "\\?\GLOBALROOT\Device\<name>". dwDesiredAccess:
// GENERIC_READ / GENERIC_WRITE (FILE_* rights also); dwShareMode: FILE_SHARE_*;
// dwCreationDisposition must be OPEN_EXISTING. Security attributes, the template and
// the flags (FILE_ATTRIBUTE_NORMAL, FILE_FLAG_OVERLAPPED) are accepted and have no
// effect (every handle takes overlapped requests). Returns the handle, or INVALID_HANDLE_VALUE with
// GetLastError: ERROR_FILE_NOT_FOUND (no such device, or no machine to reach), ERROR_NOT_SUPPORTED (not a
// device path), ERROR_INVALID_PARAMETER (a null name or another disposition), ERROR_INVALID_NAME (an ANSI
// name that is not UTF-8), ERROR_ACCESS_DENIED (device being removed), the driver's refusal of the open,
// ERROR_NO_SYSTEM_RESOURCES.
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

// Sends a device-control request. Without lpOverlapped it waits for it, and
// lpBytesReturned must be given (ERROR_INVALID_PARAMETER). With lpOverlapped: FALSE with
// ERROR_IO_PENDING when the request stays pending in the driver (its end as above);
// otherwise the request is over as for a synchronous one, and its OVERLAPPED and event
// say so too. The buffers of a pending request must stay valid until it ends; direct
// methods (METHOD_IN_DIRECT / METHOD_OUT_DIRECT) lock the output for the driver. TRUE
// with *lpBytesReturned (when given) = the bytes the driver returned. FALSE with GetLastError:
// ERROR_INVALID_HANDLE (not an open device handle), ERROR_NOACCESS (a buffer that is
// not readable or writable for its whole length), ERROR_ACCESS_DENIED (the code needs
// access the handle lacks, or the device is being removed), ERROR_MORE_DATA (the
// driver's STATUS_BUFFER_OVERFLOW: *lpBytesReturned bytes did come back), or the
// driver's failure mapped as nt_status_errors.h does; *lpBytesReturned is 0 then.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

// The result of the overlapped request of `lpOverlapped` on hFile: with bWait it waits
// until the request ended; without, FALSE with ERROR_IO_INCOMPLETE while it is pending.
// Then as DeviceIoControl: TRUE with *lpNumberOfBytesTransferred, or FALSE with the
// request's error (ERROR_OPERATION_ABORTED for a cancelled request, ERROR_MORE_DATA with
// the bytes that came back). ERROR_INVALID_PARAMETER for a null OVERLAPPED or count.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait);
// Asks the driver to cancel the program's pending requests on hFile: CancelIo all of
// them (of every thread of the program, where Windows takes the calling thread's only),
// CancelIoEx those of lpOverlapped (all when null). They end as their driver completes
// them, normally with ERROR_OPERATION_ABORTED. FALSE with ERROR_INVALID_HANDLE for a
// handle that is not an open device; CancelIoEx: ERROR_NOT_FOUND when no request matched.
BOOL CancelIo(HANDLE hFile);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// Closes a device or event handle of the program. A device's pending requests are
// cancelled first. INVALID_HANDLE_VALUE is the
// current-process pseudo handle, which closes nothing (TRUE). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HANDLE hObject);

// The kernel path a device handle of the program was opened with by CreateFile; false for
// any other handle (closed, an event, or opened otherwise). For the layer's own parts.
bool KxKernelPathOfHandle(HANDLE file, std::u16string* kernelPath);
