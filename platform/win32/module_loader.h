// Modules (DLLs): loading a shared library into this process, finding its exports and
// unloading it, over dlopen/dlsym/dlclose. A module links the user-mode layer like a
// program does, so it shares the process's layer and its state (the kernel transport,
// the window station, the state folder) with the host that loaded it.
//
// Entry point: a module may export
//     extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
// It is called with DLL_PROCESS_ATTACH when LoadLibrary maps the module (the first
// reference) and with DLL_PROCESS_DETACH (reserved nullptr) when FreeLibrary drops the
// last reference, on the thread that made the call. It runs under the loader lock: it
// may load and free other modules, but must not wait for a thread that loads one.
// There are no thread notifications (DLL_THREAD_*), so DisableThreadLibraryCalls has
// nothing to disable. Modules still loaded when the process ends are not detached.
//
// Every call: any thread; failures set the last error (GetLastError).
#pragma once

#include "platform/win32/win_types.h"

#ifndef WINAPI
#define WINAPI
#endif

using FARPROC = INT_PTR(WINAPI*)();

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

// The type of a module's entry point.
using KxDllEntry = BOOL(WINAPI*)(HINSTANCE module, DWORD reason, LPVOID reserved);

// Maps the module at `fileName` (a path, or a name the dynamic linker searches for) or
// adds a reference to it when it is loaded already; the same HMODULE for the same
// module. nullptr with ERROR_INVALID_PARAMETER (no name, ill-formed UTF-16),
// ERROR_MOD_NOT_FOUND (it cannot be loaded) or ERROR_DLL_INIT_FAILED (its DllMain
// refused the attach: it was detached and unloaded again).
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
// The export `procName` of a loaded module. nullptr with ERROR_INVALID_HANDLE (not a
// loaded module) or ERROR_PROC_NOT_FOUND (no such export; exports by ordinal, names
// below 0x10000, are not offered).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Drops one reference; the last one detaches and unmaps the module. FALSE with
// ERROR_INVALID_HANDLE for a module that is not loaded.
BOOL FreeLibrary(HMODULE module);
// A loaded module by the file name it was loaded with (its last path component,
// compared without regard to ASCII case), without adding a reference; nullptr is the
// program itself. nullptr with ERROR_MOD_NOT_FOUND when no such module is loaded.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// TRUE for a loaded module (there are no thread notifications to turn off); FALSE with
// ERROR_INVALID_HANDLE otherwise.
BOOL DisableThreadLibraryCalls(HMODULE module);
