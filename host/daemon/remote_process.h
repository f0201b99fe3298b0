// Remote processes: the kernel process of a program connected to kalix16d, a kind of
// process (platform/nt/process.h) whose user address space is the program's own
// memory, reached over its connections (platform/wire/daemon_wire.h).
//
// - Reads, writes and read probes inside a call reach the program's memory directly
//   (direct_memory.h: process_vm_readv/process_vm_writev on its pid, held by a pidfd
//   from its connection), without a round trip per access. Where the host refuses
//   that, and for write probes and maps, they are memory requests sent to the program
//   over the connection on which the calling daemon thread serves one of its calls
//   (RemoteCallScope); the program's thread that made the call answers them from its
//   own memory, with one deadline for each whole answer. A memory file to map travels as a descriptor; the
//   program maps it MAP_SHARED and answers the address. Outside such a call (a system thread attached to the
//   process) there is no way to the program's memory: probes, reads and writes fail with
//   STATUS_ACCESS_VIOLATION and maps with STATUS_INSUFFICIENT_RESOURCES.
// - unmapPages inside a call is a memory request too (answered before the call ends,
//   so the address is free when the program goes on); outside any call (process exit,
//   a device stopping on a system thread) it is posted as ViewGone to the program's
//   main connection through its outbox, and dropped when the program is gone.
// - A transfer of more than kMaxDaemonMemoryBytes fails with
//   STATUS_INSUFFICIENT_RESOURCES; there are no user allocations (allocate is null).
// - A connection that breaks during a memory request fails that request and every
//   later one of the call (the program is gone, or did not answer in the protocol).
//
// Called at PASSIVE_LEVEL as any kind's operations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/process.h"
#include "platform/wire/daemon_wire.h"

namespace kalix::host::daemon {

// Messages for a program's main connection, sent by the session that owns it. Post
// never blocks for long (it queues); after the program is gone posts are dropped.
class RemoteOutbox {
public:
    virtual ~RemoteOutbox() = default;
    virtual void Post(wire::DaemonMessage type, std::vector<uint8_t> payload) = 0;
};

struct RemoteSpace; // the process's context

// Creates the process of the program `pid` at the other end of `socket` (its main
// connection); *space receives its context for RemoteCallScope (valid as long as the
// process object). STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CreateRemoteProcess(const std::string& name, std::shared_ptr<RemoteOutbox> outbox, int socket,
                             pid_t pid, PEPROCESS* process, RemoteSpace** space);

// Marks the calling daemon thread as serving a call of the program on `socket` for its
// life: memory requests of `space` made on this thread go over that socket.
class RemoteCallScope {
public:
    RemoteCallScope(RemoteSpace* space, int socket);
    ~RemoteCallScope();
    RemoteCallScope(const RemoteCallScope&) = delete;
    RemoteCallScope& operator=(const RemoteCallScope&) = delete;

    // A memory request broke the connection during the call.
    bool Broken() const;
};

// What the program sent with a device-control call (DaemonDeviceControl::flags): reads
// and read probes inside the attached input are answered from its bytes, write probes
// inside a writable output as writable, without asking the program. Any write, map or
// unmap of the call drops both (memory may have changed). For the calling thread's
// current RemoteCallScope; the bytes must outlive it.
struct RemoteCallPrefetch {
    uint64_t input = 0;
    const uint8_t* inputBytes = nullptr;
    uint64_t inputLength = 0;
    uint64_t output = 0;
    uint64_t outputLength = 0; // 0 unless the output was writable
};
void SetRemoteCallPrefetch(const RemoteCallPrefetch& prefetch);

} // namespace kalix::host::daemon
