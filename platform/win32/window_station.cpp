/*
 * Runs this process's side of the window station. A counted registration opens the station folder
 * on first use, takes the lock, binds a listening Unix socket and writes the window record, then
 * starts a thread that serves requests. That thread polls a stop eventfd, the listener and every
 * open connection. For each connection it reads one header plus any WM_COPYDATA bytes, checks
 * them, and hands the message to the receiving side, which answers through a shared reply channel.
 * Publish and Withdraw rewrite the record under the same mutex that guards start and stop.
 */
#include "platform/win32/window_station.h"

#include "platform/win32/station_folder.h"
#include "platform/win32/station_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kalix::win32 {
namespace {

using Clock = std::chrono::steady_clock;

// A sender that connects and then stalls loses its connection after this long.
constexpr auto kRequestReadTimeout = std::chrono::milliseconds(KX_CROSS_PROCESS_SEND_TIMEOUT_MS);
// At most kMaxConnections requests are read at once; connections beyond that are accepted and
// closed at once. kAcceptRest is how long accepting pauses after descriptors or memory run out.
constexpr int kListenBacklog = 64;
constexpr size_t kMaxConnections = 256;
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

// The answer to one request; the connection is closed with the last reference.
class ReplyChannel {
public:
    // Takes ownership of the connected descriptor; the destructor closes it, so the reply must go
    // out before the last reference is dropped.
    explicit ReplyChannel(int descriptor) : descriptor_(descriptor) {}
    ~ReplyChannel() { close(descriptor_); }
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    // A sender that gave up has closed its end; the reply is then dropped.
    void Reply(DWORD error, LRESULT result) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in this process, and MSG_DONTWAIT
        // keeps the replying thread from blocking on a full socket; a failed send is ignored.
        const StationReply reply{kStationReplyMagic, error, result};
        (void)!send(descriptor_, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

private:
    const int descriptor_;
};

// One request being read: bytes holds what has arrived, needed is the total wanted (the header,
// then header plus copy data), and deadline is when the connection is dropped unanswered.
struct Connection {
    int descriptor;
    std::vector<BYTE> bytes;
    size_t needed;
    Clock::time_point deadline;
};

// Checks a request header; returns the error for the sender, 0 when it is sound.
DWORD CheckRequest(const StationRequest& request) {
    // The copyDataSize bound here also limits how many bytes Progress will ever read for one
    // request.
    if (request.magic != kStationRequestMagic || request.version != kStationVersion ||
        (request.flags & ~kStationCarriesCopyData) != 0 || request.copyDataSize > kMaxCopyDataBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    const bool copyData = (request.flags & kStationCarriesCopyData) != 0;
    // The copy-data flag must be set exactly for a Send of WM_COPYDATA; the flag on anything else,
    // or a Send of WM_COPYDATA without it, is refused.
    if (copyData !=
        (request.message == WM_COPYDATA && request.operation == uint16_t(StationOperation::Send))) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!copyData && request.copyDataSize != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (request.operation != uint16_t(StationOperation::Post) &&
        request.operation != uint16_t(StationOperation::Send)) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Takes over the descriptor for good: the ReplyChannel closes it once a post is answered, or once
// the send's completion, which holds the channel, is destroyed. CheckRequest has already passed
// these bytes, so the operation is Post or Send.
void Handle(int descriptor, const std::vector<BYTE>& bytes) {
    auto channel = std::make_shared<ReplyChannel>(descriptor);
    StationRequest request{};
    std::memcpy(&request, bytes.data(), sizeof request);
    const HWND window = HandleFromValue(request.window);
    if (request.operation == uint16_t(StationOperation::Post)) {
        channel->Reply(DeliverStationPost(window, request.message, request.wParam, request.lParam), 0);
        return;
    }
    auto message = std::make_unique<SentMessage>();
    message->window = window;
    message->message = request.message;
    message->wParam = request.wParam;
    message->lParam = request.lParam;
    if ((request.flags & kStationCarriesCopyData) != 0) {
        message->payloadKind = SentMessage::Payload::CopyData;
        message->copyDataTag = request.copyDataTag;
        message->payload.assign(bytes.begin() + sizeof request, bytes.end());
    }
    // The completion keeps the channel, and so the socket, open until the owning thread has run
    // the window procedure and reports its result and error.
    message->complete = [channel](LRESULT result, DWORD error) { channel->Reply(error, result); };
    DeliverStationSend(std::move(message));
}

// Reads what the connection has; returns false when it is finished (handled, or
// dropped after an error or a malformed request).
bool Progress(Connection& connection) {
    // Loops until recv reports EAGAIN, the peer closes or fails, or the request is complete;
    // accepted sockets are non-blocking, so recv never waits.
    for (;;) {
        const size_t have = connection.bytes.size();
        // The buffer grows to the full size wanted, receives into its tail, then shrinks to what
        // arrived; a failed recv (-1) adds nothing.
        connection.bytes.resize(connection.needed);
        const ssize_t got =
            recv(connection.descriptor, connection.bytes.data() + have, connection.needed - have, 0);
        connection.bytes.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (got <= 0) {
            close(connection.descriptor);
            return false;
        }
        // Runs once, when the header has just been completed and needed still equals its size.
        // Example: a header announcing 100 copy-data bytes raises needed to sizeof(StationRequest)
        // + 100, so reading goes on; with 0 the request is complete at once.
        if (connection.bytes.size() == sizeof(StationRequest) &&
            connection.needed == sizeof(StationRequest)) {
            StationRequest request{};
            std::memcpy(&request, connection.bytes.data(), sizeof request);
            if (const DWORD error = CheckRequest(request); error != ERROR_SUCCESS) {
                // The temporary channel sends the error, then closes the descriptor when it is
                // destroyed at the end of this statement.
                ReplyChannel(connection.descriptor).Reply(error, 0);
                return false;
            }
            connection.needed += request.copyDataSize;
        }
        if (connection.bytes.size() == connection.needed) {
            Handle(connection.descriptor, connection.bytes);
            return false;
        }
    }
}

// Only peers whose SO_PEERCRED uid equals this process's effective uid are served; a failing
// getsockopt counts as another user.
bool FromOwnUser(int descriptor) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

// The station thread: accepts requests and hands them to the owners' queues.
void Serve(int listener, int stop) {
    std::list<Connection> connections;
    // Out of descriptors, the listener stays readable: it rests a while instead of
    // spinning.
    Clock::time_point acceptResumes = Clock::time_point::min();
    for (;;) {
        const bool accepting = Clock::now() >= acceptResumes;
        // Slot 0 is the stop eventfd, slot 1 the listener (-1 while resting, which poll ignores),
        // and slot 2 onward the connections in list order, as the walk below expects.
        std::vector<pollfd> watched{{stop, POLLIN, 0}, {accepting ? listener : -1, POLLIN, 0}};
        Clock::time_point nearest = accepting ? Clock::time_point::max() : acceptResumes;
        for (const Connection& connection : connections) {
            watched.push_back({connection.descriptor, POLLIN, 0});
            nearest = std::min(nearest, connection.deadline);
        }
        int timeout = -1;
        if (nearest != Clock::time_point::max()) {
            // Rounded up so poll does not wake just short of a deadline; 12.3 ms left waits 13 ms.
            // The clamp turns a passed deadline into 0 and caps the wait at 60 seconds.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (poll(watched.data(), watched.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[0].revents != 0) {
            break;
        }
        size_t index = 2;
        const Clock::time_point now = Clock::now();
        for (auto it = connections.begin(); it != connections.end(); ++index) {
            const bool ready = watched[index].revents != 0;
            // When Progress returns false it has already closed or handed off the descriptor; only
            // a connection dropped for its deadline is closed here.
            if ((ready && !Progress(*it)) || (!ready && now >= it->deadline)) {
                if (!ready) {
                    close(it->descriptor);
                }
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        if (watched[1].revents != 0) {
            for (;;) {
                const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (accepted < 0) {
                    // On these errors the connection stays in the backlog and keeps the listener
                    // readable, hence the pause; other errors just end this round of accepting.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        acceptResumes = Clock::now() + kAcceptRest;
                    }
                    break;
                }
                if (connections.size() >= kMaxConnections || !FromOwnUser(accepted)) {
                    close(accepted);
                    continue;
                }
                connections.push_back(
                    {accepted, {}, sizeof(StationRequest), Clock::now() + kRequestReadTimeout});
            }
        }
    }
    // On stop, connections still being read are closed unanswered; descriptors already passed to
    // Handle belong to their reply channels.
    for (const Connection& connection : connections) {
        close(connection.descriptor);
    }
}

class Station {
public:
    // Only the first user starts the station; a failed start leaves the count at zero, so the next
    // call tries again.
    DWORD Acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_ == 0) {
            if (const DWORD error = StartLocked(); error != ERROR_SUCCESS) {
                return error;
            }
        }
        ++users_;
        return ERROR_SUCCESS;
    }

    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_ > 0 && --users_ == 0) {
            StopLocked();
        }
    }

