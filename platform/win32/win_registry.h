// The user-mode registry calls, over the machine's registry store (registry.db in the
// state folder, platform/wire/state_folder.h) that the drivers use too. The store's
// hives: HKEY_LOCAL_MACHINE is "HKLM", HKEY_USERS "HKU", HKEY_CURRENT_USER "HKCU".
//
// Results are Win32 error codes: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND for a key or value
// that does not exist; ERROR_MORE_DATA when a buffer is too small; ERROR_INVALID_HANDLE
// for a handle that is not a predefined key nor open; ERROR_INVALID_PARAMETER for a
// malformed name (an empty component, a name longer than 255 characters, an unpaired
// surrogate), an unknown value type or missing pointers; ERROR_BUSY when another
// process kept the store locked beyond its timeout; ERROR_BADDB when registry.db is
// not a registry store; ERROR_REGISTRY_IO_FAILED when it cannot be opened or written
// (e.g. the state folder does not exist).
//
// Sub-key names are '\\'-separated paths below the given key, compared without regard
// to case. Each open key has its own connection to the store; a handle is used by one
// thread at a time, different handles by any threads and processes at once (each
// value write is atomic). Calls block on file I/O. Handles stay valid until
// RegCloseKey; closing a predefined key does nothing.
#pragma once

#include "platform/win32/win_errors.h"
#include "platform/win32/win_types.h"

inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Opens lpSubKey below hKey, creating it and its missing parents. A null or empty
// lpSubKey opens hKey itself again.
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, HKEY* phkResult);
// Opens an existing key: ERROR_FILE_NOT_FOUND when it does not exist.
LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, HKEY* phkResult);
// Stores cbData bytes of lpData as the value (null or empty name: the default value).
// Reserved is ignored.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
// Reads a value. *lpType (when lpType is given) receives its type and *lpcbData its size
// in every successful case and with ERROR_MORE_DATA. lpData null with lpcbData: the size
// only. A buffer smaller than the value: ERROR_MORE_DATA, nothing copied. lpData without
// lpcbData: ERROR_INVALID_PARAMETER. lpReserved is ignored.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
// The name of sub-key number `index` (in the platform's order: case-insensitive) with
// its terminating zero into lpName, which holds cchName characters. ERROR_NO_MORE_ITEMS
// past the last; ERROR_MORE_DATA when the name does not fit (nothing copied).
LSTATUS RegEnumKeyW(HKEY hKey, DWORD index, LPWSTR lpName, DWORD cchName);
LSTATUS RegCloseKey(HKEY hKey);
