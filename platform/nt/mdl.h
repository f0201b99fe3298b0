// Memory descriptor lists and mapping nonpaged memory into a process.
//
// An MDL describes a virtually contiguous range of nonpaged memory. Built with
// MmBuildMdlForNonPagedPool, it gives the kernel address back
// (MmGetSystemAddressForMdlSafe) and can be mapped into the current process with
// MmMapLockedPagesSpecifyCache(UserMode): the process sees the same memory at another
// address (writes through one address are seen through the other). Mapping into a
// process works for memory inside one nonpaged pool block of at least a page (the
// pool keeps those blocks in mappable pages); other memory cannot be mapped there.
//
// A user mapping belongs to the process that was current when it was made: unmap it
// with MmUnmapLockedPages while that process is current (a bugcheck otherwise, as on
// Windows). When the process terminates, its exit notify routines run while its
// mappings still exist; the kernel unmaps what they leave.
//
// The MDL must outlive its mappings.
//
// Locked user buffers (direct I/O): MmProbeAndLockPages checks an MDL's range in the
// current process for the access and locks it; from then on the range has a kernel
// address (MmGetSystemAddressForMdlSafe) usable at any IRQL up to DISPATCH_LEVEL, on any
// thread, until MmUnlockPages. Embedded and program processes lock in place: the kernel
// address is the user address, so the caller sees every byte the driver writes at
// once. A kind of process that cannot lock (the daemon's clients, whose buffers the
// daemon bounces through its own memory) fails the lock with STATUS_NOT_SUPPORTED.
//
// Need a running kernel.
#pragma once

#include "platform/nt/irp.h"
#include "platform/nt/process.h"

using CSHORT = short;

struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa; // page-aligned start of the described range
    ULONG ByteCount;
    ULONG ByteOffset; // of the range within its first page
};

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

enum MM_PAGE_PRIORITY : ULONG { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
// Or-ed into the priority argument (Windows 8 and later).
constexpr ULONG MdlMappingNoExecute = 0x40000000;
constexpr ULONG MdlMappingNoWrite = 0x80000000;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

// Allocates an MDL for [virtualAddress, virtualAddress + length) (not yet built).
// nullptr for a zero length or when the pool fails. With `irp`, the MDL becomes
// irp->MdlAddress (secondaryBuffer FALSE) or is appended to that chain (TRUE).
// chargeQuota is ignored. IRQL <= DISPATCH_LEVEL.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp);
// Frees an MDL (not the memory it describes). IRQL <= DISPATCH_LEVEL.
void IoFreeMdl(PMDL mdl);
// Fills in the MDL for nonpaged memory. IRQL <= DISPATCH_LEVEL.
void MmBuildMdlForNonPagedPool(PMDL mdl);

PVOID MmGetMdlVirtualAddress(PMDL mdl);
ULONG MmGetMdlByteCount(PMDL mdl);
ULONG MmGetMdlByteOffset(PMDL mdl);
// The kernel address of a built MDL's range; nullptr for an MDL that was not built.
// priority is accepted and has no effect. IRQL <= DISPATCH_LEVEL.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

// KernelMode: the kernel address (as MmGetSystemAddressForMdlSafe), IRQL <= DISPATCH_LEVEL.
// UserMode: maps the range into the current process and returns its user address
// (IRQL <= APC_LEVEL). nullptr when the current process is the system process or is
// terminating, when the memory cannot be mapped into a process (see above), or when
// `requestedAddress` is given (not supported); each failure is logged. With
// `bugCheckOnFailure` a failure is a bugcheck instead. The MDL must be built (a
// bugcheck otherwise). MdlMappingNoExecute on a Windows version before 6.2 is a
// bugcheck; MdlMappingNoWrite maps read-only. cacheType is accepted and has no effect.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
// Undoes a mapping: the kernel address is left alone; a user address is unmapped from
// the current process. A user address that the current process did not map from this
// MDL is a bugcheck, except after its exit (the kernel already unmapped it).
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
// Locks the MDL's range (and that of every MDL chained after it) for `operation`:
// IoReadAccess needs the range readable, IoWriteAccess and IoModifyAccess writable.
// UserMode: the range is checked in the current process; KernelMode: the range is
// kernel memory and is taken as it is. Windows raises an exception on failure; this
// kernel returns it: STATUS_ACCESS_VIOLATION (a null or partly inaccessible range;
// nothing of the chain stays locked then), STATUS_NOT_SUPPORTED (see above),
// STATUS_INVALID_PARAMETER for an MDL already locked or built for nonpaged pool.
// IRQL <= APC_LEVEL.
NTSTATUS MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
// Unlocks one MDL locked by MmProbeAndLockPages; its kernel address is gone. Unlocking
// an MDL that is not locked is a bugcheck. IRQL <= DISPATCH_LEVEL.
void MmUnlockPages(PMDL mdl);

// As MmUnmapLockedPages, for a mapping the kernel withdraws while the process did not
// ask for it (device stop, surprise removal, another process's request): the process is
// left read-only zero pages at the address instead of a hole (its kind's withdrawPages).
void KxMmWithdrawLockedPages(PVOID baseAddress, PMDL mdl);
// User mappings of the current process (leak checks in tests).
SIZE_T KxProcessMappingCount(PEPROCESS process);
