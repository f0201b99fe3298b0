#include "platform/wire/daemon_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wire/state_folder.h"

namespace kalix::wire {

namespace {

// Sends the whole of `iov`; the descriptor rides on the first byte.
bool SendAll(int socket, iovec* iov, int count, int descriptor) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    bool attach = descriptor >= 0;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        if (attach) {
            std::memset(control, 0, sizeof control);
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        }
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        attach = false;
        auto left = static_cast<size_t>(sent);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Waits until `socket` is readable or `deadline` passed (false then).
bool ReadableBy(int socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd polled{socket, POLLIN, 0};
        const int ready = poll(&polled, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Keeps the first descriptor that came with a receive in *descriptor (when given and
// still empty) and closes every other one.
void TakeDescriptors(msghdr* message, UniqueFd* descriptor) {
    for (cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr; header = CMSG_NXTHDR(message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (descriptor != nullptr && !descriptor->Valid()) {
                descriptor->Reset(received);
            } else {
                close(received);
            }
        }
    }
}

// Receives at least one and at most `bytes` bytes, by `deadline` when there is one
// (otherwise it blocks, within the socket's own receive timeout); the count, or 0 at
// the end of the stream, on a failure or past the deadline.
size_t ReceiveSomeInto(int socket, iovec* iov, int count, UniqueFd* descriptor,
                       const std::chrono::steady_clock::time_point* deadline) {
    for (;;) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got =
            recvmsg(socket, &message, MSG_CMSG_CLOEXEC | (deadline != nullptr ? MSG_DONTWAIT : 0));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline != nullptr) {
            if (!ReadableBy(socket, *deadline)) {
                return 0;
            }
            continue;
        }
        if (got <= 0) {
            return 0;
        }
        TakeDescriptors(&message, descriptor);
        return static_cast<size_t>(got);
    }
}

size_t ReceiveSome(int socket, void* to, size_t bytes, UniqueFd* descriptor,
                   const std::chrono::steady_clock::time_point* deadline) {
    iovec iov{to, bytes};
    return ReceiveSomeInto(socket, &iov, 1, descriptor, deadline);
}

// Receives exactly `bytes`, all of them by `deadline` when there is one.
bool ReceiveAll(int socket, void* to, size_t bytes, UniqueFd* descriptor,
                const std::chrono::steady_clock::time_point* deadline) {
    auto* at = static_cast<char*>(to);
    while (bytes > 0) {
        const size_t got = ReceiveSome(socket, at, bytes, descriptor, deadline);
        if (got == 0) {
            return false;
        }
        at += got;
        bytes -= got;
    }
    return true;
}

} // namespace

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

bool SendDaemonMessage(int socket, DaemonMessage type, const void* fixed, size_t fixedBytes,
                       const void* extra, size_t extraBytes, int descriptor) {
    if (fixedBytes + extraBytes > DaemonPayloadLimit(type)) {
        return false;
    }
    DaemonHeader header{};
    header.magic = kDaemonMagic;
    header.type = static_cast<uint16_t>(type);
    header.flags = descriptor >= 0 ? kDaemonCarriesDescriptor : 0;
    header.bytes = static_cast<uint32_t>(fixedBytes + extraBytes);
    iovec iov[3] = {{&header, sizeof header},
                    {const_cast<void*>(fixed), fixedBytes},
                    {const_cast<void*>(extra), extraBytes}};
    return SendAll(socket, iov, extraBytes > 0 ? 3 : 2, descriptor);
}

namespace {

// The payload is taken in steps that grow with what has arrived, so the memory set
// aside stays within twice what the peer actually sent.
constexpr size_t kFirstPayloadStep = 64 * 1024;

// What a turn's first receive takes beyond the header: a control request with its block
// and the usual replies fit, so such a message costs one system call; longer ones take
// the rest in further receives.
constexpr size_t kTurnPayloadBytes = 1024;

bool ReceiveMessage(int socket, DaemonReceived* message,
                    const std::chrono::steady_clock::time_point* deadline, bool turn) {
    DaemonHeader header{};
    UniqueFd descriptor;
    size_t have = 0;
    // The first byte may keep the receiver waiting (an idle connection); from there on the
    // whole message must arrive within the frame limit.
    size_t first = 0;
    if (turn) {
        // Nothing follows the message until it is answered, so reading past its header
        // cannot take the start of the next one.
        message->payload.resize(kTurnPayloadBytes);
        iovec iov[2] = {{&header, sizeof header}, {message->payload.data(), kTurnPayloadBytes}};
        first = ReceiveSomeInto(socket, iov, 2, &descriptor, deadline);
        have = first > sizeof header ? first - sizeof header : 0;
        first -= have;
    } else {
        first = ReceiveSome(socket, &header, sizeof header, &descriptor, deadline);
    }
    if (first == 0) {
        return false;
    }
    auto frameDeadline = std::chrono::steady_clock::now() + kDaemonFrameLimit;
    if (deadline != nullptr && *deadline < frameDeadline) {
        frameDeadline = *deadline;
    }
    if (!ReceiveAll(socket, reinterpret_cast<char*>(&header) + first, sizeof header - first, &descriptor,
                    &frameDeadline)) {
        return false;
    }
    const auto type = static_cast<DaemonMessage>(header.type);
    if (header.magic != kDaemonMagic || header.bytes > DaemonPayloadLimit(type)) {
        return false;
    }
    if (have > header.bytes) {
        return false; // the peer spoke out of turn
    }
    message->type = type;
    message->payload.resize(have);
    while (have < header.bytes) {
        const size_t step = std::min<size_t>(header.bytes - have, std::max(kFirstPayloadStep, have));
        message->payload.resize(have + step);
        if (!ReceiveAll(socket, message->payload.data() + have, step, nullptr, &frameDeadline)) {
            return false;
        }
        have += step;
    }
    if ((header.flags & kDaemonCarriesDescriptor) != 0) {
        if (!descriptor.Valid()) {
            return false;
        }
        message->descriptor = std::move(descriptor);
    } else {
        message->descriptor.Reset();
    }
    return true;
}

} // namespace

bool ReceiveDaemonMessage(int socket, DaemonReceived* message) {
    return ReceiveMessage(socket, message, nullptr, false);
}

bool ReceiveDaemonMessage(int socket, DaemonReceived* message,
                          std::chrono::steady_clock::time_point deadline) {
    return ReceiveMessage(socket, message, &deadline, false);
}

bool ReceiveDaemonTurn(int socket, DaemonReceived* message) {
    return ReceiveMessage(socket, message, nullptr, true);
}

bool ReceiveDaemonTurn(int socket, DaemonReceived* message, std::chrono::steady_clock::time_point deadline) {
    return ReceiveMessage(socket, message, &deadline, true);
}

namespace {

// The checks before anything is sent: empty when the socket and its folder are this
// user's own.
std::string UntrustedSocket(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string problem;
    if (!KxCheckStateFolder(folder, &problem)) {
        return problem;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return {}; // connect says why
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
        return "the daemon socket " + path +
               " is not a socket of this user: remove it and start kalix16d again";
    }
    return {};
}

} // namespace

int ConnectDaemonSocket(const std::string& path, int* error, std::string* refusal) {
    const auto refuse = [&](const std::string& why) {
        *error = EPERM;
        if (refusal != nullptr) {
            *refusal = why;
        }
        return -1;
    };
    if (std::string why = UntrustedSocket(path); !why.empty()) {
        return refuse(why);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = path;
    UniqueFd folder;
    if (name.size() >= sizeof address.sun_path) {
        // Reached through the folder's descriptor, as a long path does not fit.
        const size_t slash = path.rfind('/');
        folder.Reset(open(slash == std::string::npos ? "." : path.substr(0, slash).c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.Valid()) {
            *error = errno;
            return -1;
        }
        name = "/proc/self/fd/" + std::to_string(folder.Get()) + "/" +
               (slash == std::string::npos ? path : path.substr(slash + 1));
        if (name.size() >= sizeof address.sun_path) {
            *error = ENAMETOOLONG;
            return -1;
        }
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
        *error = errno;
        return -1;
    }
    int result;
    do {
        result = connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = errno;
        return -1;
    }
    pid_t peer = 0;
    uid_t peerUser = 0;
    if (!DaemonPeer(socket.Get(), &peer, &peerUser)) {
        return refuse("cannot tell who serves " + path);
    }
    if (peerUser != geteuid()) {
        return refuse("the daemon on " + path + " runs as user " + std::to_string(peerUser) +
                      ", not as this user: nothing was sent to it");
    }
    return socket.Release();
}

bool DaemonPeer(int socket, pid_t* pid, uid_t* uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    *pid = credentials.pid;
    *uid = credentials.uid;
    return true;
}

} // namespace kalix::wire
