// Device-interface notifications for windows: a window registers for the arrival and
// removal of devices of an interface class and receives WM_DEVICECHANGE with a
// broadcast that describes the device.
//
// Delivery: the device I/O layer reports each arrival or removal once through
// KxDeliverDeviceInterfaceChange, from any thread. Every window whose registration
// matches gets WM_DEVICECHANGE (wParam DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE,
// lParam a DEV_BROADCAST_DEVICEINTERFACE_W) as a message sent to it: its window
// procedure runs on the window's own thread, at that thread's next
// GetMessageW/PeekMessageW (before posted messages), and the broadcast memory is
// valid for as long as the procedure runs. One message per matching registration.
#pragma once

#include "platform/win32/win_user.h"

#include <cstddef>
#include <string>

using HDEVNOTIFY = PVOID;

constexpr DWORD DBT_DEVTYP_OEM = 0x00000000;
constexpr DWORD DBT_DEVTYP_VOLUME = 0x00000002;
constexpr DWORD DBT_DEVTYP_PORT = 0x00000003;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;

// WM_DEVICECHANGE wParam values.
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr WPARAM DBT_QUERYCHANGECONFIG = 0x0017;
constexpr WPARAM DBT_CONFIGCHANGED = 0x0018;
constexpr WPARAM DBT_CONFIGCHANGECANCELED = 0x0019;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr WPARAM DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr WPARAM DBT_DEVICETYPESPECIFIC = 0x8005;
constexpr WPARAM DBT_CUSTOMEVENT = 0x8006;
constexpr WPARAM DBT_USERDEFINED = 0xFFFF;

// RegisterDeviceNotificationW flags.
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size; // the header, the class and the name with its terminating zero
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1]; // the device's symbolic link, zero-terminated
};

static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_devicetype) == 4);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

// `recipient` is a window of this process (HWND as HANDLE); `filter` a
// DEV_BROADCAST_DEVICEINTERFACE_W whose header says DBT_DEVTYP_DEVICEINTERFACE and
// whose dbcc_size covers at least the class; only DEVICE_NOTIFY_WINDOW_HANDLE,
// optionally with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES (then the class is ignored).
// Returns the registration, or null: ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_DATA
// (filter), ERROR_INVALID_FLAGS. A registration outlives its window harmlessly
// (nothing is delivered) until it is unregistered. Any thread.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
// ERROR_INVALID_HANDLE for anything that is not a live registration. Any thread.
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

// Called by the device I/O layer, on any thread, once per arrival (`arrival` true)
// or removal of a device of interface class `classGuid` whose symbolic link is
// `symbolicLink`. Never runs a window procedure itself and never blocks on one.
void KxDeliverDeviceInterfaceChange(const GUID& classGuid, const std::u16string& symbolicLink, bool arrival);
