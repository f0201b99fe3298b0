/*
 * Lists other processes' windows and sends or posts messages to them. Windows are listed and
 * looked up from the registration records in the station folder, and messages travel over each
 * owner's Unix socket. Call builds one fixed request, plus the COPYDATASTRUCT bytes for a sent
 * WM_COPYDATA. It connects through Connect, writes with SendAll and reads the fixed-size reply
 * with AwaitReply, all under one deadline. Registrations found dead along the way are removed.
 */
#include "platform/win32/station_folder.h"
#include "platform/win32/station_wire.h"
#include "platform/win32/window_station.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kalix::win32 {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor and closes it on destruction, with -1 meaning none; since it cannot be
// copied, a descriptor is never closed twice.
class Descriptor {
public:
    explicit Descriptor(int value = -1) : value_(value) {}
    ~Descriptor() {
        if (value_ >= 0) {
            close(value_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return value_; }

private:
    int value_;
};

int MillisecondsLeft(Clock::time_point deadline) {
    // Rounds up, so 0.2 ms left gives 1 rather than 0; a passed deadline gives 0, and the clamp
    // keeps the value within poll's int timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
}

// Connects to the socket of `pid`; on failure returns -1 with the error for the
// caller (a process that is gone gives ERROR_INVALID_WINDOW_HANDLE).
int Connect(uint32_t pid, Clock::time_point deadline, DWORD* error) {
    DWORD folderError = ERROR_SUCCESS;
    const std::string folderPath = StationFolderPath();
    // The folder is opened without creating it; a missing folder, or one owned by another user,
    // means no peer can be reached, reported as an invalid window.
    const Descriptor folder(OpenStationFolder(folderPath, false, &folderError));
    if (folder.get() < 0) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return -1;
    }
    sockaddr_un address{};
    socklen_t length = 0;
    // Fails only when even the descriptor-based path is too long for sun_path.
    if (!SocketAddress(folderPath, folder.get(), pid, &address, &length)) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return -1;
    }
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return -1;
    }
    // Bounds connect (a full backlog) and the request's writes.
    const int ms = std::max(MillisecondsLeft(deadline), 1);
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int cause = errno;
        close(descriptor);
        // These causes mean the peer may still be alive but did not accept in time.
        if (cause == EAGAIN || cause == ETIMEDOUT || cause == EINTR) {
            *error = ERROR_TIMEOUT;
        } else {
            *error = ERROR_INVALID_WINDOW_HANDLE;
            // A refused or missing socket means the peer no longer listens;
            // RemoveStaleRegistration still removes its files only if the lock is not held.
            if (cause == ECONNREFUSED || cause == ENOENT) {
                RemoveStaleRegistration(folder.get(), pid);
            }
        }
        return -1;
    }
    return descriptor;
}

