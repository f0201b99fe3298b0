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

// Waits until `socket` is readable or `deadline` passed (false then). Without a
// deadline it returns true at once (the receive blocks).
bool ReadableBy(int socket, const std::chrono::steady_clock::time_point* deadline) {
    if (deadline == nullptr) {
        return true;
    }
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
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

// Receives exactly `bytes`, all of them by `deadline` when there is one; a descriptor
// attached to any of them goes to *descriptor (the first one; further ones are closed).
bool ReceiveAll(int socket, void* to, size_t bytes, UniqueFd* descriptor,
                const std::chrono::steady_clock::time_point* deadline) {
    auto* at = static_cast<char*>(to);
    while (bytes > 0) {
        if (!ReadableBy(socket, deadline)) {
            return false;
        }
        iovec iov{at, bytes};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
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
        at += got;
        bytes -= static_cast<size_t>(got);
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
    if (fixedBytes + extraBytes > kMaxDaemonPayload) {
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

bool ReceiveMessage(int socket, DaemonReceived* message,
                    const std::chrono::steady_clock::time_point* deadline) {
    DaemonHeader header{};
    UniqueFd descriptor;
    if (!ReceiveAll(socket, &header, sizeof header, &descriptor, deadline)) {
        return false;
    }
    if (header.magic != kDaemonMagic || header.bytes > kMaxDaemonPayload) {
        return false;
    }
    message->type = static_cast<DaemonMessage>(header.type);
    message->payload.resize(header.bytes);
    if (!ReceiveAll(socket, message->payload.data(), header.bytes, nullptr, deadline)) {
        return false;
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
    return ReceiveMessage(socket, message, nullptr);
}

bool ReceiveDaemonMessage(int socket, DaemonReceived* message,
                          std::chrono::steady_clock::time_point deadline) {
    return ReceiveMessage(socket, message, &deadline);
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
