/*
 * Three ways of handing on a request: complete it here, pass it down giving up the stack location,
 * or forward it and wait so the caller can finish it afterwards.
 */
#include "engine/driver/irp_forwarding.h"

namespace {

// Takes the request back for the waiting dispatch routine.
NTSTATUS ForwardDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Halts completion here, so the request belongs to the waiting dispatch routine again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS KalixCompleteRequest(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS KalixPassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS KalixForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Invoked on success, error and cancel, so the wait always ends.
    IoSetCompletionRoutine(irp, ForwardDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    // The status is read from the request after the event, even when IoCallDriver returned
    // pending.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}
