/*
 * Implements the pending-I/O test driver, whose entry fills the shared interface-FDO dispatch
 * table with its own create, device-control and Plug and Play routines. Device control either
 * completes a request at once or parks the IRP in a fixed array guarded by the cancel spin lock,
 * with CancelHeld as its cancel routine. CompletePendingIo takes a request out, clears its cancel
 * routine and does its work at DISPATCH_LEVEL. All records live in one function-local static
 * shared by every device of the driver, which the test reads and resets through the exported
 * functions.
 */
#include "tests/support/pending_io_driver.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/nt/mdl.h"
#include "tests/support/interface_fdo.h"

namespace kalix::test {

namespace {

// At most 64 requests are held at once; when the array is full, a new request is completed with
// STATUS_INSUFFICIENT_RESOURCES.
constexpr ULONG kMaxHeld = 64;
// The direct-input record keeps at most 16384 bytes; longer outputs are cut to that.
constexpr ULONG kMaxDirectInput = 4 * 4096;

// Guarded by the cancel spin lock.
struct Held {
    PIRP irps[kMaxHeld];
    ULONG count;
};

struct PendingWorld {
    Held held;
    std::atomic<ULONG> seen{0};
    std::atomic<ULONG> cancelled{0};
    std::atomic<ULONG> nextDevice{1};
    UCHAR directInput[kMaxDirectInput]; // written at DISPATCH_LEVEL, read by the test after
    std::atomic<ULONG> directInputBytes{0};
};

PendingWorld& World() {
    static PendingWorld world;
    return world;
}

// With the cancel spin lock held.
void RemoveHeld(ULONG index) {
    Held& held = World().held;
    // Later entries shift down, so index 0 stays the oldest: removing index 1 from [a, b, c]
    // leaves [a, c].
    for (ULONG i = index; i + 1 < held.count; ++i) {
        held.irps[i] = held.irps[i + 1];
    }
    --held.count;
}

// Entered with the cancel spin lock held, which it releases before completing the IRP; the IRP is
// completed as cancelled even when it is not found in the array.
void CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    Held& held = World().held;
    for (ULONG i = 0; i < held.count; ++i) {
        if (held.irps[i] == irp) {
            RemoveHeld(i);
            break;
        }
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    World().cancelled.fetch_add(1);
    CompleteTestIrp(irp, STATUS_CANCELLED);
}

// The request's work at completion; returns its Information.
ULONG_PTR Work(PIRP irp, UCHAR fill) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* target = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // Buffered requests use the system buffer; the direct codes use the MDL's system address, or
    // null when there is no MDL.
    if (code != kPendingBuffered) {
        target = irp->MdlAddress != nullptr
                     ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                     : nullptr;
    }
    if (code == kPendingInDirect) {
        // An output of 20000 bytes records 16384.
        const ULONG bytes = outputLength < kMaxDirectInput ? outputLength : kMaxDirectInput;
        if (bytes > 0) {
            std::memcpy(World().directInput, target, bytes);
        }
        World().directInputBytes.store(bytes);
        return 0;
    }
    for (ULONG i = 0; i < outputLength; ++i) {
        // Byte i gets fill + i modulo 256: fill 250 gives 250 through 255, then 0, 1 and so on.
        target[i] = static_cast<UCHAR>(fill + i);
    }
    return outputLength;
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != kPendingBuffered && code != kPendingOutDirect && code != kPendingInDirect) {
        return CompleteTestIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    World().seen.fetch_add(1);
    const auto* input = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // kCompleteNow is checked only when the input is not empty.
    if (stack->Parameters.DeviceIoControl.InputBufferLength > 0 && input[0] == kCompleteNow) {
        return CompleteTestIrp(irp, STATUS_SUCCESS, Work(irp, 0));
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Held& held = World().held;
    // A request that is already cancelled, or one that arrives with the array full, is completed
    // at once.
    if (irp->Cancel || held.count == kMaxHeld) {
        IoReleaseCancelSpinLock(irql);
        return CompleteTestIrp(irp, irp->Cancel ? STATUS_CANCELLED : STATUS_INSUFFICIENT_RESOURCES);
    }
    // The cancel routine, the pending mark and the store all happen under the lock, so CancelHeld
    // can only find a fully held IRP.
    IoSetCancelRoutine(irp, CancelHeld);
    IoMarkIrpPending(irp);
    held.irps[held.count++] = irp;
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteTestIrp(irp, STATUS_SUCCESS);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    return DispatchInterfaceFdoPnp(device, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Each new device takes the next number, so the first is "\\Device\\KxPendingIo1".
    return AddNumberedInterfaceFdo(driver, pdo, kPendingIoInterface, sizeof(INTERFACE_FDO),
                                   "\\Device\\KxPendingIo", World().nextDevice.fetch_add(1));
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    SetInterfaceFdoDispatch(driver, CreateClose, DeviceControl, Pnp, AddDevice);
    return STATUS_SUCCESS;
}

} // namespace

const KxDriverModule kPendingIoModule{"PendingIoDrv", "KXPENDIO", Entry};

void ResetPendingIo() {
    PendingWorld& world = World();
    // Held requests and the direct-input bytes are left as they are; only the counts are cleared.
    world.seen.store(0);
    world.cancelled.store(0);
    world.directInputBytes.store(0);
}

ULONG PendingIoHeld() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const ULONG count = World().held.count;
    IoReleaseCancelSpinLock(irql);
    return count;
}

ULONG PendingIoSeen() {
    return World().seen.load();
}

ULONG PendingIoCancelled() {
    return World().cancelled.load();
}

bool CompletePendingIo(ULONG index, NTSTATUS status, UCHAR fill) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Held& held = World().held;
    if (index >= held.count) {
        IoReleaseCancelSpinLock(irql);
        return false;
    }
    PIRP irp = held.irps[index];
    RemoveHeld(index);
    // Still ours: a cancel takes the routine under the same lock.
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    KIRQL old;
    // A failed status skips the work and reports Information 0; otherwise the buffer or MDL is
    // filled or read at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const ULONG_PTR information = NT_SUCCESS(status) ? Work(irp, fill) : 0;
    CompleteTestIrp(irp, status, information);
    KeLowerIrql(old);
    return true;
}

std::vector<UCHAR> PendingIoDirectInput() {
    const UCHAR* data = World().directInput;
    // Only the bytes up to the recorded count are returned.
    return std::vector<UCHAR>(data, data + World().directInputBytes.load());
}

} // namespace kalix::test
