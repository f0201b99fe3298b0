// Kalix16Wdm's entry, unload and AddDevice, and the engine call helper.
#include "wdm/adapter.h"
#include "platform/nt/debug.h"
#include "platform/nt/version.h"
#include "wdm/driver_module.h"

namespace {

// Driver-wide, as on Windows: written once by DriverEntry.
POOL_TYPE g_poolType = NonPagedPool;

// Only logs at error level; it frees nothing.
void DriverUnload(PDRIVER_OBJECT driver) {
    (void)driver;
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "WDM DriverUnload >>>>>>\n");
}

// Port Class makes the adapter device with room for twelve subdevices and an extension of
// sizeof(WDM_ADAPTER_EXTENSION), 568 bytes, whose first 512 bytes are its own.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    const NTSTATUS status = PcAddAdapterDevice(driver, physicalDevice, WdmStartDevice, kWdmSubdeviceCount,
                                               sizeof(WDM_ADAPTER_EXTENSION));
    IoRegisterDriverReinitialization(driver, WdmReinitialize, nullptr);
    return status;
}

// The pool is chosen before Port Class starts so that every later allocation through WdmPoolType
// sees the final value.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    WdmChoosePool();
    const NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    driver->DriverUnload = DriverUnload;
    IoRegisterDriverReinitialization(driver, WdmReinitialize, nullptr);
    return status;
}

} // namespace

// The record that names this driver, its service and its entry routine.
const KxDriverModule kKalix16WdmModule = {"Kalix16Wdm", "KALIX16WDM_01", DriverEntry};

void WdmChoosePool() {
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    bool noExecute = false;
    // If RtlGetVersion fails, noExecute stays false and the pool stays NonPagedPool.
    if (NT_SUCCESS(RtlGetVersion(&version))) {
        // Version 6.1 gives false; 6.2 and 10.0 give true.
        noExecute =
            version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
    }
    g_poolType = noExecute ? NonPagedPoolNx : NonPagedPool;
}

void WdmReinitialize(PDRIVER_OBJECT driver, PVOID context, ULONG count) {
    (void)driver;
    (void)context;
    (void)count;
}

POOL_TYPE WdmPoolType() {
    return g_poolType;
}

void WdmCallEngine(const kalix::DirectCallInterface* engine, kalix::DirectCallCommand command,
                   kalix::DirectCallParameters* parameters) {
    // A null interface or a zeroed copy with no entry function makes the call do nothing.
    if (engine != nullptr && engine->EntryFunction != nullptr) {
        engine->EntryFunction(engine->EntryContext, static_cast<uint32_t>(command), parameters);
    }
}
