// IRP memory: allocation, initialisation, reuse and freeing.
#include "platform/nt/io_internal.h"

#if defined(__SANITIZE_ADDRESS__)
// Set only when GCC or Clang builds with AddressSanitizer; it enables the poison check in
// RequireLiveIrp.
#define KX_IO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_IO_ASAN 1
#endif
#endif
#ifdef KX_IO_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kalix::nt::io {

void RequireLiveIrp(PIRP irp, const char* where, ULONG code) {
    if (irp == nullptr) {
        KxBugCheck(code, where, "null IRP");
    }
#ifdef KX_IO_ASAN
    // Sanitized builds return freed pool at once; ask the sanitizer instead of reading it.
    if (__asan_address_is_poisoned(irp) != 0) {
        // Checked before Type is read, since reading freed memory would itself be reported by the
        // sanitizer.
        KxBugCheckFormat(code, where, "IRP %p is not a live IRP (it was freed)", static_cast<void*>(irp));
    }
#endif
    // A freed IRP carries kFreedIrpType here, and memory that never held an IRP is unlikely to
    // hold IO_TYPE_IRP.
    if (irp->Type != IO_TYPE_IRP) {
        KxBugCheckFormat(code, where, "IRP %p is not a live IRP (it was freed, or never allocated)",
                         static_cast<void*>(irp));
    }
}

void ReleaseIrpMemory(PIRP irp) {
    // The pool poisons the block and holds it back for a while, so a later use of this
    // IRP still finds a Type that is not IO_TYPE_IRP.
    irp->Type = kFreedIrpType;
    ExFreePoolWithTag(irp, kIrpPoolTag);
}

} // namespace kalix::nt::io

using namespace kalix::nt::io;

namespace {

// Zeroes the whole packet; with stackSize 3, CurrentLocation becomes 4 and CurrentStackLocation
// points one past the third location that follows the IRP, so no location is current, HeldByDriver
// is false, and the next location is the last one.
void InitializeIrpFields(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    std::memset(static_cast<void*>(irp), 0, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

// Freeing or reusing an IRP is refused while a driver still holds it or while a cancel routine is
// still set.
void RequireIrpNotHeld(PIRP irp, const char* where) {
    if (HeldByDriver(irp)) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, where,
                         "IRP %p is still held by a driver (stack location %d of %d is current)",
                         static_cast<void*>(irp), irp->CurrentLocation, irp->StackCount);
    }
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
        KxBugCheckFormat(kCancelStateInCompletedIrp, where, "IRP %p still has a cancel routine set",
                         static_cast<void*>(irp));
    }
}

} // namespace

void KxIrpOutOfStackLocations(PIRP irp, const char* where) {
    KxBugCheckFormat(NO_MORE_IRP_STACK_LOCATIONS, where,
                     "IRP %p has no stack location left below the current one (%d locations)",
                     static_cast<void*>(irp), irp->StackCount);
}

// chargeQuota is ignored; CCHAR is signed, so zero and negative sizes are both refused with a log
// entry and nullptr. The running driver is recorded as the owner.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
    (void)chargeQuota;
    if (stackSize < 1) {
        KxKernelLog("IoAllocateIrp: stack size " + std::to_string(stackSize) + " refused (at least 1)");
        return nullptr;
    }
    const USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpPoolTag));
    if (irp == nullptr) {
        return nullptr;
    }
    InitializeIrpFields(irp, size, stackSize);
    irp->Kx.Origin = kIrpFromPool;
    irp->Kx.OwnerDriver = KxRunningDriver();
    return irp;
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    // A larger packet is allowed and is zeroed in full; the message reports 0 bytes needed when
    // stackSize < 1, so IoSizeOfIrp is never called with it.
    if (irp == nullptr || stackSize < 1 || packetSize < IoSizeOfIrp(stackSize)) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoInitializeIrp",
                         "IRP %p: %u bytes cannot hold an IRP with %d stack locations (%u bytes needed)",
                         static_cast<void*>(irp), packetSize, stackSize,
                         stackSize < 1 ? 0u : unsigned{IoSizeOfIrp(stackSize)});
    }
    InitializeIrpFields(irp, packetSize, stackSize);
    irp->Kx.Origin = kIrpCallerMemory;
    irp->Kx.OwnerDriver = KxRunningDriver();
}

// Only pool IRPs from IoAllocateIrp may be freed; IRPs from IoBuild* and from caller memory are
// bugchecks, and so is an IRP that is still held or has a cancel routine set.
void IoFreeIrp(PIRP irp) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    RequireLiveIrp(irp, "IoFreeIrp", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
    if ((irp->Kx.Origin & kIrpThreaded) != 0) {
        KxBugCheckFormat(
            DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoFreeIrp",
            "IRP %p was built by IoBuildDeviceIoControlRequest/IoBuildSynchronousFsdRequest: the "
            "I/O manager frees it when it completes",
            static_cast<void*>(irp));
    }
    if ((irp->Kx.Origin & kIrpCallerMemory) != 0) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoFreeIrp",
                         "IRP %p lives in its owner's memory (IoInitializeIrp): free that memory instead",
                         static_cast<void*>(irp));
    }
    RequireIrpNotHeld(irp, "IoFreeIrp");
    ReleaseIrpMemory(irp);
}

// Caller-memory IRPs may be reused, threaded ones may not. Origin, owner and AllocationFlags are
// saved because InitializeIrpFields zeroes them, and Size and StackCount are read before the
// reset.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "IoReuseIrp");
    RequireLiveIrp(irp, "IoReuseIrp", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
    if ((irp->Kx.Origin & kIrpThreaded) != 0) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoReuseIrp",
                         "IRP %p was built by an IoBuild* function and cannot be reused",
                         static_cast<void*>(irp));
    }
    RequireIrpNotHeld(irp, "IoReuseIrp");
    const KxIrpPrivate kx = irp->Kx;
    const UCHAR allocationFlags = irp->AllocationFlags;
    InitializeIrpFields(irp, irp->Size, irp->StackCount);
    irp->Kx = kx;
    irp->AllocationFlags = allocationFlags;
    // Set after the reset, which would otherwise clear it.
    irp->IoStatus.Status = status;
}
