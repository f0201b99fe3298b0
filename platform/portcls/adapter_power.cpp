// Power of the adapter device: a system state becomes a device state (D0 for the working
// state, D3 for every other), which Port Class requests of its own stack; the device
// state reaches the miniports that take power notifications (IPowerNotify): before the
// bus hears of a lower-power state, after it has woken.
#include "platform/portcls/portcls_internal.h"

namespace {

// Lets SetSystemPower wait on its own stack for the device-power IRP it requested; DevicePowerDone
// fills in status and then signals done.
struct DEVICE_POWER_WAIT {
    KEVENT done;
    NTSTATUS status;
};

void DevicePowerDone(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                     PIO_STATUS_BLOCK ioStatus) {
    (void)deviceObject;
    (void)minor;
    (void)state;
    auto* wait = static_cast<DEVICE_POWER_WAIT*>(context);
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

// Tells every subdevice's miniport the new device state.
void NotifyMiniports(PC_DEVICE_CONTEXT* context, DEVICE_POWER_STATE state) {
    // The sinks are gathered under the mutex and notified after it is released, so
    // PowerChangeNotify runs without the mutex. At most kPcMaxSubdevices are taken.
    PPOWERNOTIFY notify[kPcMaxSubdevices];
    ULONG count = 0;
    ExAcquireFastMutex(&context->mutex);
    for (ULONG i = 0; i < context->subdeviceCount && count < kPcMaxSubdevices; ++i) {
        PPOWERNOTIFY sink = context->subdevices[i].port->PowerNotify();
        if (sink != nullptr) {
            notify[count++] = sink;
        }
    }
    ExReleaseFastMutex(&context->mutex);
    POWER_STATE power{};
    power.DeviceState = state;
    for (ULONG i = 0; i < count; ++i) {
        notify[i]->PowerChangeNotify(power);
        // Each sink obtained from PowerNotify is released once it has been notified.
        notify[i]->Release();
    }
}

NTSTATUS PassDown(PC_DEVICE_CONTEXT* context, PIRP irp) {
    // Called before forwarding, as on every path where this driver finishes with a power IRP.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(context->lower, irp);
}

NTSTATUS SetDevicePower(PC_DEVICE_CONTEXT* context, PIRP irp, DEVICE_POWER_STATE state) {
    if (state == context->devicePower) {
        return PassDown(context, irp);
    }
    // Larger DEVICE_POWER_STATE values mean lower power, so going from D0 to D3 is deeper. Going
    // deeper, the miniports hear of it and the new state is recorded before the bus is told.
    // Waking, the IRP goes down first and the state changes only if the bus succeeds.
    const bool deeper = state > context->devicePower;
    POWER_STATE power{};
    power.DeviceState = state;
    if (deeper) {
        NotifyMiniports(context, state);
        context->devicePower = state;
        PoSetPowerState(context->self, DevicePowerState, power);
        return PassDown(context, irp);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    const NTSTATUS status = KxCallDriverAndWait(context->lower, irp);
    if (NT_SUCCESS(status)) {
        context->devicePower = state;
        PoSetPowerState(context->self, DevicePowerState, power);
        NotifyMiniports(context, state);
    }
    // The waking IRP came back from KxCallDriverAndWait, so it is completed here with the lower
    // status.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SetSystemPower(PC_DEVICE_CONTEXT* context, PIRP irp, SYSTEM_POWER_STATE state) {
    POWER_STATE device{};
    // No device IRP is requested when the mapped state already matches. The request goes to this
    // driver's own stack and comes back through SetDevicePower. The wait happens only when
    // PoRequestPowerIrp returned STATUS_PENDING.
    device.DeviceState = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    if (device.DeviceState != context->devicePower) {
        DEVICE_POWER_WAIT wait{};
        KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
        if (PoRequestPowerIrp(context->self, IRP_MN_SET_POWER, device, DevicePowerDone, &wait, nullptr) ==
            STATUS_PENDING) {
            KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    // The system IRP is passed down with STATUS_SUCCESS whatever wait.status holds.
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(context, irp);
}

} // namespace

NTSTATUS PcDispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PC_DEVICE_CONTEXT* context = PcDeviceContext(deviceObject);
    if (context == nullptr) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction == IRP_MN_SET_POWER) {
        if (location->Parameters.Power.Type == DevicePowerState) {
            return SetDevicePower(context, irp, location->Parameters.Power.State.DeviceState);
        }
        return SetSystemPower(context, irp, location->Parameters.Power.State.SystemState);
    }
    if (location->MinorFunction == IRP_MN_QUERY_POWER) {
        // Query-power is always accepted; other minors pass down unchanged.
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    return PassDown(context, irp);
}