bool SendAll(int descriptor, const void* data, size_t size) {
    const auto* bytes = static_cast<const BYTE*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; any zero or
        // negative result other than EINTR fails the write.
        const ssize_t sent = send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Waits for the reply until the deadline, running the messages sent to the calling
// thread meanwhile when `queue` is given.
DWORD AwaitReply(int descriptor, Clock::time_point deadline, MessageQueue* queue, StationReply* reply) {
    // have counts the reply bytes already received, so a reply split across several reads is put
    // together in place.
    size_t have = 0;
    auto* bytes = reinterpret_cast<BYTE*>(reply);
    for (;;) {
        if (queue != nullptr) {
            // Runs before every poll, so messages sent to this thread are served while the reply
            // is awaited instead of waiting for it.
            queue->RunSentMessages();
        }
        pollfd watched[2] = {{descriptor, POLLIN, 0},
                             {queue != nullptr ? queue->WakeHandle() : -1, POLLIN, 0}};
        const int ready = poll(watched, 2, MillisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) {
            return ERROR_NO_SYSTEM_RESOURCES;
        }
        // Reads the wake counter empty so the next poll does not return at once for the same wake.
        if (watched[1].revents != 0) {
            uint64_t count = 0;
            (void)!read(watched[1].fd, &count, sizeof count);
            // The queue may hold posted messages too: its owner looks again when it
            // next retrieves, so taking the wake here loses nothing.
        }
        if (watched[0].revents != 0) {
            // MSG_DONTWAIT keeps a spurious readiness from blocking past the deadline, and asking
            // only for the missing bytes consumes nothing beyond the reply.
            const ssize_t got = recv(descriptor, bytes + have, sizeof *reply - have, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got <= 0) {
                // The receiver went away before it answered.
                return ERROR_INVALID_WINDOW_HANDLE;
            }
            have += static_cast<size_t>(got);
            if (have == sizeof *reply) {
                // Only a reply of the full size with the expected magic counts; a wrong magic is
                // treated as a receiver that is not there.
                return reply->magic == kStationReplyMagic ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE;
            }
            continue;
        }
        // Reached when poll timed out or woke only for the queue; the loop goes on until the
        // deadline has passed.
        if (Clock::now() >= deadline) {
            return ERROR_TIMEOUT;
        }
    }
}

DWORD Call(HWND window, StationOperation operation, UINT message, WPARAM wParam, LPARAM lParam,
           UINT timeoutMs, bool runSentWhileWaiting, LRESULT* result) {
    // flags and the copy-data fields start at zero and are set only for a sent WM_COPYDATA.
    StationRequest request{kStationRequestMagic,
                           kStationVersion,
                           static_cast<uint16_t>(operation),
                           0,
                           message,
                           HandleValue(window),
                           wParam,
                           lParam,
                           0,
                           0,
                           0};
    const COPYDATASTRUCT* copyData = nullptr;
    // Only Send carries a COPYDATASTRUCT. Its bytes follow the request on the socket, and lParam
    // is zeroed because a pointer means nothing in the receiver. A cbData of 0 may come with a
    // null lpData.
    if (message == WM_COPYDATA && operation == StationOperation::Send) {
        copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (copyData == nullptr || copyData->cbData > kMaxCopyDataBytes ||
            (copyData->cbData > 0 && copyData->lpData == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        request.flags = kStationCarriesCopyData;
        request.lParam = 0;
        request.copyDataTag = copyData->dwData;
        request.copyDataSize = copyData->cbData;
    } else if (CarriesPointer(message)) {
        return ERROR_MESSAGE_SYNC_ONLY;
    }

    // One deadline bounds connecting, writing and waiting together, so timeoutMs limits the whole
    // call.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    DWORD error = ERROR_SUCCESS;
    const Descriptor connection(Connect(HandleProcessId(window), deadline, &error));
    if (connection.get() < 0) {
        return error;
    }
    // The payload goes out only after the whole request, and a failed write of either fails the
    // call.
    if (!SendAll(connection.get(), &request, sizeof request) ||
        (copyData != nullptr && !SendAll(connection.get(), copyData->lpData, copyData->cbData))) {
        return errno == EAGAIN ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE;
    }
    std::shared_ptr<MessageQueue> queue = runSentWhileWaiting ? MessageQueue::Current() : nullptr;
    StationReply reply{};
    error = AwaitReply(connection.get(), deadline, queue.get(), &reply);
    // A transport success still fails with the receiver's own error, and result is written only
    // when both succeed.
    if (error == ERROR_SUCCESS && reply.error != ERROR_SUCCESS) {
        error = reply.error;
    }
    if (error == ERROR_SUCCESS && result != nullptr) {
        *result = reply.result;
    }
    return error;
}

} // namespace

std::vector<ForeignWindow> ForeignWindows() {
    DWORD error = ERROR_SUCCESS;
    const Descriptor folder(OpenStationFolder(StationFolderPath(), false, &error));
    if (folder.get() < 0) {
        return {};
    }
    const uint32_t self = CurrentProcessId();
    std::vector<ForeignWindow> found;
    for (const uint32_t pid : RegisteredProcesses(folder.get())) {
        if (pid == self) {
            continue;
        }
        // A registration whose lock is not held belongs to a process that is gone, so its files
        // are removed when found.
        if (!IsRegistrationAlive(folder.get(), pid)) {
            RemoveStaleRegistration(folder.get(), pid);
            continue;
        }
        std::vector<ForeignWindow> windows;
        // An unreadable or malformed record is skipped without being removed; each record's
        // windows are appended in reverse of their stored order.
        if (ReadRecord(folder.get(), pid, &windows)) {
            found.insert(found.end(), std::make_move_iterator(windows.rbegin()),
                         std::make_move_iterator(windows.rend()));
        }
    }
    return found;
}

bool LookupForeignWindow(HWND window, ForeignWindow* found) {
    if (!IsForeignHandle(window)) {
        return false;
    }
    DWORD error = ERROR_SUCCESS;
    const Descriptor folder(OpenStationFolder(StationFolderPath(), false, &error));
    const uint32_t pid = HandleProcessId(window);
    std::vector<ForeignWindow> windows;
    // The owner must still hold its lock, so a record left by a dead process never yields a
    // window.
    if (folder.get() < 0 || !IsRegistrationAlive(folder.get(), pid) ||
        !ReadRecord(folder.get(), pid, &windows)) {
        return false;
    }
    auto match = std::find_if(windows.begin(), windows.end(),
                              [&](const ForeignWindow& candidate) { return candidate.handle == window; });
    if (match == windows.end()) {
        return false;
    }
    if (found != nullptr) {
        *found = std::move(*match);
    }
    return true;
}

DWORD PostToForeignWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Posting still waits up to the fixed cross-process limit for the receiver's reply. It never
    // runs sent messages meanwhile and drops the result.
    return Call(window, StationOperation::Post, message, wParam, lParam, KX_CROSS_PROCESS_SEND_TIMEOUT_MS,
                false, nullptr);
}

DWORD SendToForeignWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs,
                          bool runSentWhileWaiting, LRESULT* result) {
    return Call(window, StationOperation::Send, message, wParam, lParam, timeoutMs, runSentWhileWaiting,
                result);
}

} // namespace kalix::win32
