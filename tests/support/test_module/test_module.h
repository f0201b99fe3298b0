// The exports of the test module (test_module.cpp), a loadable module that links the
// user-mode layer as a driver module would, and what a host test names them by.
// Every export: any thread, after LoadLibrary.
#pragma once

#include "platform/win32/win_types.h"

// Where the module reports its entry point's calls (the host's memory, so that the
// report outlives the module).
struct TestModuleLog {
    int attaches = 0;            // DLL_PROCESS_ATTACH calls before the log was given
    int detaches = 0;            // DLL_PROCESS_DETACH calls since
    BOOL threadCallsOff = FALSE; // what DisableThreadLibraryCalls answered in the attach
};

extern "C" {
// Hands the module the log; it records the attaches so far and every later detach.
using TestModuleObserveFn = void (*)(TestModuleLog* log);
// Finds the first Kalix16 device interface, opens it and asks QueryInterfaceVersion:
// ERROR_SUCCESS with the driver's version, or the failing call's last error.
using TestModuleQueryVersionFn = DWORD (*)(DWORD* major, DWORD* minor);
// The kernel transport the module's calls travel (identity only).
using TestModuleTransportFn = const void* (*)();
}

inline constexpr char kTestModuleObserve[] = "TestModuleObserve";
inline constexpr char kTestModuleQueryVersion[] = "TestModuleQueryInterfaceVersion";
inline constexpr char kTestModuleTransport[] = "TestModuleTransport";
