// Checked access of this host process to its own memory: copies and probes that the host
// kernel answers with a refusal, never a fault, for a page without the access. For the
// places where user memory is this process's own memory (program processes; a daemon
// client answering the kernel's requests for its memory). Header-only, so that user-mode
// code uses it without the kernel substitute. Any thread.
#pragma once

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kalix::self_memory {

inline constexpr uintptr_t kPageBytes = 4096;

// Moves `bytes` from `from` to `to`, the side named by `toIsChecked` being the one whose
// access is checked; false at the first refused byte, with *done (when given) the bytes
// moved before it.
inline bool CheckedCopy(void* to, const void* from, size_t bytes, bool toIsChecked, size_t* done) {
    static const pid_t self = getpid();
    size_t moved = 0;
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
        const ssize_t result = toIsChecked ? process_vm_writev(self, &local, 1, &remote, 1, 0)
                                           : process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (result <= 0) {
            if (result < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        moved += static_cast<size_t>(result);
    }
    if (done != nullptr) {
        *done = moved;
    }
    return moved == bytes;
}

// Whether every page of [address, address + bytes) allows the access (bytes > 0, no
// wrap). Asks the host kernel to populate the pages for it (Linux 5.14 on); older kernels
// get a byte per page read (and written back, for writes: a thread writing that very byte
// meanwhile could lose its write).
inline bool Accessible(const void* address, size_t bytes, bool write) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(address) & ~(kPageBytes - 1);
    const uintptr_t end =
        ((reinterpret_cast<uintptr_t>(address) + bytes - 1) & ~(kPageBytes - 1)) + kPageBytes;
    int result;
    do {
        result = madvise(reinterpret_cast<void*>(first), end - first,
                         write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
    } while (result != 0 && (errno == EINTR || errno == EAGAIN));
    if (result == 0) {
        return true;
    }
    if (errno != EINVAL) {
        return false;
    }
    for (uintptr_t page = first; page < end; page += kPageBytes) {
        char byte = 0;
        auto* at = reinterpret_cast<char*>(page);
        if (!CheckedCopy(&byte, at, 1, false, nullptr) ||
            (write && !CheckedCopy(at, &byte, 1, true, nullptr))) {
            return false;
        }
    }
    return true;
}

} // namespace kalix::self_memory
