// Sending requests down a device stack and completing them back up.
#include "platform/nt/io_internal.h"

using namespace kalix::nt::io;

namespace {

// The severity is in the top two bits and 3 means error. 0xC0000001 >> 30 is 3, but a warning such
// as 0x80000005 gives 2, so warnings still get their output copied.
bool IsErrorStatus(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// What the I/O manager clears in a stack location it walks past.
void ClearStackLocation(PIO_STACK_LOCATION stack) {
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
    stack->FileObject = nullptr;
}

void RequireSameIrql(KIRQL before, const char* what, const char* driver, PIRP irp, const char* where) {
    const KIRQL after = KeGetCurrentIrql();
    if (after != before) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, where,
                         "%s of driver %s returned at %s for IRP %p; it was called at %s", what,
                         driver != nullptr ? driver : "(kernel)", KxIrqlName(after), static_cast<void*>(irp),
                         KxIrqlName(before));
    }
}

// The end of an IRP built by IoBuildDeviceIoControlRequest/IoBuildSynchronousFsdRequest.
void FinishThreadedIrp(PIRP irp) {
    // This runs when completion passes the top location.
    const NTSTATUS status = irp->IoStatus.Status;
    if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
        // Output is copied back only for input operations that did not fail and report a nonzero
        // Information.
        if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && !IsErrorStatus(status) &&
            irp->IoStatus.Information > 0) {
            // Information beyond the recorded output length would overrun UserBuffer, so it is a
            // bugcheck before any copy.
            if (irp->IoStatus.Information > irp->Kx.OutputBufferLength) {
                KxBugCheckFormat(
                    DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCompleteRequest",
                    "IRP %p completed with Information %llu, more than its %u-byte output buffer",
                    static_cast<void*>(irp), static_cast<unsigned long long>(irp->IoStatus.Information),
                    irp->Kx.OutputBufferLength);
            }
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kIrpBufferTag);
        }
    }
    if (irp->UserIosb != nullptr) {
        irp->UserIosb->Status = status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    // The event is read before the IRP memory is released. It is set last, so a waiter wakes only
    // after the output copy and the status block are written.
    PKEVENT event = irp->UserEvent;
    ReleaseIrpMemory(irp);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

} // namespace

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    RequireLiveIrp(irp, "IoCallDriver", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
    if (deviceObject == nullptr || deviceObject->Type != IO_TYPE_DEVICE) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCallDriver",
                         "IRP %p sent to %p, not a device", static_cast<void*>(irp),
                         static_cast<void*>(deviceObject));
    }
    // A location must remain after the decrement below; otherwise the IRP has no room for this
    // device.
    if (irp->CurrentLocation <= 1) {
        KxIrpOutOfStackLocations(irp, "IoCallDriver");
    }
    irp->CurrentLocation--;
    // The step down reaches the location the sender filled through IoGetNextIrpStackLocation.
    PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = deviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCallDriver",
                         "IRP %p carries major function 0x%02X, beyond IRP_MJ_MAXIMUM_FUNCTION",
                         static_cast<void*>(irp), stack->MajorFunction);
    }

    // Marking the location before the call keeps the IRP untouched afterwards: a
    // driver may complete and free it before its dispatch routine returns.
    const bool forcePending = KxVerifierForcePending();
    if (forcePending) {
        stack->Control |= SL_PENDING_RETURNED;
    }

    PDRIVER_OBJECT driver = deviceObject->DriverObject;
    // The dispatch table is indexed by the major function, which the check above kept within
    // IRP_MJ_MAXIMUM_FUNCTION.
    PDRIVER_DISPATCH dispatch = driver->MajorFunction[stack->MajorFunction];
    if (dispatch == nullptr) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCallDriver",
                         "driver %s has no dispatch routine for major function 0x%02X (IRP %p)",
                         driver->KxDriverName, stack->MajorFunction, static_cast<void*>(irp));
    }
    const KIRQL irql = KeGetCurrentIrql();
    NTSTATUS status;
    {
        KxRunningDriverScope running(driver->KxDriverName);
        status = dispatch(deviceObject, irp);
    }
    RequireSameIrql(irql, "dispatch routine", driver->KxDriverName, irp, "IoCallDriver");
    // A forced STATUS_PENDING sends the caller down its pending path, matching the
    // SL_PENDING_RETURNED mark set before the call.
    return forcePending ? STATUS_PENDING : status;
}

void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) {
    (void)priorityBoost;
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    RequireLiveIrp(irp, "IoCompleteRequest", MULTIPLE_IRP_COMPLETE_REQUESTS);
    const bool threaded = (irp->Kx.Origin & kIrpThreaded) != 0;
    // A location past StackCount + 1 means completion already walked beyond the top. A
    // non-threaded IRP must also be held by a driver.
    if (irp->CurrentLocation > irp->StackCount + 1 || (!threaded && !HeldByDriver(irp))) {
        KxBugCheckFormat(MULTIPLE_IRP_COMPLETE_REQUESTS, "IoCompleteRequest",
                         "IRP %p completed while no driver holds it (completed twice?)",
                         static_cast<void*>(irp));
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCompleteRequest",
                         "IRP %p completed with STATUS_PENDING", static_cast<void*>(irp));
    }
    // An acquire load, since another CPU may set or clear the cancel routine.
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
        KxBugCheckFormat(kCancelStateInCompletedIrp, "IoCompleteRequest",
                         "IRP %p completed with its cancel routine still set", static_cast<void*>(irp));
    }

    const KIRQL irql = KeGetCurrentIrql();
    // Each pass leaves one location upward. The walk stops once CurrentLocation passes StackCount
    // or a routine keeps the IRP.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;

        const NTSTATUS status = irp->IoStatus.Status;
        const bool cancelled = KxIrpCancelled(irp) || status == STATUS_CANCELLED;
        const UCHAR control = stack->Control;
        const bool invoke = stack->CompletionRoutine != nullptr &&
                            ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                             (cancelled && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (!invoke) {
            // Without a routine, a pending mark moves up to the next location, but only when one
            // exists above.
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
                IoMarkIrpPending(irp);
            }
            ClearStackLocation(stack);
            continue;
        }

        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        ClearStackLocation(stack);
        // The routine receives the device of the location above, which set it. At the top there is
        // no such device, so the IRP's owning driver is named instead.
        PDEVICE_OBJECT owner = irp->CurrentLocation <= irp->StackCount
                                   ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                   : nullptr;
        const char* ownerDriver = owner != nullptr ? DriverNameOf(owner) : irp->Kx.OwnerDriver;
        NTSTATUS result;
        {
            KxRunningDriverScope running(ownerDriver);
            result = routine(owner, irp, context);
        }
        RequireSameIrql(irql, "completion routine", ownerDriver, irp, "IoCompleteRequest");
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            return; // the routine's owner has the IRP now; it may already be gone
        }
    }

    // Only threaded IRPs may pass the top. Any other IRP must be taken back by its owner's
    // completion routine.
    if (!threaded) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCompleteRequest",
                         "IRP %p (allocated by %s) completed past its top location: the owner's completion "
                         "routine must return STATUS_MORE_PROCESSING_REQUIRED and free or reuse it",
                         static_cast<void*>(irp),
                         irp->Kx.OwnerDriver != nullptr ? irp->Kx.OwnerDriver : "(kernel)");
    }
    FinishThreadedIrp(irp);
}