    DWORD Publish(HWND window, std::u16string_view className, std::u16string_view title) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_ == 0) {
            return ERROR_INVALID_PARAMETER;
        }
        auto found = std::find_if(published_.begin(), published_.end(),
                                  [&](const ForeignWindow& entry) { return entry.handle == window; });
        if (found == published_.end()) {
            // New windows are appended, keeping creation order; a known handle only has its names
            // updated.
            published_.push_back(ForeignWindow{window, std::u16string(className), std::u16string(title)});
        } else {
            found->className = className;
            found->title = title;
        }
        return WriteRecord(folder_, pid_, published_);
    }

    void Withdraw(HWND window) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::erase_if(published_, [&](const ForeignWindow& entry) { return entry.handle == window; }) !=
                0 &&
            users_ > 0) {
            // A record that cannot be rewritten still names the window; senders then
            // get ERROR_INVALID_WINDOW_HANDLE from this process.
            (void)WriteRecord(folder_, pid_, published_);
        }
    }

private:
    // Each step needs the one before it, and any failure goes to CloseLocked, which closes
    // whatever was opened.
    DWORD StartLocked() {
        pid_ = CurrentProcessId();
        folderPath_ = StationFolderPath();
        DWORD error = ERROR_SUCCESS;
        folder_ = OpenStationFolder(folderPath_, true, &error);
        if (folder_ < 0) {
            return error;
        }
        // Files under our own id can only be left by a dead process that had it.
        RemoveOwnRegistration(folder_, pid_);
        lock_ = TakeRegistrationLock(folder_, pid_, &error);
        if (lock_ >= 0) {
            error = Listen();
        }
        if (error == ERROR_SUCCESS) {
            error = WriteRecord(folder_, pid_, published_);
        }
        if (error == ERROR_SUCCESS) {
            stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            error = stop_ >= 0 ? ERROR_SUCCESS : ERROR_NO_SYSTEM_RESOURCES;
        }
        if (error == ERROR_SUCCESS) {
            server_ = std::thread(Serve, listener_, stop_);
            return ERROR_SUCCESS;
        }
        CloseLocked();
        return error;
    }

    DWORD Listen() {
        sockaddr_un address{};
        socklen_t length = 0;
        if (!SocketAddress(folderPath_, folder_, pid_, &address, &length)) {
            return ERROR_PATH_NOT_FOUND;
        }
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) {
            return ERROR_NO_SYSTEM_RESOURCES;
        }
        if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(listener_, kListenBacklog) != 0) {
            return ErrorFromErrno(errno);
        }
        return ERROR_SUCCESS;
    }

    // Wakes the thread, waits for it to leave, and only then closes the descriptors it polls;
    // Serve never takes the mutex held here.
    void StopLocked() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        server_.join();
        CloseLocked();
    }

    void CloseLocked() {
        if (lock_ >= 0) {
            RemoveOwnRegistration(folder_, pid_);
        }
        for (int* descriptor : {&stop_, &listener_, &lock_, &folder_}) {
            if (*descriptor >= 0) {
                close(*descriptor);
                *descriptor = -1;
            }
        }
        // Published windows do not outlive a stop; after a new Acquire they must be published
        // again.
        published_.clear();
    }

    std::mutex mutex_;
    int users_ = 0;
    uint32_t pid_ = 0;
    std::string folderPath_;
    int folder_ = -1;
    int lock_ = -1;
    int listener_ = -1;
    int stop_ = -1;
    std::thread server_;
    std::vector<ForeignWindow> published_; // creation order
};

// Allocated once and never destroyed, so no destructor runs at exit, where destroying a
// still-joinable server_ would end the program.
Station& OwnStation() {
    static auto* station = new Station;
    return *station;
}

} // namespace

DWORD AcquireStation() {
    return OwnStation().Acquire();
}

void ReleaseStation() {
    OwnStation().Release();
}

DWORD PublishWindow(HWND window, std::u16string_view className, std::u16string_view title) {
    return OwnStation().Publish(window, className, title);
}

void WithdrawWindow(HWND window) {
    OwnStation().Withdraw(window);
}

} // namespace kalix::win32
