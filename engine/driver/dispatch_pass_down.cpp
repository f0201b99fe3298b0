// IRP_MJ_SYSTEM_CONTROL and IRP_MJ_CLEANUP: nothing of ours; the main device passes
// them to the USB device's stack. A child device has no stack below it: it completes
// them as a bus driver's device does (cleanup succeeds, system control keeps its status).
#include "engine/driver/device_extension.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"

NTSTATUS KalixDispatchPassDown(PDEVICE_OBJECT device, PIRP irp) {
    if (IsChildDevice(device)) {
        const bool cleanup = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLEANUP;
        return KalixCompleteRequest(irp, cleanup ? STATUS_SUCCESS : irp->IoStatus.Status);
    }
    return KalixPassDown(static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension)->lowerDevice, irp);
}
