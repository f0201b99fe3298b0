/*
 * Implements MDLs on top of the substitute's pool and processes: an MDL holds a page-aligned
 * start, an offset within that page and a length, and its flags say whether it has a kernel
 * address (built for nonpaged pool, or locked by MmProbeAndLockPages). For a user mapping, the
 * pool hands over the shared pages behind the range, the current process's operations table maps
 * them, and the view is recorded on the process under its page base. MmUnmapLockedPages and
 * KxMmWithdrawLockedPages take that record back, check it was made from the same MDL and release
 * the pages. MDLs themselves are pool blocks with their own tag.
 */
#include "platform/nt/mdl.h"

#include <unistd.h>

#include "platform/nt/bugcheck.h"
#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/memory_internal.h"
#include "platform/nt/pool.h"
#include "platform/nt/process_internal.h"

namespace {

constexpr ULONG kMdlTag = KX_TAG("Mdl ");
// If pages were 4096 bytes, address 0x12345 would split into the page base 0x12000 (address &
// ~mask) and the offset 0x345 (address & mask).
constexpr ULONG_PTR kPageMask = kalix::nt::kPageSize - 1;

// Either flag is enough: both building for nonpaged pool and locking set MappedSystemVa. With
// neither set, the result is nullptr.
PVOID SystemAddress(PMDL mdl) {
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        return nullptr;
    }
    return mdl->MappedSystemVa;
}

// Rounds down to the start of the page, which is the key user views are looked up by.
void* PageOf(PVOID address) {
    return reinterpret_cast<void*>(reinterpret_cast<ULONG_PTR>(address) & ~kPageMask);
}

// A nonzero bugCheckOnFailure turns the failure into a bugcheck; otherwise the reason is logged
// with the current process name and nullptr is returned. snprintf cuts the line to fit 256 bytes.
PVOID FailMapping(PMDL mdl, ULONG bugCheckOnFailure, const char* why) {
    if (bugCheckOnFailure) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmMapLockedPagesSpecifyCache",
                         "mapping MDL %p into a process failed: %s", static_cast<void*>(mdl), why);
    }
    char line[256];
    std::snprintf(line, sizeof line, "MmMapLockedPagesSpecifyCache: MDL %p not mapped into process %s: %s",
                  static_cast<void*>(mdl), KxProcessName(PsGetCurrentProcess()), why);
    KxKernelLog(line);
    return nullptr;
}

