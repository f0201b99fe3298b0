// SetupAPI as programs use it to find devices: the set of present interfaces of a
// device interface class, its members, and each member's device path for CreateFile.
//
// The set is a snapshot taken by SetupDiGetClassDevs from the machine's kernel
// (kernel_transport.h); interfaces that arrive or go later do not change it. Layouts
// are those of 64-bit Windows, whose cbSize values the calls check. Failures set
// GetLastError (win_device_errors.h). Any thread; one set may be read by several
// threads, and is destroyed by one when none uses it any more.
#pragma once

#include "platform/win32/win_types.h"

using HDEVINFO = void*;

// SetupDiGetClassDevs flags.
constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// SP_DEVICE_INTERFACE_DATA::Flags.
constexpr DWORD SPINT_ACTIVE = 0x00000001;
constexpr DWORD SPINT_DEFAULT = 0x00000002;
constexpr DWORD SPINT_REMOVED = 0x00000004;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize; // sizeof(SP_DEVICE_INTERFACE_DATA)
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved; // the member, for the set that filled it
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// Variable length: the path follows cbSize and ends with a zero. cbSize is the size of
// the fixed part as declared, 8 for both forms (as on 64-bit Windows).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
using SP_DEVICE_INTERFACE_DETAIL_DATA = SP_DEVICE_INTERFACE_DETAIL_DATA_W;
using PSP_DEVICE_INTERFACE_DETAIL_DATA = PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);

// The present interfaces of `ClassGuid`: Flags must be DIGCF_PRESENT |
// DIGCF_DEVICEINTERFACE (DIGCF_PROFILE may be added; it changes nothing). Returns the
// set, or INVALID_HANDLE_VALUE with ERROR_INVALID_FLAGS (setup classes, all classes,
// default interfaces or interfaces that are not present are not served),
// ERROR_INVALID_PARAMETER (no class, or an Enumerator: sets of one device are not
// served), or the kernel's failure. Without a machine to reach the set is empty.
// hwndParent is ignored.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
inline HDEVINFO SetupDiGetClassDevs(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
    return SetupDiGetClassDevsW(ClassGuid, Enumerator, hwndParent, Flags);
}

// Member `MemberIndex` (from 0) of the set's interfaces of `InterfaceClassGuid` into
// *DeviceInterfaceData (Flags SPINT_ACTIVE). FALSE with ERROR_NO_MORE_ITEMS past the
// last one, ERROR_INVALID_HANDLE for a set that is not open, ERROR_INVALID_USER_BUFFER
// for a wrong cbSize, ERROR_INVALID_PARAMETER for a missing class or data, or a
// DeviceInfoData (restricting to one device is not served).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);

// The member's device path. *RequiredSize (when given) receives the bytes the detail
// needs: offsetof(DevicePath) + the path with its zero. With no buffer (size 0) the
// call is the size query: FALSE with ERROR_INSUFFICIENT_BUFFER; so is a buffer smaller
// than needed. Other failures: ERROR_INVALID_USER_BUFFER (a detail whose cbSize is not
// 8, a null detail with a size, a size below the fixed part), ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER (data that is not a member of this set, a DeviceInfoData:
// not served). The ANSI form gives the path in UTF-8.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, LPDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, LPDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
inline BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO DeviceInfoSet,
                                            PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                            PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                            DWORD DeviceInterfaceDetailDataSize, LPDWORD RequiredSize,
                                            PSP_DEVINFO_DATA DeviceInfoData) {
    return SetupDiGetDeviceInterfaceDetailW(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                            DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

// Frees the set. FALSE with ERROR_INVALID_HANDLE for a set that is not open.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
