// Sending and receiving the daemon's messages (daemon_wire.h) on a Unix stream socket,
// for both ends: the program's transport and kalix16d.
//
// A connection is used by one thread at a time for receiving and one for sending (the
// callers arrange it); the calls retry on EINTR, never raise SIGPIPE, and report a
// broken or malformed stream as false, after which the connection is of no further use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wire/daemon_wire.h"

namespace kalix::wire {

// An owned descriptor, closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A received message: its type, its payload and the descriptor it carried (if any).
struct DaemonReceived {
    DaemonMessage type{};
    std::vector<uint8_t> payload;
    UniqueFd descriptor;

    // The payload's fixed part as T, or false when the payload is shorter than T.
    template <typename T> bool Fixed(T* value) const;
    // The bytes after the fixed part T.
    template <typename T> const uint8_t* Tail(size_t* bytes) const {
        *bytes = payload.size() - sizeof(T);
        return payload.data() + sizeof(T);
    }
};

// Sends one message: the header, `fixed`, then `extra`, with `descriptor` attached when
// it is not -1. False when the connection broke or the payload is over its kind's
// DaemonPayloadLimit.
bool SendDaemonMessage(int socket, DaemonMessage type, const void* fixed, size_t fixedBytes,
                       const void* extra = nullptr, size_t extraBytes = 0, int descriptor = -1);
template <typename T>
bool SendDaemonMessage(int socket, DaemonMessage type, const T& fixed, const void* extra = nullptr,
                       size_t extraBytes = 0, int descriptor = -1) {
    return SendDaemonMessage(socket, type, &fixed, sizeof fixed, extra, extraBytes, descriptor);
}

// How long a message may take to arrive once its first byte has: a peer that starts a
// message and stalls (or trickles it) loses the connection instead of holding the
// receiver.
constexpr std::chrono::seconds kDaemonFrameLimit{10};

// Receives the next message, waiting for it as long as it takes, then the whole of it
// within kDaemonFrameLimit. False at the end of the stream, on a failure, past the
// limit, or for a malformed header (wrong magic, payload over its kind's
// DaemonPayloadLimit); descriptors that came unannounced are closed. The payload's
// memory grows with the bytes that arrive, not with what the header announces.
bool ReceiveDaemonMessage(int socket, DaemonReceived* message);
// As above, but the whole message, its first byte included, must have arrived by
// `deadline` (a peer that sends it a byte at a time cannot stretch the wait); false
// when it has not.
bool ReceiveDaemonMessage(int socket, DaemonReceived* message,
                          std::chrono::steady_clock::time_point deadline);

// As the two above, for a connection that takes turns: the peer sends one message and
// then waits for the answer (a thread connection, both ends). The header and the start of
// the payload come in one receive; bytes past the message mean the peer spoke out of
// turn, and the result is false.
bool ReceiveDaemonTurn(int socket, DaemonReceived* message);
bool ReceiveDaemonTurn(int socket, DaemonReceived* message, std::chrono::steady_clock::time_point deadline);

// Connects to the socket at `path` (a path too long for a socket address is reached
// through its folder). -1 with *error (errno) on failure. The descriptor is close-on-exec.
// Nothing is sent to a daemon this user cannot trust: the socket's folder must pass
// KxCheckStateFolder, the socket file must belong to this user, and so must the process
// at the other end; otherwise -1 with *error EPERM and the reason in *refusal (when
// given).
int ConnectDaemonSocket(const std::string& path, int* error, std::string* refusal = nullptr);

// The process and user at the other end of a connected socket; false when unknown.
bool DaemonPeer(int socket, pid_t* pid, uid_t* uid);

template <typename T> bool DaemonReceived::Fixed(T* value) const {
    if (payload.size() < sizeof(T)) {
        return false;
    }
    __builtin_memcpy(value, payload.data(), sizeof(T));
    return true;
}

} // namespace kalix::wire
