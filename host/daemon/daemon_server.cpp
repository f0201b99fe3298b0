/*
 * Owns the daemon's Unix socket and the threads that serve its connections. Listen binds the
 * socket, and Run waits on three things: the stop descriptor, the wake eventfd and the listener.
 * Run hands each accepted connection to StartWorker, which caps connections per user and starts a
 * thread running Serve. Serve checks the peer and its hello, then goes to ServeMain, ServeThread
 * or ServeAdmin. The sets of sessions, sockets, per-user counts and workers are shared across
 * those threads under lock_. Stop disconnects sessions, shuts sockets down and joins every thread,
 * while ReapWorkers joins finished ones after each pass of Run.
 */
#include "host/daemon/daemon_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "host/admin_commands.h"
#include "platform/nt/kernel.h"

namespace kalix::host::daemon {

using wire::DaemonMessage;
using wire::DaemonReceived;
using wire::DaemonReply;
using wire::DaemonRole;

namespace {

// A connection's hello (and an admin connection's command) must arrive this soon after
// it is accepted: a connection that says nothing does not keep its thread.
constexpr auto kHelloLimit = std::chrono::seconds(5);
// Out of descriptors, accepting waits this long before trying again, doubling up to
// the longest: the pending connection stays readable, so retrying at once would spin.
constexpr int kFirstAcceptBackoffMs = 50;
constexpr int kLongestAcceptBackoffMs = 1000;

// Sends a Reply carrying `status` and, for a main connection, the new session id in `value`; false
// when the send fails.
bool SendStatus(int socket, NTSTATUS status, uint64_t value = 0) {
    DaemonReply reply{};
    reply.status = status;
    reply.value = value;
    return wire::SendDaemonMessage(socket, DaemonMessage::Reply, reply);
}

// The words of an admin command, or false for a malformed one.
bool AdminWords(const DaemonReceived& message, std::vector<std::string>* words) {
    // The tail holds, for each argument, a 4-byte host-order length and then that many bytes. For
    // example, two words "a" and "bc" take 4+1+4+2 = 11 bytes, and `left` must end at 0, so
    // trailing bytes make the command malformed.
    wire::DaemonAdminCommand command{};
    if (message.type != DaemonMessage::AdminCommand || !message.Fixed(&command) ||
        command.argumentCount == 0 || command.argumentCount > wire::kMaxAdminArguments) {
        return false;
    }
    size_t left = 0;
    const uint8_t* at = message.Tail<wire::DaemonAdminCommand>(&left);
    for (uint32_t i = 0; i < command.argumentCount; ++i) {
        uint32_t bytes = 0;
        if (left < sizeof bytes) {
            return false;
        }
        // The tail has no alignment promise, so the length is copied out rather than read in
        // place.
        std::memcpy(&bytes, at, sizeof bytes);
        at += sizeof bytes;
        left -= sizeof bytes;
        // Checked before advancing, so a length larger than what remains never reads past the
        // message.
        if (bytes > wire::kMaxAdminArgumentBytes || bytes > left) {
            return false;
        }
        words->emplace_back(reinterpret_cast<const char*>(at), bytes);
        at += bytes;
        left -= bytes;
    }
    return left == 0;
}

} // namespace

// A non-blocking eventfd lets RequestStop write from any thread without blocking. Session ids come
// from a generator seeded once per server.
DaemonServer::DaemonServer(Machine& machine)
    : machine_(machine), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), sessionIds_(std::random_device{}()) {}

DaemonServer::~DaemonServer() {
    Stop();
}

bool DaemonServer::Listen(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = "cannot listen on " + path + ": " + what + ": " + std::strerror(errno);
        return false;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = path;
    wire::UniqueFd folder;
    // A path longer than sun_path is reached through the folder's descriptor instead:
    // /proc/self/fd/N plus the last component names the same place. `folder` stays open until the
    // function returns, which covers the bind.
    if (name.size() >= sizeof address.sun_path) {
        const size_t slash = path.rfind('/');
        folder.Reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.Valid()) {
            return fail("cannot open its folder");
        }
        name = "/proc/self/fd/" + std::to_string(folder.Get()) + path.substr(slash);
        if (name.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return fail("the path is too long");
        }
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    // bind fails on an existing file, so a leftover socket is removed first; none being there is
    // fine.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail("cannot remove the old socket");
    }
    listener_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_.Valid()) {
        return fail("socket");
    }
    // Only the owner may connect: the socket is born 0600.
    const mode_t previous = umask(077);
    const int bound = bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(previous);
    if (bound != 0) {
        return fail("bind");
    }
    // Recorded once bound, so Stop removes the file even if chmod or listen then fails, since
    // listener_ stays valid.
    path_ = path;
    if (chmod(path.c_str(), 0600) != 0 || listen(listener_.Get(), 128) != 0) {
        return fail("listen");
    }
    return true;
}

