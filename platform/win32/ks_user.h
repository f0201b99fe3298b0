// Kernel streaming for user-mode programs: creating a pin on an open filter.
//
// A filter is opened with CreateFile on its device path (SetupAPI lists the filters of a
// category: KSCATEGORY_AUDIO, _RENDER, _CAPTURE, _TOPOLOGY); property requests
// (IOCTL_KS_PROPERTY) and stream requests (IOCTL_KS_WRITE_STREAM / _READ_STREAM, with a
// KSSTREAM_HEADER as input, overlapped and several pending at once) go through
// DeviceIoControl; the data a stream header points to is locked for the request's life.
// A pin is closed with CloseHandle; the pins of a program close when its process ends.
#pragma once

#include "platform/portcls/ks.h"
#include "platform/win32/win_types.h"

// The largest format a pin create may carry (KSDATAFORMAT with its tail).
inline constexpr ULONG KX_MAX_PIN_FORMAT_BYTES = 4096;

// Creates a pin of the filter opened as `FilterHandle` (a handle CreateFile returned):
// `Connect` is followed in memory by the KSDATAFORMAT of the connection (FormatSize
// bytes), and both travel with the create request. Returns ERROR_SUCCESS with
// *ConnectionHandle, or: ERROR_INVALID_PARAMETER (null arguments, a format smaller than
// KSDATAFORMAT or larger than KX_MAX_PIN_FORMAT_BYTES), ERROR_INVALID_HANDLE (not a
// filter handle opened by CreateFile), or the driver's refusal of the create (an unknown
// pin, a format it does not take, no instance left) mapped as CreateFile maps it.
DWORD KsCreatePin(HANDLE FilterHandle, const KSPIN_CONNECT* Connect, ACCESS_MASK DesiredAccess,
                  PHANDLE ConnectionHandle);
