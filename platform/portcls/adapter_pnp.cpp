// Plug and Play of the adapter device: the start runs the adapter's start routine;
// stop, surprise removal and removal take the subdevices down (open pins stopped);
// everything else, IRP_MN_QUERY_INTERFACE included, goes down to the bus device.
#include "platform/portcls/portcls_internal.h"

namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PC_DEVICE_CONTEXT* context, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->lower, irp);
}

NTSTATUS Start(PC_DEVICE_CONTEXT* context, PIRP irp) {
    // The bus device must start first. The IRP goes down and is waited for, and the adapter's
    // start routine runs only if that succeeds; the IRP is then completed here with the final
    // status.
    IoCopyCurrentIrpStackLocationToNext(irp);
    NTSTATUS status = KxCallDriverAndWait(context->lower, irp);
    if (NT_SUCCESS(status)) {
        status = context->startDevice(context->self, irp, nullptr);
        context->started = NT_SUCCESS(status) ? TRUE : FALSE;
    }
    return Complete(irp, status);
}

void TakeDown(PC_DEVICE_CONTEXT* context) {
    PcUnregisterSubdevices(context);
    context->started = FALSE;
}

} // namespace

NTSTATUS PcDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PC_DEVICE_CONTEXT* context = PcDeviceContext(deviceObject);
    if (context == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Start(context, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The subdevices come down before the IRP reaches the bus.
        TakeDown(context);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    case IRP_MN_REMOVE_DEVICE: {
        TakeDown(context);
        PcCloseAllFiles(context);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The lower status is kept because the adapter device and its context are deleted next and
        // must not be used afterward.
        const NTSTATUS status = PassDown(context, irp);
        PcDeleteAdapterDevice(context);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // These queries and cancels are accepted here, and success is reported to the drivers
        // below.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    default:
        // Any other minor passes down with its status untouched.
        return PassDown(context, irp);
    }
}
