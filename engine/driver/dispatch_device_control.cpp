// IRP_MJ_DEVICE_CONTROL: the control requests of user-mode programs on the main device,
// each under the remove lock so that a removal waits for it. A child device serves none.
#include "engine/driver/device_extension.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/remove_lock.h"

NTSTATUS KalixDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    if (IsChildDevice(device)) {
        return KalixCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* extension = static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension);
    if (!NT_SUCCESS(KalixRemoveLockAcquire(&extension->removeLock))) {
        return KalixCompleteRequest(irp, STATUS_DELETE_PENDING);
    }
    const NTSTATUS status = KalixCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    KalixRemoveLockRelease(&extension->removeLock);
    return status;
}
