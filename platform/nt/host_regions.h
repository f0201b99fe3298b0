// Internal to the kernel substitute: the user memory that the kernel itself made for a
// process whose address space lies in this host program (embedded and program
// processes): allocations (VirtualAlloc of tests) and views of pool pages. Both kinds
// keep it the same way; they differ only in how they check the rest of an access.
//
// The lock is taken shared by accesses for their whole length and exclusively by every
// change of the regions, so memory can never vanish under a copy that checked it.
#pragma once

#include <map>
#include <shared_mutex>

#include "platform/nt/process.h"

namespace kalix::nt {

struct HostRegion {
    SIZE_T bytes;
    ULONG protection; // PAGE_* (views: PAGE_READONLY or PAGE_READWRITE)
    bool view;
};

struct HostRegionSpace {
    std::shared_mutex lock;
    std::map<ULONG_PTR, HostRegion> regions; // by start address
    bool exited = false;
};

// The mmap protection of a PAGE_* value (PROT_NONE for PAGE_NOACCESS and unknown ones).
int HostProtection(ULONG protection);

// The entries of KxProcessOperations that manage the regions; `context` is the
// process's HostRegionSpace.
NTSTATUS HostRegionsMapPages(void* context, const KxSharedPages& pages, bool readOnly, void** userBase);
void HostRegionsUnmapPages(void* context, void* userBase, SIZE_T pageBytes);
// The view's pages become a read-only zero allocation of the process (MAP_FIXED over it).
void HostRegionsWithdrawPages(void* context, void* userBase, SIZE_T pageBytes);
NTSTATUS HostRegionsAllocate(void* context, SIZE_T bytes, ULONG protection, void** address);
// STATUS_INVALID_PARAMETER unless `address` starts an allocation (views cannot change).
NTSTATUS HostRegionsProtect(void* context, void* address, ULONG protection);
// STATUS_INVALID_PARAMETER unless `address` starts an allocation (views go with
// MmUnmapLockedPages).
NTSTATUS HostRegionsRelease(void* context, void* address);
// Unmaps everything; later maps and allocations fail with STATUS_PROCESS_IS_TERMINATING.
void HostRegionsExit(void* context);
void HostRegionsDelete(void* context);

// A process of a kind whose table uses the entries above, over a new HostRegionSpace.
NTSTATUS HostRegionsCreateProcess(const KxProcessOperations* operations, const char* name,
                                  PEPROCESS* process);

} // namespace kalix::nt
