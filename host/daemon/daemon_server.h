// kalix16d's socket: accepts programs' connections (platform/wire/daemon_wire.h) and
// serves each on a thread of its own: a program's main connection (its session,
// client_session.h), the connections of its threads, and admin connections, whose one
// command runs under the server's admin lock (host/admin_commands.h) so that no two run
// at once. The verb "shutdown" is the server's own: it answers, then asks Run to return,
// as SIGTERM does.
//
// Connections are taken only from processes of the daemon's own user (SO_PEERCRED), and
// a thread connection only from the process that made the session it names. A user
// has at most kMaxConnectionsPerUser open at once (more are answered
// STATUS_INSUFFICIENT_RESOURCES and closed); a connection whose hello does not arrive
// within a few seconds is closed. Out of descriptors, accepting backs off and retries.
//
// Listen, Run and Stop are called by the daemon's controlling thread, in that order,
// while the machine runs; RequestStop from any thread.
#pragma once

#include <sys/types.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "host/daemon/client_session.h"
#include "host/machine.h"
#include "platform/wire/daemon_socket.h"

namespace kalix::host::daemon {

class DaemonServer {
public:
    // Far above what programs need (a main connection and one per calling thread each).
    static constexpr int kMaxConnectionsPerUser = 512;

    explicit DaemonServer(Machine& machine);
    // Stops if the owner did not.
    ~DaemonServer();
    DaemonServer(const DaemonServer&) = delete;
    DaemonServer& operator=(const DaemonServer&) = delete;

    // Creates the socket at `path` with mode 0600 (a file left there is replaced: the
    // caller holds the state folder's lock) and listens. False with *error naming the
    // path and the cause.
    bool Listen(const std::string& path, std::string* error);
    // Accepts connections until `stopFd` becomes readable or RequestStop is called.
    void Run(int stopFd);
    // Asks Run to return. Any thread.
    void RequestStop();
    // Stops accepting, removes the socket, disconnects every program (their sessions end
    // and their processes terminate) and waits for every connection's thread. Idempotent.
    void Stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done; // under lock_
    };

    void StartWorker(wire::UniqueFd socket);
    void Serve(int socket);
    void ServeMain(int socket, pid_t pid);
    void ServeThread(int socket, pid_t pid, uint64_t session);
    void ServeAdmin(int socket);
    void ReapWorkers();

    Machine& machine_;
    std::string path_;
    wire::UniqueFd listener_;
    wire::UniqueFd wake_;
    std::mutex adminLock_;

    std::mutex lock_; // guards what follows
    bool stopped_ = false;
    std::set<int> sockets_;
    std::map<uid_t, int> connectionsByUser_;
    bool refusing_ = false; // the last connection was refused: logged once
    std::map<uint64_t, std::shared_ptr<ClientSession>> sessions_;
    std::list<Worker> workers_;
    std::mt19937_64 sessionIds_;
};

} // namespace kalix::host::daemon
