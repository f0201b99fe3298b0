// Forwarding a child's Plug and Play request to the main device's stack: the parent's
// bus (the USB device) answers what the child cannot answer itself.
#include <cstddef>

#include "engine/driver/child_devices.h"
#include "engine/driver/irp_forwarding.h"

namespace {

// Minor codes whose "not supported" from the parent's stack the child reports as a
// plain failure.
bool FailsWhenUnsupported(UCHAR minor) {
    switch (minor) {
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        return true;
    default:
        return minor > IRP_MN_QUERY_LEGACY_BUS_INFORMATION;
    }
}

// Runs where the parent's stack completes the copy (up to DISPATCH_LEVEL): no
// allocation, no waiting. The child's request carries the referenced top device.
NTSTATUS ParentAnswered(PDEVICE_OBJECT, PIRP copy, PVOID context) {
    auto* childIrp = static_cast<PIRP>(context);
    ObDereferenceObject(static_cast<PDEVICE_OBJECT>(childIrp->Tail.Overlay.DriverContext[0]));
    const UCHAR minor = IoGetCurrentIrpStackLocation(childIrp)->MinorFunction;
    if (copy->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        childIrp->IoStatus.Status = copy->IoStatus.Status;
    } else if (FailsWhenUnsupported(minor)) {
        childIrp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    childIrp->IoStatus.Information = copy->IoStatus.Information;
    IoFreeIrp(copy);
    IoCompleteRequest(childIrp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS KalixForwardChildRequestToParent(CHILD_DEVICE_EXTENSION* child, PIRP irp) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child->parent);
    // One location more than the parent's stack needs; a stack already at the limit
    // cannot take the request.
    PIRP copy = top->StackSize < 127 ? IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE) : nullptr;
    if (copy == nullptr) {
        ObDereferenceObject(top);
        return KalixCompleteRequest(irp, irp->IoStatus.Status);
    }
    PIO_STACK_LOCATION source = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(copy);
    RtlCopyMemory(next, source, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
    irp->Tail.Overlay.DriverContext[0] = top;
    IoMarkIrpPending(irp);
    IoSetCompletionRoutine(copy, ParentAnswered, irp, TRUE, TRUE, TRUE);
    copy->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoCallDriver(top, copy);
    return STATUS_PENDING;
}
