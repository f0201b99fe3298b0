// Basic Win32 types for the user-mode deliverables. The integer, character and handle
// types shared with kernel code come from the one declaration in platform/nt/ntdef.h,
// so a program that meets both (the daemon, machine tests) sees a single definition.
// WCHAR is UTF-16 (char16_t): wide string literals in user-mode code are u"...".
#pragma once

#include "platform/nt/ntdef.h"
#include "shared/guid.h"

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using INT = int;
using UINT = unsigned int;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using INT_PTR = intptr_t;
using HRESULT = int32_t;
using LSTATUS = LONG;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HKEY__;
using HKEY = HKEY__*;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