PVOID MapIntoCurrentProcess(PMDL mdl, ULONG bugCheckOnFailure, bool readOnly) {
    PEPROCESS process = PsGetCurrentProcess();
    // A process without an operations table is treated as the system process, which has no user
    // space to map into.
    if (process->operations == nullptr) {
        return FailMapping(mdl, bugCheckOnFailure, "the current process is the system process");
    }
    KxSharedPages pages{};
    // The pool decides whether the range lies in one mappable block, and returns its pages as a
    // descriptor, a page size in bytes and the range's offset within them.
    if (!kalix::nt::PoolFindSharedPages(mdl->MappedSystemVa, mdl->ByteCount, &pages)) {
        return FailMapping(mdl, bugCheckOnFailure,
                           "the memory is not inside one nonpaged pool block of a page or more");
    }
    void* userBase = nullptr;
    const NTSTATUS status = process->operations->mapPages(process->context, pages, readOnly, &userBase);
    // Closed right after mapPages, so neither the success nor the failure path keeps the
    // descriptor.
    close(pages.fd);
    if (!NT_SUCCESS(status)) {
        return FailMapping(mdl, bugCheckOnFailure,
                           status == STATUS_PROCESS_IS_TERMINATING ? "the process is terminating"
                                                                   : "the process has no room for it");
    }
    // The view records the page size, the MDL and the running driver. If it cannot be recorded
    // because the process is terminating, the new mapping is undone so that no unrecorded mapping
    // stays.
    if (!kalix::nt::ProcessAddView(process, userBase,
                                   kalix::nt::UserView{pages.pageBytes, mdl, KxRunningDriver()})) {
        process->operations->unmapPages(process->context, userBase, pages.pageBytes);
        return FailMapping(mdl, bugCheckOnFailure, "the process is terminating");
    }
    // The user address keeps the range's offset within its pages, just as the kernel address does.
    return static_cast<char*>(userBase) + pages.rangeOffset;
}

} // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp) {
    (void)chargeQuota;
    kalix::nt::RequireKernel("IoAllocateMdl");
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    // A zero length returns before any pool is allocated.
    if (length == 0) {
        return nullptr;
    }
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (mdl == nullptr) {
        return nullptr;
    }
    const auto address = reinterpret_cast<ULONG_PTR>(virtualAddress);
    *mdl = MDL{};
    mdl->Size = sizeof(MDL);
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~kPageMask);
    mdl->ByteOffset = static_cast<ULONG>(address & kPageMask);
    mdl->ByteCount = length;
    if (irp != nullptr) {
        // A primary MDL replaces irp->MdlAddress. A secondary one is appended at the end of the
        // chain, or becomes the head when the chain is empty.
        if (!secondaryBuffer || irp->MdlAddress == nullptr) {
            irp->MdlAddress = mdl;
        } else {
            PMDL last = irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    // Nonpaged memory needs no separate mapping, so the kernel address is the described address
    // itself; Process is cleared because the range belongs to no process.
    mdl->MappedSystemVa = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
    mdl->Process = nullptr;
}

PVOID MmGetMdlVirtualAddress(PMDL mdl) {
    return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}

ULONG MmGetMdlByteCount(PMDL mdl) {
    return mdl->ByteCount;
}

ULONG MmGetMdlByteOffset(PMDL mdl) {
    return mdl->ByteOffset;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    (void)priority;
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "MmGetSystemAddressForMdlSafe");
    return SystemAddress(mdl);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority) {
    (void)cacheType;
    const kalix::nt::Kernel& kernel = kalix::nt::RequireKernel("MmMapLockedPagesSpecifyCache");
    // Checked before the access mode, so even a KernelMode request on an unbuilt MDL is a bugcheck
    // rather than a nullptr.
    if (SystemAddress(mdl) == nullptr) {
        KxBugCheckFormat(
            DRIVER_VERIFIER_DETECTED_VIOLATION, "MmMapLockedPagesSpecifyCache",
            "MDL %p describes no locked or nonpaged memory (was MmBuildMdlForNonPagedPool called?)",
            static_cast<void*>(mdl));
    }
    const KxKernelConfig& config = kernel.config;
    // The check lets 6.2 and 10.0 pass, while 6.1 and any 5.x bugcheck.
    if ((priority & MdlMappingNoExecute) != 0 &&
        (config.osMajor < 6 || (config.osMajor == 6 && config.osMinor < 2))) {
        KxBugCheckFormat(
            DRIVER_VERIFIER_DETECTED_VIOLATION, "MmMapLockedPagesSpecifyCache",
            "MdlMappingNoExecute requested on Windows %u.%u, which does not know it (6.2 and later)",
            config.osMajor, config.osMinor);
    }
    // Kernel mode returns the existing kernel address without making or recording a mapping, which
    // is why MmUnmapLockedPages leaves that address alone.
    if (accessMode == KernelMode) {
        KxAssertIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
        return SystemAddress(mdl);
    }
    // A user mapping needs IRQL at most APC_LEVEL, lower than the DISPATCH_LEVEL allowed for
    // kernel mode.
    KxAssertIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache");
    if (accessMode != UserMode) {
        return FailMapping(mdl, bugCheckOnFailure, "unknown access mode");
    }
    if (requestedAddress != nullptr) {
        return FailMapping(mdl, bugCheckOnFailure, "a requested address is not supported");
    }
    // The top bit of priority selects read-only: NormalPagePriority | MdlMappingNoWrite gives
    // readOnly true, while NormalPagePriority alone gives false.
    return MapIntoCurrentProcess(mdl, bugCheckOnFailure, (priority & MdlMappingNoWrite) != 0);
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    kalix::nt::RequireKernel("MmUnmapLockedPages");
    // Only a non-null address equal to the kernel address is treated as a kernel-mode result;
    // nullptr goes on down the user-address path.
    if (baseAddress != nullptr && baseAddress == SystemAddress(mdl)) {
        return; // the kernel address of nonpaged memory is not a mapping of its own
    }
    KxAssertIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages");
    PEPROCESS process = PsGetCurrentProcess();
    void* userBase = PageOf(baseAddress);
    kalix::nt::UserView view{};
    // ProcessTakeView removes the recorded view and returns it, and the pages are unmapped with
    // the size recorded when they were mapped.
    if (kalix::nt::ProcessTakeView(process, userBase, &view)) {
        if (view.mdl != mdl) {
            KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmUnmapLockedPages",
                             "%p in process %s was mapped from MDL %p, not from MDL %p", baseAddress,
                             process->name, static_cast<void*>(view.mdl), static_cast<void*>(mdl));
        }
        process->operations->unmapPages(process->context, userBase, view.pageBytes);
        return;
    }
    {
        // With no recorded view, an exiting process is accepted silently, because its views are
        // dropped as it ends.
        std::lock_guard lock(process->lock);
        if (process->exiting) {
            return; // the process is ending and its views go (or went) with it
        }
    }
    // The address is looked up in other processes to tell an unmap from the wrong process apart
    // from an address never mapped; both cases bugcheck.
    if (PEPROCESS owner = kalix::nt::ProcessOwningView(userBase, process)) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmUnmapLockedPages",
                         "unmapping %p, a mapping of process %s, while process %s is current", baseAddress,
                         owner->name, process->name);
    }
    KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmUnmapLockedPages",
                     "%p is not a mapping of MDL %p in process %s", baseAddress, static_cast<void*>(mdl),
                     process->name);
}

