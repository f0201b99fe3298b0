// Embedded processes: the user address space is a set of regions of this program's
// memory (allocations and views). Copies hold the region lock shared for their whole
// length and every change of the regions holds it exclusively, so memory can never
// vanish under a copy that checked it.
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/nt/host_regions.h"
#include "platform/nt/process.h"
#include "platform/nt/user_memory.h"

namespace {

using kalix::nt::HostRegionSpace;

bool Allows(ULONG protection, bool write) {
    return write ? protection == PAGE_READWRITE : protection == PAGE_READONLY || protection == PAGE_READWRITE;
}

// With the lock held: whether every byte of the range lies in regions that allow the
// access (adjacent regions may together cover it).
bool AccessibleLocked(const HostRegionSpace& space, const void* address, SIZE_T bytes, bool write) {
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

HostRegionSpace& SpaceOf(void* context) {
    return *static_cast<HostRegionSpace*>(context);
}

NTSTATUS Probe(void* context, const void* address, SIZE_T bytes, bool write) {
    HostRegionSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    return AccessibleLocked(space, address, bytes, write) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS Read(void* context, void* kernelTo, const void* userFrom, SIZE_T bytes) {
    HostRegionSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (!AccessibleLocked(space, userFrom, bytes, false)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memmove(kernelTo, userFrom, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS Write(void* context, void* userTo, const void* kernelFrom, SIZE_T bytes) {
    HostRegionSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (!AccessibleLocked(space, userTo, bytes, true)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memmove(userTo, kernelFrom, bytes);
    return STATUS_SUCCESS;
}

// Locks in place: the kernel address is the user address (a region released while
// locked is the program's own fault, as the program and the kernel share its memory).
NTSTATUS LockPages(void* context, const void* address, SIZE_T bytes, bool write, void** systemAddress) {
    const NTSTATUS status = Probe(context, address, bytes, write);
    *systemAddress = NT_SUCCESS(status) ? const_cast<void*>(address) : nullptr;
    return status;
}

constexpr KxProcessOperations kEmbeddedOperations{
    .kind = "embedded",
    .probe = Probe,
    .read = Read,
    .write = Write,
    .mapPages = kalix::nt::HostRegionsMapPages,
    .unmapPages = kalix::nt::HostRegionsUnmapPages,
    .allocate = kalix::nt::HostRegionsAllocate,
    .protect = kalix::nt::HostRegionsProtect,
    .release = kalix::nt::HostRegionsRelease,
    .exitAddressSpace = kalix::nt::HostRegionsExit,
    .deleteContext = kalix::nt::HostRegionsDelete,
    .lockPages = LockPages,
    .withdrawPages = kalix::nt::HostRegionsWithdrawPages,
};

} // namespace

NTSTATUS KxCreateEmbeddedProcess(const char* name, PEPROCESS* process) {
    return kalix::nt::HostRegionsCreateProcess(&kEmbeddedOperations, name, process);
}
