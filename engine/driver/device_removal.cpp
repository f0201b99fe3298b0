// IRP_MN_REMOVE_DEVICE of the main device.
#include "engine/driver/child_devices.h"
#include "engine/driver/driver_clients.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/main_device.h"
#include "engine/driver/remove_lock.h"
#include "shared/shared_access.h"

NTSTATUS KalixRemoveMainDevice(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    // Waits until every control request holding the remove lock has left, so none of them reaches
    // the engine while its resources are released.
    KalixRemoveLockReleaseAndWait(&extension->removeLock);
    KalixReleaseDeviceResources(extension);
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = KalixPassDown(extension->lowerDevice, irp);
    // The children are deleted and the device detached only after the lower stack has seen the
    // removal; the extension stays in use until IoDeleteDevice frees it.
    KalixDeleteChildren(extension);
    KalixClientsRemoveDevice(extension);
    IoDetachDevice(extension->lowerDevice);
    kalix::StoreShared(extension->pnpState, static_cast<ULONG>(PnpRemoved));
    IoDeleteDevice(extension->self);
    return status;
}
