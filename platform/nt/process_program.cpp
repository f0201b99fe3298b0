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
#include "platform/nt/user_memory.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

using kalix::nt::HostRegionSpace;

HostRegionSpace& SpaceOf(void* context) {
    return *static_cast<HostRegionSpace*>(context);
}

pid_t OwnPid() {
    static const pid_t pid = getpid(); // a system call each time otherwise
    return pid;
}

// Moves bytes between this process's memory and itself; false on the first fault.
// `done` receives how many bytes moved before it.
bool HostCopy(void* to, const void* from, SIZE_T bytes, bool toIsUser, SIZE_T* done) {
    SIZE_T moved = 0;
    while (moved < bytes) {
        iovec local{};
        iovec remote{};
        if (toIsUser) {
            local = {const_cast<char*>(static_cast<const char*>(from)) + moved, bytes - moved};
            remote = {static_cast<char*>(to) + moved, bytes - moved};
        } else {
            local = {static_cast<char*>(to) + moved, bytes - moved};
            remote = {const_cast<char*>(static_cast<const char*>(from)) + moved, bytes - moved};
        }
        const ssize_t result = toIsUser ? process_vm_writev(OwnPid(), &local, 1, &remote, 1, 0)
                                        : process_vm_readv(OwnPid(), &local, 1, &remote, 1, 0);
        if (result <= 0) {
            if (result < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        moved += static_cast<SIZE_T>(result);
    }
    if (done != nullptr) {
        *done = moved;
    }
    return moved == bytes;
}

// Whether the host kernel can populate pages for an access (Linux 5.14 and later);
// older kernels are probed a byte per page instead.
bool CanPopulate() {
    static const bool supported = [] {
        static char page[kalix::nt::kPageSize] __attribute__((aligned(4096)));
        return madvise(page, sizeof page, MADV_POPULATE_WRITE) == 0;
    }();
    return supported;
}

bool ProbeByBytes(ULONG_PTR first, ULONG_PTR end, bool write) {
    for (ULONG_PTR page = first; page < end; page += kalix::nt::kPageSize) {
        char byte = 0;
        auto* at = reinterpret_cast<char*>(page);
        if (!HostCopy(&byte, at, 1, false, nullptr)) {
            return false;
        }
        // Without populate, writing the byte back is the only way left to ask for write
        // access; a program thread writing that very byte meanwhile could lose its write.
        if (write && !HostCopy(at, &byte, 1, true, nullptr)) {
            return false;
        }
    }
    return true;
}

bool HostAllows(const void* address, SIZE_T bytes, bool write) {
    const ULONG_PTR mask = kalix::nt::kPageSize - 1;
    const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(address) & ~mask;
    const ULONG_PTR last = (reinterpret_cast<ULONG_PTR>(address) + bytes - 1) & ~mask;
    const ULONG_PTR end = last + kalix::nt::kPageSize;
    if (!CanPopulate()) {
        return ProbeByBytes(first, end, write);
    }
    int result;
    do {
        result = madvise(reinterpret_cast<void*>(first), end - first,
                         write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
    } while (result != 0 && (errno == EINTR || errno == EAGAIN));
    return result == 0;
}

NTSTATUS Probe(void* context, const void* address, SIZE_T bytes, bool write) {
    HostRegionSpace& space = SpaceOf(context);
    std::shared_lock lock(space.lock);
    if (space.exited) {
        return STATUS_ACCESS_VIOLATION;
    }
    return HostAllows(address, bytes, write) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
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
    if (!HostCopy(scratch.data, userFrom, bytes, false, nullptr)) {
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
    if (!HostCopy(previous.data, userTo, bytes, false, nullptr)) {
        return STATUS_ACCESS_VIOLATION;
    }
    SIZE_T written = 0;
    if (!HostCopy(userTo, kernelFrom, bytes, true, &written)) {
        HostCopy(userTo, previous.data, written, true, nullptr);
        return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MapPages(void* context, const KxSharedPages& pages, bool readOnly, void** userBase) {
    return kalix::nt::HostRegionsMapPages(SpaceOf(context), pages, readOnly, userBase);
}

void UnmapPages(void* context, void* userBase, SIZE_T pageBytes) {
    kalix::nt::HostRegionsUnmapPages(SpaceOf(context), userBase, pageBytes);
}

NTSTATUS Allocate(void* context, SIZE_T bytes, ULONG protection, void** address) {
    return kalix::nt::HostRegionsAllocate(SpaceOf(context), bytes, protection, address);
}

NTSTATUS Protect(void* context, void* address, ULONG protection) {
    return kalix::nt::HostRegionsProtect(SpaceOf(context), address, protection);
}

NTSTATUS Release(void* context, void* address) {
    return kalix::nt::HostRegionsRelease(SpaceOf(context), address);
}

void ExitAddressSpace(void* context) {
    kalix::nt::HostRegionsExit(SpaceOf(context));
}

void DeleteContext(void* context) {
    delete static_cast<HostRegionSpace*>(context);
}

constexpr KxProcessOperations kProgramOperations{
    .kind = "program",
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

NTSTATUS KxCreateProgramProcess(const char* name, PEPROCESS* process) {
    auto* space = new (std::nothrow) kalix::nt::HostRegionSpace;
    if (space == nullptr) {
        *process = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = KxCreateProcess(&kProgramOperations, space, name, process);
    if (!NT_SUCCESS(status)) {
        delete space;
    }
    return status;
}
