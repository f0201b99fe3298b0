// The running Windows version, as configured for the kernel (KxKernelConfig; default
// 10.0 build 19045), and the WDM version that goes with it.
//
// Any IRQL. Needs a running kernel.
#pragma once

#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

constexpr ULONG VER_PLATFORM_WIN32_NT = 2;

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize; // set by the caller to sizeof(RTL_OSVERSIONINFOW) or ...EXW
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

struct RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
};

// STATUS_INVALID_PARAMETER unless dwOSVersionInfoSize names one of the two layouts.
// The service-pack text is empty.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info);
// Each pointer may be nullptr. csdVersion, when given, is set empty (Length 0).
// Returns FALSE (a free build, not a checked one).
BOOLEAN PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING csdVersion);
// TRUE when the running system supports WDM version major.minor (given as on
// Windows: Windows 7 is 0x06/0x10, Windows 8.1 and 10 are 0x06/0x30).
BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);

// The WDM version of a Windows version: the table entry of the newest Windows
// version that is not newer than major.minor. false for versions before 5.0.
bool KxWdmVersionOf(ULONG osMajor, ULONG osMinor, UCHAR* wdmMajor, UCHAR* wdmMinor);
