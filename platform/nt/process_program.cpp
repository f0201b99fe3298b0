// Program processes (program_process.h): the user address space is this host process.
// The host kernel checks every access: probes ask it to populate the pages for the
// access (which fails for a page that does not allow it, without touching the data),
// copies go through process_vm_readv/process_vm_writev on our own pid, which report a
// fault instead of raising it.
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "platform/nt/host_regions.h"
#include "platform/nt/memory_internal.h"
#include "platform/nt/program_process.h"
#include "platform/nt/self_memory.h"
#include "platform/nt/user_memory.h"

namespace {

using kalix::nt::HostRegionSpace;

HostRegionSpace& SpaceOf(void* context) {
    return *static_cast<HostRegionSpace*>(context);
}

using kalix::self_memory::CheckedCopy;

NTSTATUS Probe(void* context, const void* address, SIZE_T bytes, bool write) {
    HostRegionSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (space.exited) {
        return STATUS_ACCESS_VIOLATION;
    }
    return kalix::self_memory::Accessible(address, bytes, write) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

// A scratch copy of a user range, so that nothing changes unless everything can.
struct Scratch {
    explicit Scratch(SIZE_T bytes)
        : heap(bytes > sizeof(local) ? new (std::nothrow) char[bytes] : nullptr),
          data(bytes > sizeof(local) ? heap.get() : local) {}
    char local[512];
    std::unique_ptr<char[]> heap;
    char* data;
};

NTSTATUS Read(void* context, void* kernelTo, const void* userFrom, SIZE_T bytes) {
    HostRegionSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (space.exited) {
        return STATUS_ACCESS_VIOLATION;
    }
    Scratch scratch(bytes);
    if (scratch.data == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!CheckedCopy(scratch.data, userFrom, bytes, false, nullptr)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(kernelTo, scratch.data, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS Write(void* context, void* userTo, const void* kernelFrom, SIZE_T bytes) {
    HostRegionSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (space.exited) {
        return STATUS_ACCESS_VIOLATION;
    }
    Scratch previous(bytes);
    if (previous.data == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!CheckedCopy(previous.data, userTo, bytes, false, nullptr)) {
        return STATUS_ACCESS_VIOLATION;
    }
    SIZE_T written = 0;
    if (!CheckedCopy(userTo, kernelFrom, bytes, true, &written)) {
        CheckedCopy(userTo, previous.data, written, true, nullptr);
        return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_SUCCESS;
}

// Locks in place: the kernel address is the program's own address (memory the program
// frees while locked is its own fault; the host does not pin pages for us).
NTSTATUS LockPages(void* context, const void* address, SIZE_T bytes, bool write, void** systemAddress) {
    const NTSTATUS status = Probe(context, address, bytes, write);
    *systemAddress = NT_SUCCESS(status) ? const_cast<void*>(address) : nullptr;
    return status;
}

constexpr KxProcessOperations kProgramOperations{
    .kind = "program",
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

NTSTATUS KxCreateProgramProcess(const char* name, PEPROCESS* process) {
    return kalix::nt::HostRegionsCreateProcess(&kProgramOperations, name, process);
}
