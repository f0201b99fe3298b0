// One connected program: its kernel process (a remote process), its main connection
// and the connections of its threads, the eventfds of its events and its
// interface-change subscriptions (platform/wire/daemon_wire.h tells the protocol).
//
// Life: made at the program's Main hello; RunMain (on the main connection's own daemon
// thread) sends what was posted for the program and reads its one-way messages until
// the connection ends, then ends the session: no more thread connections are taken,
// the running ones are shut down and waited for, subscriptions end, and the process is
// terminated (KxTerminateProcess: the drivers' exit routines release what the program
// registered; handles and views go), after which the event mirrors are taken down.
//
// Thread connections: ServeThread runs on the connection's own daemon thread, one
// request at a time, attached to the process for requests that reach drivers.
//
// Events: each event the program creates gets an eventfd (made non-blocking) that a
// signal hook writes on every KeSetEvent while the event is signalled; ResetEvent clears
// the kernel event and drains the eventfd under one spin lock with the hook, so the two
// never disagree about a reset (see platform/win32/daemon_client_events.h for what the
// program sees).
//
// All at PASSIVE_LEVEL on daemon threads; the session's tables have their own lock.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/daemon/remote_process.h"
#include "platform/nt/spinlock.h"
#include "platform/wire/daemon_socket.h"

namespace kalix::host::daemon {

class SessionOutbox;
struct EventMirror;
struct SubscriptionContext;

class ClientSession {
public:
    // Makes the session of program `pid`, whose main connection is `mainSocket` (owned
    // by the caller, closed after RunMain), with its kernel process (named after the
    // program); nullptr with *status when the process cannot be made.
    static std::shared_ptr<ClientSession> Create(pid_t pid, uint64_t id, int mainSocket, NTSTATUS* status);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    pid_t Pid() const { return pid_; }
    uint64_t Id() const { return id_; }

    // Runs the main connection until it ends, then ends the session (see above).
    void RunMain();
    // The most thread connections one program may have open: a program that opens them
    // without end fails alone, before it takes its user's whole share.
    static constexpr size_t kMaxThreadConnections = 256;

    // Takes a thread connection: STATUS_PROCESS_IS_TERMINATING once the session is
    // ending, STATUS_INSUFFICIENT_RESOURCES past kMaxThreadConnections.
    NTSTATUS AddThread(int socket);
    // Serves the thread connection taken by AddThread until it ends, then lets it go
    // (the caller closes the socket afterwards).
    void ServeThread(int socket);
    // Shuts the main connection down (daemon stop): RunMain then ends the session. Any
    // thread.
    void Disconnect();

private:
    ClientSession(pid_t pid, uint64_t id, int mainSocket);

    bool Serve(int socket, const wire::DaemonReceived& request);
    NTSTATUS OpenDevice(const wire::DaemonReceived& request, uint64_t* handle);
    NTSTATUS DeviceControl(const wire::DaemonReceived& request, uint64_t* information);
    // Overlapped requests: their buffers bounce through the daemon (overlapped_bounce.h).
    NTSTATUS DeviceControlOverlapped(const wire::DaemonReceived& request, uint64_t* information,
                                     std::vector<uint8_t>* output);
    NTSTATUS CancelIo(const wire::DaemonReceived& request, uint64_t* count);
    NTSTATUS Close(HANDLE handle);
    NTSTATUS CreateEvent(const wire::DaemonReceived& request, uint64_t* handle, wire::UniqueFd* descriptor);
    NTSTATUS ResetEvent(HANDLE handle);
    NTSTATUS Enumerate(const wire::DaemonReceived& request, uint64_t* count, std::vector<uint8_t>* links);
    NTSTATUS Subscribe(const wire::DaemonReceived& request);
    void Unsubscribe(uint64_t subscription);
    void End();

    const pid_t pid_;
    const uint64_t id_;
    std::shared_ptr<SessionOutbox> outbox_;
    PEPROCESS process_ = nullptr;
    RemoteSpace* space_ = nullptr;

    std::mutex lock_; // guards what follows
    std::condition_variable threadsGone_;
    bool ending_ = false;
    int mainSocket_ = -1;
    std::set<int> threadSockets_;
    std::map<HANDLE, EventMirror*> events_;
    std::map<uint64_t, SubscriptionContext*> subscriptions_;
};

} // namespace kalix::host::daemon