void KxMmWithdrawLockedPages(PVOID baseAddress, PMDL mdl) {
    kalix::nt::RequireKernel("KxMmWithdrawLockedPages");
    PEPROCESS process = PsGetCurrentProcess();
    // Falls back to a plain unmap when this kind of process has no withdrawPages, or when the
    // address is the kernel one.
    if (process->operations->withdrawPages == nullptr ||
        (baseAddress != nullptr && baseAddress == SystemAddress(mdl))) {
        MmUnmapLockedPages(baseAddress, mdl);
        return;
    }
    KxAssertIrqlAtMost(APC_LEVEL, "KxMmWithdrawLockedPages");
    void* userBase = PageOf(baseAddress);
    kalix::nt::UserView view{};
    // With no recorded view, the unmap path returns silently or bugchecks, exactly as
    // MmUnmapLockedPages would.
    if (!kalix::nt::ProcessTakeView(process, userBase, &view)) {
        MmUnmapLockedPages(baseAddress, mdl); // reports it as an unmap would
        return;
    }
    if (view.mdl != mdl) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "KxMmWithdrawLockedPages",
                         "%p in process %s was mapped from MDL %p, not from MDL %p", baseAddress,
                         process->name, static_cast<void*>(view.mdl), static_cast<void*>(mdl));
    }
    // The view is already removed from the process record; withdrawPages leaves zero pages in
    // place of the mapping instead of a hole.
    process->operations->withdrawPages(process->context, userBase, view.pageBytes);
}

SIZE_T KxProcessMappingCount(PEPROCESS process) {
    // Counted under the process lock that guards the views, since other threads add and take them.
    std::lock_guard lock(process->lock);
    return process->views.size();
}

NTSTATUS MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation) {
    kalix::nt::RequireKernel("MmProbeAndLockPages");
    KxAssertIrqlAtMost(APC_LEVEL, "MmProbeAndLockPages");
    // Both IoWriteAccess and IoModifyAccess ask for write access.
    const bool write = operation != IoReadAccess;
    PEPROCESS process = PsGetCurrentProcess();
    // Each MDL in the chain is locked in turn; on failure, the ones before it are unlocked, and
    // the failing one was never marked, so no MDL of the chain stays locked.
    for (PMDL at = mdl; at != nullptr; at = at->Next) {
        NTSTATUS status = STATUS_SUCCESS;
        void* system = MmGetMdlVirtualAddress(at);
        // An MDL that is already locked or built for nonpaged pool is refused, so locks never
        // stack.
        if ((at->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
            status = STATUS_INVALID_PARAMETER;
        } else if (accessMode == UserMode) {
            if (system == nullptr) {
                status = STATUS_ACCESS_VIOLATION;
            } else if (process->operations == nullptr) {
                status = STATUS_ACCESS_VIOLATION;
            } else if (process->operations->lockPages == nullptr) {
                status = STATUS_NOT_SUPPORTED;
            } else {
                // lockPages may replace `system` with another kernel address; kinds that lock in
                // place leave it as the user address.
                status =
                    process->operations->lockPages(process->context, system, at->ByteCount, write, &system);
            }
        }
        if (!NT_SUCCESS(status)) {
            for (PMDL undo = mdl; undo != at; undo = undo->Next) {
                MmUnlockPages(undo);
            }
            return status;
        }
        at->MappedSystemVa = system;
        at->Process = accessMode == UserMode ? process : nullptr;
        // Setting both flags makes SystemAddress return this address until MmUnlockPages clears
        // them.
        at->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
    }
    return STATUS_SUCCESS;
}

void MmUnlockPages(PMDL mdl) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmUnlockPages", "MDL %p is not locked",
                         static_cast<void*>(mdl));
    }
    // Clears the two flags locking set and the kernel address, so SystemAddress yields nullptr
    // again and the MDL can be locked anew.
    mdl->MdlFlags &= static_cast<CSHORT>(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    mdl->MappedSystemVa = nullptr;
    mdl->Process = nullptr;
}
