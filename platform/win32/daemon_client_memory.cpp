/*
 * Serves the daemon's memory requests for one connection of the program: probes, reads and writes
 * of the program's own addresses, and the shared views it maps. Every copy goes through
 * self_memory's checked copy, so a bad address gives STATUS_ACCESS_VIOLATION instead of a crash.
 * Serve decodes a request, calls the matching member and sends back one MemoryReply. Views made by
 * Map stay in views_ until Unmap frees them, or until Withdraw moves them to withdrawn_ as zero
 * pages. Either map is freed by Unmap or by the destructor, and the two maps share one lock.
 */
#include "platform/win32/daemon_client_memory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/nt/self_memory.h"

namespace kalix::win32 {

using namespace kalix::wire;

namespace {

constexpr uint64_t kPageSize = 4096;

// Rejects empty ranges, address 0, ranges that wrap and sizes over the daemon's limit. For
// example, address 0xFFFFFFFFFFFFF000 with 0x2000 bytes wraps, so the sum is below the address and
// the range fails.
bool ValidRange(uint64_t address, uint64_t bytes) {
    return bytes > 0 && address != 0 && address + bytes > address && bytes <= kMaxDaemonMemoryBytes;
}

using self_memory::CheckedCopy;

} // namespace

// Runs without taking lock_, since nothing else can use the object once it is being destroyed;
// views and withdrawn zero pages are both unmapped.
DaemonClientMemory::~DaemonClientMemory() {
    for (const auto* ranges : {&views_, &withdrawn_}) {
        for (const auto& [address, bytes] : *ranges) {
            munmap(reinterpret_cast<void*>(address), bytes);
        }
    }
}

// Takes the peer's pid from the socket's credentials and ignores prctl's result, so a failure
// leaves access as the host grants it; a pid of 0 or less is skipped.
void DaemonClientMemory::GrantDaemonAccess(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.pid > 0) {
        // EINVAL without Yama: the daemon's access is then decided by user alone.
        (void)prctl(PR_SET_PTRACER, static_cast<unsigned long>(credentials.pid), 0, 0, 0);
    }
}

NTSTATUS DaemonClientMemory::Probe(uint64_t address, uint64_t bytes, bool write) {
    if (!ValidRange(address, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    return self_memory::Accessible(reinterpret_cast<const void*>(address), bytes, write)
               ? STATUS_SUCCESS
               : STATUS_ACCESS_VIOLATION;
}

// The destination `to` is local memory given by the caller; only the source address is checked as
// the program's memory.
NTSTATUS DaemonClientMemory::Read(uint64_t address, void* to, uint64_t bytes) {
    if (!ValidRange(address, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    return CheckedCopy(to, reinterpret_cast<const void*>(address), bytes, false, nullptr)
               ? STATUS_SUCCESS
               : STATUS_ACCESS_VIOLATION;
}

// Saves the destination's current bytes first, so a write that faults partway can be rolled back;
// a destination that cannot be read fails before anything is written.
NTSTATUS DaemonClientMemory::Write(uint64_t address, const void* from, uint64_t bytes) {
    if (!ValidRange(address, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::unique_ptr<char[]> previous(new (std::nothrow) char[bytes]);
    if (previous == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* to = reinterpret_cast<void*>(address);
    if (!CheckedCopy(previous.get(), to, bytes, false, nullptr)) {
        return STATUS_ACCESS_VIOLATION;
    }
    size_t written = 0;
    // On a fault, `written` is how far the copy got, and only those first bytes are restored from
    // the saved copy.
    if (!CheckedCopy(to, from, bytes, true, &written)) {
        CheckedCopy(to, previous.get(), written, true, nullptr);
        return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DaemonClientMemory::Map(int fd, uint64_t fileOffset, uint64_t bytes, bool readOnly,
                                 uint64_t* address) {
    // Size and file offset must be whole 4096-byte pages; for example, 6000 bytes or an offset of
    // 100 gives STATUS_INVALID_PARAMETER before mmap is tried.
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
    // Recorded only after mmap succeeds, so Unmap and Withdraw act only on views this object made.
    views_[*address] = bytes;
    return STATUS_SUCCESS;
}

// Both address and size must match a recorded range; any other pair is ignored, which leaves the
// program's own mappings untouched.
void DaemonClientMemory::Unmap(uint64_t address, uint64_t bytes) {
    std::lock_guard lock(lock_);
    for (auto* ranges : {&views_, &withdrawn_}) {
        auto it = ranges->find(address);
        if (it != ranges->end() && it->second == bytes) {
            munmap(reinterpret_cast<void*>(address), bytes);
            ranges->erase(it);
            return;
        }
    }
}

// Only a live view of exactly that size is withdrawn; a second Withdraw of the same range finds
// nothing in views_ and does nothing.
void DaemonClientMemory::Withdraw(uint64_t address, uint64_t bytes) {
    std::lock_guard lock(lock_);
    auto it = views_.find(address);
    if (it == views_.end() || it->second != bytes) {
        return;
    }
    views_.erase(it);
    // MAP_FIXED replaces the view's pages without a moment in between.
    void* zero = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zero == MAP_FAILED) {
        // If the zero pages cannot be mapped, the view is unmapped outright and is recorded
        // nowhere.
        munmap(reinterpret_cast<void*>(address), bytes);
        return;
    }
    withdrawn_[address] = bytes;
}

// Returning false means the request was malformed or could not be answered; the caller then treats
// the connection as broken.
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
        // The range is checked before the buffer is allocated, so a huge byte count from the
        // daemon never sizes the vector.
        if (!ValidRange(memory.address, memory.bytes)) {
            reply.status = STATUS_ACCESS_VIOLATION;
            break;
        }
        std::vector<uint8_t> data(memory.bytes);
        reply.status = Read(memory.address, data.data(), memory.bytes);
        if (NT_SUCCESS(reply.status)) {
            // A successful read sends the bytes as the reply's tail; a failed one falls through to
            // a reply with its status alone.
            return SendDaemonMessage(socket, DaemonMessage::MemoryReply, reply, data.data(), data.size());
        }
        break;
    }
    case DaemonMessage::MemoryWrite: {
        size_t bytes = 0;
        const uint8_t* data = request.Tail<DaemonMemoryRequest>(&bytes);
        // The attached bytes must match the stated count exactly; a mismatch is malformed and
        // drops the connection instead of answering.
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
        // Reports success even when no recorded view matched.
        reply.status = STATUS_SUCCESS;
        break;
    default:
        return false;
    }
    return SendDaemonMessage(socket, DaemonMessage::MemoryReply, reply);
}

} // namespace kalix::win32
