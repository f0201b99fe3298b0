/*
 * Keeps the user memory of one process as a map from start address to HostRegion, inside a
 * HostRegionSpace passed in as an opaque context. Each new mapping is made with mmap first and
 * then recorded by AddRegion under the exclusive lock. Every unmap, protection change or release
 * first looks up the exact start address in the map. Views are MAP_SHARED pages of a pool file,
 * while allocations are private anonymous memory; they share the map and differ only by the view
 * flag. After HostRegionsExit, the map is empty and `exited` makes every later AddRegion undo its
 * own mapping.
 */
#include "platform/nt/host_regions.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

#include "platform/nt/user_memory.h"

namespace kalix::nt {

namespace {

// The caller has already mapped `address` without holding the lock. If the space has exited, the
// mapping is removed here so it cannot outlive the address space.
NTSTATUS AddRegion(HostRegionSpace& space, void* address, const HostRegion& region, void** result) {
    std::unique_lock lock(space.lock);
    if (space.exited) {
        munmap(address, region.bytes);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    // insert_or_assign overwrites any entry that has the same start address.
    space.regions.insert_or_assign(reinterpret_cast<ULONG_PTR>(address), region);
    *result = address;
    return STATUS_SUCCESS;
}

HostRegionSpace& SpaceOf(void* context) {
    return *static_cast<HostRegionSpace*>(context);
}

} // namespace

// Only PAGE_READONLY and PAGE_READWRITE grant access. Any other value, including flag
// combinations, gives PROT_NONE.
int HostProtection(ULONG protection) {
    switch (protection) {
    case PAGE_READONLY:
        return PROT_READ;
    case PAGE_READWRITE:
        return PROT_READ | PROT_WRITE;
    default:
        return PROT_NONE;
    }
}

NTSTATUS HostRegionsMapPages(void* context, const KxSharedPages& pages, bool readOnly, void** userBase) {
    HostRegionSpace& space = SpaceOf(context);
    // MAP_SHARED makes writes through the view reach the pages behind `pages.fd` at `fileOffset`.
    void* address = mmap(nullptr, pages.pageBytes, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
                         pages.fd, static_cast<off_t>(pages.fileOffset));
    if (address == MAP_FAILED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return AddRegion(space, address,
                     HostRegion{pages.pageBytes, readOnly ? PAGE_READONLY : PAGE_READWRITE, true}, userBase);
}

void HostRegionsUnmapPages(void* context, void* userBase, SIZE_T pageBytes) {
    HostRegionSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    // Absent once the address space has ended; the address may then belong to others.
    if (space.regions.erase(reinterpret_cast<ULONG_PTR>(userBase)) != 0) {
        munmap(userBase, pageBytes);
    }
}

void HostRegionsWithdrawPages(void* context, void* userBase, SIZE_T pageBytes) {
    HostRegionSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    auto it = space.regions.find(reinterpret_cast<ULONG_PTR>(userBase));
    if (it == space.regions.end() || !it->second.view) {
        return; // gone with the address space; the address may belong to others
    }
    // One step: there is no moment at which the address is not mapped.
    if (mmap(userBase, pageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        munmap(userBase, pageBytes);
        space.regions.erase(it);
        return;
    }
    // The entry now counts as an allocation, so HostRegionsProtect and HostRegionsRelease accept
    // it.
    it->second = HostRegion{pageBytes, PAGE_READONLY, false};
}

NTSTATUS HostRegionsAllocate(void* context, SIZE_T bytes, ULONG protection, void** address) {
    HostRegionSpace& space = SpaceOf(context);
    void* memory = mmap(nullptr, bytes, HostProtection(protection), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return AddRegion(space, memory, HostRegion{bytes, protection, false}, address);
}

NTSTATUS HostRegionsProtect(void* context, void* address, ULONG protection) {
    HostRegionSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    auto it = space.regions.find(reinterpret_cast<ULONG_PTR>(address));
    if (it == space.regions.end() || it->second.view) {
        return STATUS_INVALID_PARAMETER;
    }
    // This uses the recorded length, not one from the caller. The protection is stored only if
    // mprotect succeeds.
    if (mprotect(address, it->second.bytes, HostProtection(protection)) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    it->second.protection = protection;
    return STATUS_SUCCESS;
}

NTSTATUS HostRegionsRelease(void* context, void* address) {
    HostRegionSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    auto it = space.regions.find(reinterpret_cast<ULONG_PTR>(address));
    if (it == space.regions.end() || it->second.view) {
        return STATUS_INVALID_PARAMETER;
    }
    munmap(address, it->second.bytes);
    space.regions.erase(it);
    return STATUS_SUCCESS;
}

void HostRegionsExit(void* context) {
    HostRegionSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    for (const auto& [start, region] : space.regions) {
        munmap(reinterpret_cast<void*>(start), region.bytes);
    }
    space.regions.clear();
    // Once this is set, AddRegion unmaps new memory and fails with STATUS_PROCESS_IS_TERMINATING.
    space.exited = true;
}

void HostRegionsDelete(void* context) {
    delete static_cast<HostRegionSpace*>(context);
}

NTSTATUS HostRegionsCreateProcess(const KxProcessOperations* operations, const char* name,
                                  PEPROCESS* process) {
    auto* space = new (std::nothrow) HostRegionSpace;
    if (space == nullptr) {
        *process = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new space becomes the process's context. If creation fails, the space is deleted here.
    const NTSTATUS status = KxCreateProcess(operations, space, name, process);
    if (!NT_SUCCESS(status)) {
        delete space;
    }
    return status;
}

} // namespace kalix::nt
