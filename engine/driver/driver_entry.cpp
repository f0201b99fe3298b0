// Driver entry and unload of Kalix16Drv.
#include "engine/driver/driver_clients.h"
#include "engine/driver/driver_module.h"
#include "engine/driver/driver_pool.h"
#include "engine/driver/driver_routines.h"

namespace {

// The pool type is chosen before anything allocates. The client table and process notify routine
// exist before the dispatch table is installed. A failure in either check returns before any
// routine is set.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "DriverEntry CTR\n");
    KalixChoosePool();
    if (!IoIsWdmVersionAvailable(6, 0)) {
        return STATUS_UNSUCCESSFUL;
    }
    // What a process registered must go with it (see driver_clients.h).
    const NTSTATUS status = KalixClientsInitialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    driver->DriverExtension->AddDevice = KalixAddDevice;
    driver->DriverUnload = KalixDriverUnload;
    driver->MajorFunction[IRP_MJ_CREATE] = KalixDispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = KalixDispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = KalixDispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_POWER] = KalixDispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = KalixDispatchPnp;
    // System control and cleanup are not handled here; both go down the main device's stack.
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = KalixDispatchPassDown;
    driver->MajorFunction[IRP_MJ_CLEANUP] = KalixDispatchPassDown;
    IoRegisterDriverReinitialization(driver, KalixReinitialize, nullptr);
    return STATUS_SUCCESS;
}

} // namespace

// DriverEntry sits in an anonymous namespace and is reachable only through this module record.
const KxDriverModule kKalix16DrvModule = {"Kalix16Drv", "KALIX16DRV", DriverEntry};

// Every device object is gone by now.
void KalixDriverUnload(PDRIVER_OBJECT driver) {
    (void)driver;
    // Unregisters the process notify routine and releases the shared buffers still left in the
    // table.
    KalixClientsShutdown();
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "DRV DriverUnload >>>>>>\n");
}

void KalixReinitialize(PDRIVER_OBJECT driver, PVOID context, ULONG count) {
    (void)driver;
    (void)context;
    (void)count;
}
