// IRP_MJ_POWER: routing by device kind, and the child device's answers.
#include "engine/driver/child_devices.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/main_device.h"
#include "platform/nt/power_manager.h"

// Every power request for a child is completed here and none is passed down. PoStartNextPowerIrp
// runs before the switch so the next power request can follow. Wait-wake is refused, and a power
// query always succeeds. A device power state is recorded with PoSetPowerState, while a system
// state only succeeds. Any other code completes with the status it arrived with.
NTSTATUS KalixChildDevicePower(CHILD_DEVICE_EXTENSION* child, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return KalixCompleteRequest(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_QUERY_POWER:
        return KalixCompleteRequest(irp, STATUS_SUCCESS);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(child->self, DevicePowerState, stack->Parameters.Power.State);
        }
        return KalixCompleteRequest(irp, STATUS_SUCCESS);
    default: // IRP_MN_POWER_SEQUENCE and codes above IRP_MN_QUERY_POWER
        return KalixCompleteRequest(irp, irp->IoStatus.Status);
    }
}

// The child flag in the device extension chooses between the child's answers here and the main
// device's power policy.
NTSTATUS KalixDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    if (IsChildDevice(device)) {
        return KalixChildDevicePower(static_cast<CHILD_DEVICE_EXTENSION*>(device->DeviceExtension), irp);
    }
    return KalixMainDevicePower(static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension), irp);
}