void DaemonServer::Run(int stopFd) {
    int backoffMs = 0;
    for (;;) {
        // The listener must be last: passing a count of 2 during backoff drops it from the poll.
        pollfd polled[3] = {{stopFd, POLLIN, 0}, {wake_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        // While backing off the listener is left out: the wait is for a stop only.
        if (poll(polled, backoffMs > 0 ? 2 : 3, backoffMs > 0 ? backoffMs : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Any event on the stop descriptor or the eventfd, errors included, ends Run.
        if (polled[0].revents != 0 || polled[1].revents != 0) {
            return;
        }
        // When a backoff wait times out, accept is tried again even though the listener was not
        // polled. The listener is non-blocking, so an empty queue just fails with EAGAIN, which
        // resets the backoff.
        if (backoffMs > 0 || (polled[2].revents & POLLIN) != 0) {
            wire::UniqueFd connection(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.Valid()) {
                backoffMs = 0;
                StartWorker(std::move(connection));
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (backoffMs == 0) {
                    // Logged only on the first failure of a streak.
                    KxKernelLog(std::string("kalix16d: cannot accept a connection (") + std::strerror(errno) +
                                "); trying again shortly");
                }
                // The delay goes 50, 100, 200, 400, 800, then stays at 1000 ms, since clamp lifts
                // 0 to the first value and caps doubling at the longest.
                backoffMs = std::clamp(backoffMs * 2, kFirstAcceptBackoffMs, kLongestAcceptBackoffMs);
            } else {
                backoffMs = 0;
            }
        }
        // Joins threads that have finished, so workers_ does not grow with every connection ever
        // served.
        ReapWorkers();
    }
}

void DaemonServer::RequestStop() {
    // Adding to the eventfd's counter makes wake_ readable, which Run treats as a stop.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
}

void DaemonServer::Stop() {
    // Workers are taken out under lock_ but joined outside it: each worker takes lock_ as its last
    // step, so joining while holding it would deadlock.
    std::list<Worker> workers;
    {
        std::lock_guard lock(lock_);
        if (stopped_) {
            return;
        }
        // Later StartWorker calls refuse connections once this is set, and a ServeMain that
        // registers its session afterwards disconnects it itself.
        stopped_ = true;
        if (listener_.Valid()) {
            listener_.Reset();
            unlink(path_.c_str());
        }
        for (auto& [id, session] : sessions_) {
            session->Disconnect();
        }
        // These descriptors belong to their worker threads, which close them. shutdown only ends
        // their blocked reads and writes, and each thread removes its fd under lock_ before
        // closing it.
        for (int socket : sockets_) {
            shutdown(socket, SHUT_RDWR);
        }
        workers.swap(workers_);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
    }
}

void DaemonServer::StartWorker(wire::UniqueFd socket) {
    pid_t pid = 0;
    uid_t uid = 0;
    // A connection whose peer cannot be read is dropped; `socket` closes it.
    if (!wire::DaemonPeer(socket.Get(), &pid, &uid)) {
        return;
    }
    std::lock_guard lock(lock_);
    if (stopped_) {
        return;
    }
    // The map keeps references stable, so this entry is incremented later through the reference.
    int& connections = connectionsByUser_[uid];
    if (connections >= kMaxConnectionsPerUser) {
        if (!refusing_) {
            KxKernelLog("kalix16d: user " + std::to_string(uid) + " has " + std::to_string(connections) +
                        " connections open, the most one user may have; further ones are refused");
        }
        refusing_ = true;
        // The refused connection gets one status and is then closed with `socket`.
        SendStatus(socket.Get(), STATUS_INSUFFICIENT_RESOURCES); // a new socket's buffer takes it at once
        return;
    }
    refusing_ = false;
    // Shared by the thread and its Worker entry and set under lock_ as the thread's last act, so
    // ReapWorkers joins only threads that are about to return.
    auto done = std::make_shared<bool>(false);
    const int fd = socket.Get();
    std::thread thread;
    try {
        // StartWorker still holds lock_, so the thread's erase of `fd` cannot run before the
        // insert below.
        thread = std::thread([this, fd, uid, done] {
            Serve(fd);
            std::lock_guard finished(lock_);
            sockets_.erase(fd);
            if (--connectionsByUser_[uid] == 0) {
                connectionsByUser_.erase(uid);
            }
            close(fd);
            *done = true;
        });
    } catch (const std::system_error&) {
        KxKernelLog("kalix16d: no thread for a new connection; refused");
        return; // the connection closes with `socket`
    }
    ++connections;
    // Ownership passes to the thread only once it exists; if std::thread throws, `socket` still
    // closes the connection.
    socket.Release();
    sockets_.insert(fd);
    workers_.push_back(Worker{std::move(thread), done});
}

void DaemonServer::ReapWorkers() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(lock_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (*it->done) {
                // `it++` moves the iterator on before its node is spliced into `finished`.
                finished.splice(finished.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    for (Worker& worker : finished) {
        worker.thread.join();
    }
}

void DaemonServer::Serve(int socket) {
    pid_t pid = 0;
    uid_t uid = 0;
    DaemonReceived message;
    wire::DaemonHello hello{};
    // Only the daemon's own uid is served, and the hello must arrive within kHelloLimit.
    if (!wire::DaemonPeer(socket, &pid, &uid) || uid != getuid() ||
        !wire::ReceiveDaemonMessage(socket, &message, std::chrono::steady_clock::now() + kHelloLimit) ||
        message.type != DaemonMessage::Hello || !message.Fixed(&hello)) {
        return;
    }
    if (hello.version != wire::kDaemonProtocolVersion) {
        SendStatus(socket, STATUS_REVISION_MISMATCH);
        return;
    }
    switch (static_cast<DaemonRole>(hello.role)) {
    case DaemonRole::Main:
        ServeMain(socket, pid);
        break;
    case DaemonRole::Thread:
        ServeThread(socket, pid, hello.session);
        break;
    case DaemonRole::Admin:
        ServeAdmin(socket);
        break;
    default:
        SendStatus(socket, STATUS_INVALID_PARAMETER);
        break;
    }
}

void DaemonServer::ServeMain(int socket, pid_t pid) {
    uint64_t id = 0;
    {
        std::lock_guard lock(lock_);
        // Zero and ids already in use are drawn again.
        do {
            id = sessionIds_();
        } while (id == 0 || sessions_.count(id) != 0);
    }
    NTSTATUS status = STATUS_SUCCESS;
    std::shared_ptr<ClientSession> session = ClientSession::Create(pid, id, socket, &status);
    if (session == nullptr) {
        SendStatus(socket, status);
        return;
    }
    {
        std::lock_guard lock(lock_);
        // If Stop ran since the id was drawn, its disconnect loop missed this session, so it is
        // disconnected here. It is still inserted, so the erase below handles both cases alike.
        if (stopped_) {
            session->Disconnect();
        }
        sessions_[id] = session;
    }
    // The id sent here is what this program's thread connections name in their hellos.
    if (SendStatus(socket, STATUS_SUCCESS, id)) {
        session->RunMain();
    }
    {
        std::lock_guard lock(lock_);
        sessions_.erase(id);
    }
    session.reset(); // ends the session here if RunMain did not
}

void DaemonServer::ServeThread(int socket, pid_t pid, uint64_t id) {
    std::shared_ptr<ClientSession> session;
    {
        std::lock_guard lock(lock_);
        auto it = sessions_.find(id);
        // A thread connection must come from the same pid that made the session.
        if (it != sessions_.end() && it->second->Pid() == pid) {
            session = it->second;
        }
    }
    if (session == nullptr) {
        SendStatus(socket, STATUS_ACCESS_DENIED);
        return;
    }
    if (const NTSTATUS added = session->AddThread(socket); !NT_SUCCESS(added)) {
        SendStatus(socket, added);
        return;
    }
    SendStatus(socket, STATUS_SUCCESS); // when it fails, so does the first receive
    session->ServeThread(socket);
}

void DaemonServer::ServeAdmin(int socket) {
    DaemonReceived message;
    std::vector<std::string> words;
    if (!SendStatus(socket, STATUS_SUCCESS) ||
        !wire::ReceiveDaemonMessage(socket, &message, std::chrono::steady_clock::now() + kHelloLimit)) {
        return;
    }
    AdminReply reply;
    if (!AdminWords(message, &words)) {
        reply = {1, "kalix16d: malformed admin command"};
    } else if (words[0] == "shutdown") {
        reply = {0, "kalix16d: shutting down"};
    } else {
        std::lock_guard admin(adminLock_);
        reply = RunAdminCommand(machine_, words);
    }
    DaemonReply fixed{};
    fixed.status = reply.status;
    wire::SendDaemonMessage(socket, DaemonMessage::Reply, fixed, reply.text.data(), reply.text.size());
    // The stop is requested only after the reply is sent, so the client still gets its answer.
    if (!words.empty() && words[0] == "shutdown") {
        KxKernelLog("kalix16d: shutdown asked on the admin channel");
        RequestStop();
    }
}

} // namespace kalix::host::daemon
