// IRP_MJ_CREATE and IRP_MJ_CLOSE: handles on the main device are counted; a child
// device is opened only through the driver above it, which answers such requests
// itself, so one reaching it is simply accepted.
#include "engine/driver/device_extension.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"

NTSTATUS KalixDispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    if (!IsChildDevice(device)) {
        InterlockedIncrement(&static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension)->openCount);
    }
    return KalixCompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS KalixDispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    if (!IsChildDevice(device)) {
        InterlockedDecrement(&static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension)->openCount);
    }
    return KalixCompleteRequest(irp, STATUS_SUCCESS);
}
