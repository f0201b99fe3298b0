// Cancellation and the system-wide cancel spin lock.
#include "platform/nt/io_internal.h"

using namespace kalix::nt::io;

namespace {

KSPIN_LOCK g_cancelLock; // zero-filled: free

} // namespace

void IoAcquireCancelSpinLock(PKIRQL irql) {
    KeAcquireSpinLock(&g_cancelLock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    KeReleaseSpinLock(&g_cancelLock, irql);
}

// Marks the IRP cancelled and, when a cancel routine is set, calls it with the cancel spin lock
// held; it returns TRUE only if a routine ran.
BOOLEAN IoCancelIrp(PIRP irp) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    RequireLiveIrp(irp, "IoCancelIrp", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set even when no routine is installed, so the IRP stays marked cancelled and FALSE
    // only means that no routine was called.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
    // Swapping in nullptr both fetches the routine and makes sure it runs at most once, since a
    // second IoCancelIrp finds nullptr and returns FALSE.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (!HeldByDriver(irp)) {
        KxBugCheckFormat(kCancelStateInCompletedIrp, "IoCancelIrp",
                         "IRP %p has a cancel routine but no driver holds it", static_cast<void*>(irp));
    }
    // The routine must release the lock itself, so it gets the IRQL saved by the acquire here; the
    // check after the call compares against this same value.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    const char* driver = DriverNameOf(device);
    {
        KxRunningDriverScope running(driver);
        routine(device, irp); // releases the cancel spin lock
    }
    // A different IRQL after the call means the routine did not release the lock back to the saved
    // level.
    if (KeGetCurrentIrql() != irql) {
        KxBugCheckFormat(
            DRIVER_VERIFIER_DETECTED_VIOLATION, "IoCancelIrp",
            "cancel routine of driver %s returned at %s for IRP %p; it must release the cancel spin "
            "lock with IoReleaseCancelSpinLock(irp->CancelIrql), back to %s",
            driver != nullptr ? driver : "(kernel)", KxIrqlName(KeGetCurrentIrql()), static_cast<void*>(irp),
            KxIrqlName(irql));
    }
    return TRUE;
}
