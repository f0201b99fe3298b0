/*
 * Answers version queries from the kernel configuration. RtlGetVersion and PsGetVersion copy the
 * configured major, minor and build numbers. IoIsWdmVersionAvailable maps that Windows version to
 * a WDM version through KxWdmVersionOf and the kWdmVersions table. Every entry point first
 * requires a running kernel.
 */
#include "platform/nt/version.h"

#include "platform/nt/kernel_internal.h"

namespace {

struct WdmVersion {
    ULONG osMajor;
    ULONG osMinor;
    UCHAR wdmMajor;
    UCHAR wdmMinor;
};

// Each Windows version with the WDM version it provides, oldest first.
constexpr WdmVersion kWdmVersions[] = {
    {5, 0, 0x01, 0x10},  // Windows 2000
    {5, 1, 0x01, 0x20},  // Windows XP
    {5, 2, 0x01, 0x30},  // Windows Server 2003
    {6, 0, 0x06, 0x00},  // Windows Vista
    {6, 1, 0x06, 0x10},  // Windows 7
    {6, 2, 0x06, 0x20},  // Windows 8
    {6, 3, 0x06, 0x30},  // Windows 8.1
    {10, 0, 0x06, 0x30}, // Windows 10 and 11
};

} // namespace

bool KxWdmVersionOf(ULONG osMajor, ULONG osMinor, UCHAR* wdmMajor, UCHAR* wdmMinor) {
    const WdmVersion* found = nullptr;
    // The scan keeps the last entry that is not newer than osMajor.osMinor, so it depends on the
    // table being sorted oldest first. For example, 6.4 stops at 6.3 (0x06/0x30), 11.0 takes the
    // 10.0 entry, and 4.0 matches nothing and returns false.
    for (const WdmVersion& entry : kWdmVersions) {
        if (entry.osMajor < osMajor || (entry.osMajor == osMajor && entry.osMinor <= osMinor)) {
            found = &entry;
        }
    }
    if (found == nullptr) {
        return false;
    }
    *wdmMajor = found->wdmMajor;
    *wdmMinor = found->wdmMinor;
    return true;
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    const KxKernelConfig& config = kalix::nt::RequireKernel("RtlGetVersion").config;
    // The kernel check runs before the null check. Both layouts share their first fields, so only
    // the size decides whether the extra EX fields are written.
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW) &&
                            info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOEXW))) {
        return STATUS_INVALID_PARAMETER;
    }
    info->dwMajorVersion = config.osMajor;
    info->dwMinorVersion = config.osMinor;
    info->dwBuildNumber = config.osBuild;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    RtlZeroMemory(info->szCSDVersion, sizeof info->szCSDVersion);
    if (info->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<RTL_OSVERSIONINFOEXW*>(info);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = 1; // workstation
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING csdVersion) {
    const KxKernelConfig& config = kalix::nt::RequireKernel("PsGetVersion").config;
    if (major != nullptr) {
        *major = config.osMajor;
    }
    if (minor != nullptr) {
        *minor = config.osMinor;
    }
    if (build != nullptr) {
        *build = config.osBuild;
    }
    if (csdVersion != nullptr) {
        // Only Length is touched; Buffer and MaximumLength keep the caller's values.
        csdVersion->Length = 0;
    }
    return FALSE;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
    const KxKernelConfig& config = kalix::nt::RequireKernel("IoIsWdmVersionAvailable").config;
    UCHAR wdmMajor = 0;
    UCHAR wdmMinor = 0;
    if (!KxWdmVersionOf(config.osMajor, config.osMinor, &wdmMajor, &wdmMinor)) {
        return FALSE;
    }
    // Available when the requested version is not newer than the provided one: on 6.1 (0x06/0x10),
    // 0x01/0x30 gives TRUE and 0x06/0x20 gives FALSE.
    return (major < wdmMajor || (major == wdmMajor && minor <= wdmMinor)) ? TRUE : FALSE;
}
