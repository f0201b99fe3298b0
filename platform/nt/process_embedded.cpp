// Embedded processes: the user address space is a set of regions of this program's
// memory (allocations and views). Copies hold the region lock shared for their whole
// length and every change of the regions holds it exclusively, so memory can never
// vanish under a copy that checked it.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "platform/nt/process.h"
#include "platform/nt/user_memory.h"

namespace {

struct Region {
    SIZE_T bytes;
    ULONG protection;
    bool view;
};

struct EmbeddedSpace {
    std::shared_mutex lock;
    std::map<ULONG_PTR, Region> regions; // by start address
    bool exited = false;
};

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

bool Allows(ULONG protection, bool write) {
    return write ? protection == PAGE_READWRITE : protection == PAGE_READONLY || protection == PAGE_READWRITE;
}

// With the lock held: whether every byte of the range lies in regions that allow the
// access (adjacent regions may together cover it).
bool AccessibleLocked(const EmbeddedSpace& space, const void* address, SIZE_T bytes, bool write) {
    auto at = reinterpret_cast<ULONG_PTR>(address);
    const ULONG_PTR end = at + bytes; // callers exclude wrapping ranges
    while (at < end) {
        auto it = space.regions.upper_bound(at);
        if (it == space.regions.begin()) {
            return false;
        }
        --it;
        const ULONG_PTR regionEnd = it->first + it->second.bytes;
        if (at >= regionEnd || !Allows(it->second.protection, write)) {
            return false;
        }
        at = regionEnd;
    }
    return true;
}

EmbeddedSpace& SpaceOf(void* context) {
    return *static_cast<EmbeddedSpace*>(context);
}

NTSTATUS Probe(void* context, const void* address, SIZE_T bytes, bool write) {
    EmbeddedSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    return AccessibleLocked(space, address, bytes, write) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS Read(void* context, void* kernelTo, const void* userFrom, SIZE_T bytes) {
    EmbeddedSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (!AccessibleLocked(space, userFrom, bytes, false)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memmove(kernelTo, userFrom, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS Write(void* context, void* userTo, const void* kernelFrom, SIZE_T bytes) {
    EmbeddedSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (!AccessibleLocked(space, userTo, bytes, true)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memmove(userTo, kernelFrom, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS MapPages(void* context, const KxSharedPages& pages, bool readOnly, void** userBase) {
    EmbeddedSpace& space = SpaceOf(context);
    void* address = mmap(nullptr, pages.pageBytes, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
                         pages.fd, static_cast<off_t>(pages.fileOffset));
    if (address == MAP_FAILED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::unique_lock lock(space.lock);
    if (space.exited) {
        munmap(address, pages.pageBytes);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    space.regions.insert_or_assign(reinterpret_cast<ULONG_PTR>(address),
                                   Region{pages.pageBytes, readOnly ? PAGE_READONLY : PAGE_READWRITE, true});
    *userBase = address;
    return STATUS_SUCCESS;
}

void UnmapPages(void* context, void* userBase, SIZE_T pageBytes) {
    EmbeddedSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    // Absent once the address space has ended; the address may then belong to others.
    if (space.regions.erase(reinterpret_cast<ULONG_PTR>(userBase)) != 0) {
        munmap(userBase, pageBytes);
    }
}

NTSTATUS Allocate(void* context, SIZE_T bytes, ULONG protection, void** address) {
    EmbeddedSpace& space = SpaceOf(context);
    void* memory = mmap(nullptr, bytes, HostProtection(protection), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::unique_lock lock(space.lock);
    if (space.exited) {
        munmap(memory, bytes);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    space.regions.insert_or_assign(reinterpret_cast<ULONG_PTR>(memory), Region{bytes, protection, false});
    *address = memory;
    return STATUS_SUCCESS;
}

NTSTATUS Protect(void* context, void* address, ULONG protection) {
    EmbeddedSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    auto it = space.regions.find(reinterpret_cast<ULONG_PTR>(address));
    if (it == space.regions.end() || it->second.view) {
        return STATUS_INVALID_PARAMETER;
    }
    if (mprotect(address, it->second.bytes, HostProtection(protection)) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    it->second.protection = protection;
    return STATUS_SUCCESS;
}

NTSTATUS Release(void* context, void* address) {
    EmbeddedSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    auto it = space.regions.find(reinterpret_cast<ULONG_PTR>(address));
    if (it == space.regions.end() || it->second.view) {
        return STATUS_INVALID_PARAMETER; // views go with MmUnmapLockedPages
    }
    munmap(address, it->second.bytes);
    space.regions.erase(it);
    return STATUS_SUCCESS;
}

void ExitAddressSpace(void* context) {
    EmbeddedSpace& space = SpaceOf(context);
    std::unique_lock lock(space.lock);
    for (const auto& [start, region] : space.regions) {
        munmap(reinterpret_cast<void*>(start), region.bytes);
    }
    space.regions.clear();
    space.exited = true;
}

void DeleteContext(void* context) {
    delete static_cast<EmbeddedSpace*>(context);
}

constexpr KxProcessOperations kEmbeddedOperations{
    .kind = "embedded",
    .probe = Probe,
    .read = Read,
    .write = Write,
    .mapPages = MapPages,
    .unmapPages = UnmapPages,
    .allocate = Allocate,
    .protect = Protect,
    .release = Release,
    .exitAddressSpace = ExitAddressSpace,
    .deleteContext = DeleteContext,
};

} // namespace

NTSTATUS KxCreateEmbeddedProcess(const char* name, PEPROCESS* process) {
    auto* space = new (std::nothrow) EmbeddedSpace;
    if (space == nullptr) {
        *process = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = KxCreateProcess(&kEmbeddedOperations, space, name, process);
    if (!NT_SUCCESS(status)) {
        delete space;
    }
    return status;
}
