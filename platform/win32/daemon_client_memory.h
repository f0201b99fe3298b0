// The program's side of the daemon's memory requests (daemon_wire.h): while a thread
// of the program is in a call, the kernel in kalix16d reads and writes the caller's
// buffers through it, and maps its shared memory into the program.
//
// Every access is checked by the host kernel against this process's own page
// protection (process_vm_readv/process_vm_writev on ourselves, which report a fault
// instead of raising it): an unmapped, PROT_NONE or (for writes) read-only page gives
// STATUS_ACCESS_VIOLATION, never a crash. Copies are whole or nothing; a write refused
// halfway is undone. Views are the memory files the daemon sends, mapped MAP_SHARED;
// only views made here are ever unmapped here.
//
// kalix16d reads and writes the caller's buffers itself where the host lets it
// (process_vm_readv/process_vm_writev, host/daemon/direct_memory.h): GrantDaemonAccess
// allows it where Yama restricts such access to a process's declared tracer. The memory
// requests here remain for what that cannot do (maps, write probes) and for hosts that
// refuse it.
//
// Any thread; views are kept under a lock of their own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/nt/ntstatus.h"
#include "platform/wire/daemon_socket.h"

namespace kalix::win32 {

class DaemonClientMemory {
public:
    DaemonClientMemory() = default;
    // Unmaps the views that are left.
    ~DaemonClientMemory();
    DaemonClientMemory(const DaemonClientMemory&) = delete;
    DaemonClientMemory& operator=(const DaemonClientMemory&) = delete;

    // Answers one memory request received on `socket` with its MemoryReply. False when
    // the request is malformed or the answer cannot be sent.
    bool Serve(int socket, const wire::DaemonReceived& request);
    // UnmapPages (the program's own unmap, inside its call): unmaps the view at `address`
    // if it is one of ours of that size (or the zero pages left where one was withdrawn).
    void Unmap(uint64_t address, uint64_t bytes);
    // ViewGone (the kernel withdrew the view: device stop, surprise removal): the view's
    // range becomes read-only zero pages at the same address in one step, so a reader
    // still holding the address sees zeros instead of falling into a hole. They are
    // freed by a later Unmap of that address or with this object.
    void Withdraw(uint64_t address, uint64_t bytes);

    // Lets the daemon at the other end of `socket` (its SO_PEERCRED pid) reach this
    // process's memory where Yama's ptrace scope would refuse it (PR_SET_PTRACER).
    // Nothing happens on hosts without Yama.
    static void GrantDaemonAccess(int socket);

    // Checks and copies (also used directly by tests).
    static NTSTATUS Probe(uint64_t address, uint64_t bytes, bool write);
    static NTSTATUS Read(uint64_t address, void* to, uint64_t bytes);
    static NTSTATUS Write(uint64_t address, const void* from, uint64_t bytes);

private:
    NTSTATUS Map(int fd, uint64_t fileOffset, uint64_t bytes, bool readOnly, uint64_t* address);

    std::mutex lock_;
    std::map<uint64_t, uint64_t> views_;     // address -> bytes
    std::map<uint64_t, uint64_t> withdrawn_; // zero pages where a view was, address -> bytes
};

} // namespace kalix::win32
