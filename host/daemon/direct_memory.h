// kalix16d's direct reach into a connected program's memory: process_vm_readv and
// process_vm_writev on the program's pid, so that a request that reads or writes the
// caller's buffers costs no round trip over the connection.
//
// Safety:
// - The program is named by a pidfd taken when it connected: from the connection itself
//   (SO_PEERPIDFD) where the host kernel has it, otherwise opened on the pid of
//   SO_PEERCRED and accepted only while that pid's process is still at the other end of
//   the connection (its start time read before and after). A read checks after the copy
//   that the process has not ended (alive then means it had the pid throughout), and is
//   thrown away otherwise; a write checks just before the copy (the pid stays the
//   program's until it ended and was reaped). So nothing is taken from, or given to, a
//   different process that got the pid again.
// - An address that is not mapped, or not writable for a write, gives
//   STATUS_ACCESS_VIOLATION; a write refused part-way restores what it had written
//   (only a range across pages can be refused part-way).
// - Where the host refuses (EPERM: another user, Yama's ptrace scope without the grant
//   the program gives at connect with PR_SET_PTRACER; ENOSYS; no pidfd), Unavailable is
//   returned and the caller uses the memory requests over the connection instead.
//
// Any thread; the object is immutable after Open except for the switch-off on refusal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kalix::host::daemon {

class DirectMemory {
public:
    enum class Result { Done, Fault, Gone, Unavailable };

    DirectMemory() = default;
    ~DirectMemory();
    DirectMemory(const DirectMemory&) = delete;
    DirectMemory& operator=(const DirectMemory&) = delete;

    // Takes hold of the program at the other end of `socket` (whose SO_PEERCRED pid is
    // `pid`). Without success every access answers Unavailable.
    void Open(int socket, pid_t pid);

    Result Read(uint64_t address, void* to, size_t bytes);
    Result Write(uint64_t address, const void* from, size_t bytes);
    // Readable for `bytes` (one byte of each page is read).
    Result ProbeRead(uint64_t address, size_t bytes);

    bool Available() const { return pidfd_ >= 0 && !refused_.load(std::memory_order_relaxed); }

private:
    bool Alive() const;
    // process_vm_readv without the liveness check; *got the bytes copied.
    Result Copy(uint64_t address, void* to, size_t bytes, size_t* got);
    Result Refused(int error);

    pid_t pid_ = 0;
    int pidfd_ = -1;
    std::atomic<bool> refused_{false};
};

} // namespace kalix::host::daemon
