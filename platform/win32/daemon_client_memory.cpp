#include "platform/win32/daemon_client_memory.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kalix::win32 {

namespace {

constexpr uint64_t kPageSize = 4096;

bool ValidRange(uint64_t address, uint64_t bytes) {
    return bytes > 0 && address != 0 && address + bytes > address && bytes <= kMaxDaemonMemoryBytes;
}

// Moves bytes between our memory and ourselves through the host kernel; false on the
// first fault, with *done the bytes moved before it.
bool HostCopy(void* to, const void* from, uint64_t bytes, bool toIsChecked, uint64_t* done) {
    uint64_t moved = 0;
    while (moved < bytes) {
        iovec local{};
        iovec remote{};
        if (toIsChecked) {
            local = {const_cast<char*>(static_cast<const char*>(from)) + moved, bytes - moved};
            remote = {static_cast<char*>(to) + moved, bytes - moved};
        } else {
            local = {static_cast<char*>(to) + moved, bytes - moved};
            remote = {const_cast<char*>(static_cast<const char*>(from)) + moved, bytes - moved};
        }
        const ssize_t result = toIsChecked ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                                           : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (result <= 0) {
            if (result < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        moved += static_cast<uint64_t>(result);
    }
    if (done != nullptr) {
        *done = moved;
    }
    return moved == bytes;
}

bool ProbeByBytes(uint64_t first, uint64_t end, bool write) {
    for (uint64_t page = first; page < end; page += kPageSize) {
        char byte = 0;
        auto* at = reinterpret_cast<char*>(page);
        if (!HostCopy(&byte, at, 1, false, nullptr)) {
            return false;
        }
        if (write && !HostCopy(at, &byte, 1, true, nullptr)) {
            return false;
        }
    }
    return true;
}

} // namespace

DaemonClientMemory::~DaemonClientMemory() {
    for (const auto& [address, bytes] : views_) {
        munmap(reinterpret_cast<void*>(address), bytes);
    }
}

NTSTATUS DaemonClientMemory::Probe(uint64_t address, uint64_t bytes, bool write) {
    if (!ValidRange(address, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    const uint64_t first = address & ~(kPageSize - 1);
    const uint64_t end = ((address + bytes - 1) & ~(kPageSize - 1)) + kPageSize;
    int result;
    do {
        result = madvise(reinterpret_cast<void*>(first), end - first,
                         write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
    } while (result != 0 && (errno == EINTR || errno == EAGAIN));
    if (result == 0) {
        return STATUS_SUCCESS;
    }
    // Kernels before 5.14 do not populate on request: touch a byte per page instead.
    if (errno == EINVAL) {
        return ProbeByBytes(first, end, write) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
    }
    return STATUS_ACCESS_VIOLATION;
}

NTSTATUS DaemonClientMemory::Read(uint64_t address, void* to, uint64_t bytes) {
    if (!ValidRange(address, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    return HostCopy(to, reinterpret_cast<const void*>(address), bytes, false, nullptr)
               ? STATUS_SUCCESS
               : STATUS_ACCESS_VIOLATION;
}

NTSTATUS DaemonClientMemory::Write(uint64_t address, const void* from, uint64_t bytes) {
    if (!ValidRange(address, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::unique_ptr<char[]> previous(new (std::nothrow) char[bytes]);
    if (previous == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* to = reinterpret_cast<void*>(address);
    if (!HostCopy(previous.get(), to, bytes, false, nullptr)) {
        return STATUS_ACCESS_VIOLATION;
    }
    uint64_t written = 0;
    if (!HostCopy(to, from, bytes, true, &written)) {
        HostCopy(to, previous.get(), written, true, nullptr);
        return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DaemonClientMemory::Map(int fd, uint64_t fileOffset, uint64_t bytes, bool readOnly,
                                 uint64_t* address) {
    if (fd < 0 || bytes == 0 || bytes % kPageSize != 0 || fileOffset % kPageSize != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    void* view = mmap(nullptr, bytes, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                      static_cast<off_t>(fileOffset));
    if (view == MAP_FAILED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *address = reinterpret_cast<uint64_t>(view);
    std::lock_guard lock(lock_);
    views_[*address] = bytes;
    return STATUS_SUCCESS;
}

void DaemonClientMemory::Unmap(uint64_t address, uint64_t bytes) {
    std::lock_guard lock(lock_);
    auto it = views_.find(address);
    if (it != views_.end() && it->second == bytes) {
        munmap(reinterpret_cast<void*>(address), bytes);
        views_.erase(it);
    }
}

bool DaemonClientMemory::Serve(int socket, const DaemonReceived& request) {
    DaemonMemoryRequest memory{};
    if (!request.Fixed(&memory)) {
        return false;
    }
    DaemonMemoryReply reply{};
    switch (request.type) {
    case DaemonMessage::MemoryProbe:
        reply.status = Probe(memory.address, memory.bytes, memory.write != 0);
        break;
    case DaemonMessage::MemoryRead: {
        if (!ValidRange(memory.address, memory.bytes)) {
            reply.status = STATUS_ACCESS_VIOLATION;
            break;
        }
        std::vector<uint8_t> data(memory.bytes);
        reply.status = Read(memory.address, data.data(), memory.bytes);
        if (NT_SUCCESS(reply.status)) {
            return SendDaemonMessage(socket, DaemonMessage::MemoryReply, reply, data.data(), data.size());
        }
        break;
    }
    case DaemonMessage::MemoryWrite: {
        size_t bytes = 0;
        const uint8_t* data = request.Tail<DaemonMemoryRequest>(&bytes);
        if (bytes != memory.bytes) {
            return false;
        }
        reply.status = Write(memory.address, data, memory.bytes);
        break;
    }
    case DaemonMessage::MapPages:
        reply.status = Map(request.descriptor.Get(), memory.fileOffset, memory.bytes, memory.readOnly != 0,
                           &reply.address);
        break;
    case DaemonMessage::UnmapPages:
        Unmap(memory.address, memory.bytes);
        reply.status = STATUS_SUCCESS;
        break;
    default:
        return false;
    }
    return SendDaemonMessage(socket, DaemonMessage::MemoryReply, reply);
}

} // namespace kalix::win32
