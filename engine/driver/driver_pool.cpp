/*
 * Picks once, from RtlGetVersion, between no-execute nonpaged pool with the no-execute mapping
 * flag and the plain pool with no flag. Every later allocation and user mapping reads that choice.
 */
#include "engine/driver/driver_pool.h"

#include "platform/nt/mdl.h"

namespace {

// Driver-wide, as on Windows: written once by DriverEntry, read by every device.
POOL_TYPE g_poolType = NonPagedPool;
ULONG g_mappingFlags = 0;

} // namespace

void KalixChoosePool() {
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    bool noExecute = false;
    // If RtlGetVersion fails, the plain choice stays. Version 6.1 gives NonPagedPool, while 6.2 or
    // 10.0 gives NonPagedPoolNx.
    if (NT_SUCCESS(RtlGetVersion(&version))) {
        noExecute =
            version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
    }
    g_poolType = noExecute ? NonPagedPoolNx : NonPagedPool;
    g_mappingFlags = noExecute ? MdlMappingNoExecute : 0;
}

POOL_TYPE KalixPoolType() {
    return g_poolType;
}

ULONG KalixMappingFlags() {
    return g_mappingFlags;
}
