/*
 * Creates a kernel-streaming pin by opening a device path that carries the whole connection
 * request: the filter's kernel path, the pin string, and then the raw KSPIN_CONNECT and
 * data-format bytes. The path is opened through the current kernel transport.
 */
#include "platform/win32/ks_user.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/kernel_transport.h"
#include "platform/win32/nt_status_errors.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_device_io.h"

DWORD KsCreatePin(HANDLE FilterHandle, const KSPIN_CONNECT* Connect, ACCESS_MASK DesiredAccess,
                  PHANDLE ConnectionHandle) {
    if (Connect == nullptr || ConnectionHandle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *ConnectionHandle = nullptr;
    // The format sits right after the KSPIN_CONNECT in memory and may be unaligned, so its size is
    // read with memcpy.
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    ULONG formatSize = 0;
    std::memcpy(&formatSize, &format->FormatSize, sizeof formatSize);
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > KX_MAX_PIN_FORMAT_BYTES) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string path;
    if (!KxKernelPathOfHandle(FilterHandle, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    if (transport == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // The pin's name under its filter, then the connection's bytes as the name's rest
    // (padded to whole characters; the driver reads the format's own size).
    path += u"\\";
    path += KSSTRING_Pin;
    path += u"\\";
    const size_t bytes = sizeof(KSPIN_CONNECT) + formatSize;
    const size_t at = path.size();
    // Rounds up to whole characters: e.g. 101 bytes need 51 characters, and the last byte stays 0.
    path.resize(at + (bytes + 1) / sizeof(char16_t), u'\0');
    std::memcpy(path.data() + at, Connect, bytes);
    HANDLE pin = nullptr;
    const NTSTATUS status = transport->OpenDevice(path, DesiredAccess, 0, &pin);
    // *ConnectionHandle stays null on any failure, since it was cleared right after the null
    // checks.
    if (!NT_SUCCESS(status)) {
        return KxWin32ErrorOfStatus(status);
    }
    *ConnectionHandle = pin;
    return ERROR_SUCCESS;
}
