/*
 * Connects the program to the kalix16d daemon over its socket and carries each kernel call as a
 * request and its reply. A shared Core holds one main connection, which a background thread reads
 * for completions, interface changes and withdrawn views. Each calling thread makes its own
 * connection and serves the daemon's memory requests until its reply arrives. Overlapped requests
 * are recorded in pendingControls before they are sent and are finished by exactly one of three
 * paths: a ControlDone, an immediate reply, or abandonment when the daemon goes. Waits on events
 * run locally in DaemonClientEvents.
 */
#include "platform/win32/daemon_transport.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/portcls/ks.h"
#include "platform/win32/daemon_client_events.h"
#include "platform/win32/daemon_client_memory.h"
#include "platform/wire/daemon_socket.h"

namespace kalix::win32 {

using namespace kalix::wire;

namespace {

// Kept behind a shared_ptr, so Deliver can run the callback outside the lock even after
// EndSubscription has erased the map entry.
struct Subscription {
    KxKernelTransport::InterfaceChangeCallback callback;
};

// The transfer method: the low two bits of a device-control code.
constexpr ULONG kMethodBuffered = 0;
constexpr ULONG kMethodInDirect = 1;
constexpr ULONG kMethodOutDirect = 2;
constexpr ULONG kMethodNeither = 3;

// An overlapped request the daemon holds: where its output goes when it ends.
struct PendingControl {
    // The caller's output address; for a stream request it is the caller's KSSTREAM_HEADER.
    uint64_t output;
    // Zero for a stream request, whose copy-back is bounded by the header's FrameExtent instead.
    ULONG outputLength;
    // Signalled locally after `done` has run; nullptr means no event.
    HANDLE event;
    // Called at most once, because whoever takes the entry out of pendingControls first is the
    // only one that completes it.
    KxKernelTransport::DeviceControlCompletion done;
    // A kernel stream request: `output` is the caller's header, this its data.
    bool stream = false;
    uint64_t streamData = 0;
};

// Copies what the daemon sent back into the caller's output: checked, so a buffer the
// caller freed or protected meanwhile fails the request instead of crashing.
NTSTATUS CopyBack(NTSTATUS status, uint64_t output, ULONG outputLength, const uint8_t* bytes, size_t count) {
    // With nothing sent back, the status passes through even if the output has since become
    // unwritable.
    if (count == 0) {
        return status;
    }
    // A reply longer than the caller's buffer fails; for example, outputLength 16 with 20 bytes
    // back gives STATUS_ACCESS_VIOLATION. A refused write is rolled back by Write itself.
    if (count > outputLength || !NT_SUCCESS(DaemonClientMemory::Write(output, bytes, count))) {
        return STATUS_ACCESS_VIOLATION;
    }
    return status;
}

// A stream request's end: the header the driver left (with the caller's own data
// address), then the bytes a read filled, into the caller's memory.
NTSTATUS StreamCopyBack(NTSTATUS status, uint64_t headerAddress, uint64_t data, const uint8_t* bytes,
                        size_t count) {
    if (count == 0) {
        return status;
    }
    KSSTREAM_HEADER header{};
    // A reply shorter than one header is malformed.
    if (count < sizeof header) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(&header, bytes, sizeof header);
    // Whatever Data the returned header held is replaced with the caller's own data address before
    // it is written back.
    header.Data = reinterpret_cast<PVOID>(data);
    // The header is written before the data, and the data bytes must fit the returned FrameExtent;
    // for example, FrameExtent 4096 with 5000 data bytes fails.
    if (count - sizeof header > header.FrameExtent ||
        !NT_SUCCESS(DaemonClientMemory::Write(headerAddress, &header, sizeof header)) ||
        (count > sizeof header &&
         !NT_SUCCESS(DaemonClientMemory::Write(data, bytes + sizeof header, count - sizeof header)))) {
        return STATUS_ACCESS_VIOLATION;
    }
    return status;
}

NTSTATUS CopyBackOf(const PendingControl& control, NTSTATUS status, const uint8_t* bytes, size_t count) {
    return control.stream ? StreamCopyBack(status, control.output, control.streamData, bytes, count)
                          : CopyBack(status, control.output, control.outputLength, bytes, count);
}

// The calling thread's connection to the daemon.
struct ThreadLink {
    // Compared with `this` in ThreadSocket, so a link left over from another transport is never
    // reused.
    const DaemonTransport::Core* core = nullptr;
    // Also compared, so a thread's link is not reused with a different daemon session.
    uint64_t session = 0;
    UniqueFd socket;
};
// One connection per thread, made lazily and kept for the thread's life or until a failed call
// resets it.
thread_local ThreadLink t_link;

// A forked child must not talk on its parent's connection: its only thread forgets the
// link there, so the check per call needs no system call.
void ForgetLinkInChild() {
    // In the child, Reset drops the inherited descriptor, and the null core sends ThreadSocket
    // past its fast path to the pid check, which then returns -1.
    t_link.socket.Reset();
    t_link.core = nullptr;
}

void ForgetLinksAcrossFork() {
    static std::once_flag registered;
    // Registered once per process, however many threads make links.
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, ForgetLinkInChild); });
}

// Says hello on a fresh connection; the reply's value (the session for Main) on success.
bool Greet(int socket, DaemonRole role, uint64_t session, uint64_t* value) {
    // Main greets with session 0 and receives the session; each thread connection then greets with
    // that session, and its reply value is ignored.
    DaemonHello hello{};
    hello.version = kDaemonProtocolVersion;
    hello.role = static_cast<uint16_t>(role);
    hello.session = session;
    DaemonReceived received;
    DaemonReply reply{};
    if (!SendDaemonMessage(socket, DaemonMessage::Hello, hello) || !ReceiveDaemonMessage(socket, &received) ||
        received.type != DaemonMessage::Reply || !received.Fixed(&reply) || !NT_SUCCESS(reply.status)) {
        return false;
    }
    *value = reply.value;
    return true;
}

} // namespace

// Shared by the transport, the background thread and each live subscription, so it outlives
// whichever of them goes first.
struct DaemonTransport::Core {
    std::string socketPath;
    uint64_t session = 0;
    pid_t owner = getpid(); // a child forked from the program is another process
    // Read only by the background thread; sends on it (Unsubscribe) go under mainSending.
    UniqueFd main;
    std::mutex mainSending;
    // Set when the main connection ends or the transport is destroyed; it stops new thread
    // connections and Unsubscribe messages.
    std::atomic<bool> broken{false};
    DaemonClientMemory memory;
    DaemonClientEvents events;

    std::mutex subscriptionLock;
    std::condition_variable subscriptionIdle;
    std::map<uint64_t, std::shared_ptr<Subscription>> subscriptions;
    uint64_t nextSubscription = 1;
    uint64_t delivering = 0; // the subscription whose callback runs, 0 none
    // Lets a callback end its own subscription without waiting for itself to return.
    std::thread::id deliveringThread;

    std::mutex controlLock; // guards what follows
    std::map<uint64_t, PendingControl> pendingControls;
    // Taken and incremented under controlLock, so ids are unique for the Core's lifetime.
    uint64_t nextControl = 1;

    std::thread background;

    // The calling thread's connection, made on first use; -1 when the daemon is gone.
    int ThreadSocket() {
        // Fast path with no system call: the thread's link belongs to this core and session and is
        // still open.
        if (t_link.core == this && t_link.session == session && t_link.socket.Valid()) {
            return t_link.socket.Get();
        }
        // No new connection is made after the daemon has gone, or from a forked child.
        if (broken || getpid() != owner) {
            return -1;
        }
        int error = 0;
        UniqueFd socket(ConnectDaemonSocket(socketPath, &error));
        uint64_t ignored = 0;
        // Nothing is stored on failure, so the next call on this thread tries to connect again.
        if (!socket.Valid() || !Greet(socket.Get(), DaemonRole::Thread, session, &ignored)) {
            return -1;
        }
        // Registered only when a link first exists, since fork handling matters only then.
        ForgetLinksAcrossFork();
        t_link.core = this;
        t_link.session = session;
        t_link.socket = std::move(socket);
        return t_link.socket.Get();
    }

    // One request on the calling thread's connection, serving the call's memory
    // requests until its reply. `received` keeps the reply (its tail, its descriptor).
    NTSTATUS Call(DaemonMessage type, const void* fixed, size_t fixedBytes, const void* extra,
                  size_t extraBytes, DaemonReply* reply, DaemonReceived* received) {
        const int socket = ThreadSocket();
        if (socket < 0) {
            return STATUS_CONNECTION_DISCONNECTED;
        }
        // Every message before the Reply belongs to this call, so the daemon's memory requests are
        // served on the same socket, in order.
        bool ok = SendDaemonMessage(socket, type, fixed, fixedBytes, extra, extraBytes);
        while (ok) {
            ok = ReceiveDaemonTurn(socket, received);
            if (!ok) {
                break;
            }
            if (received->type == DaemonMessage::Reply) {
                ok = received->Fixed(reply);
                break;
            }
            // A malformed memory request, or one that cannot be answered, ends the call as a lost
            // connection.
            ok = memory.Serve(socket, *received);
        }
        if (!ok) {
            // Drops this thread's link so its next call reconnects. On this path `reply` may be
            // unfilled, which is why callers check for STATUS_CONNECTION_DISCONNECTED before using
            // it.
            t_link.socket.Reset();
            return STATUS_CONNECTION_DISCONNECTED;
        }
        return reply->status;
    }

    template <typename T>
    NTSTATUS Call(DaemonMessage type, const T& fixed, DaemonReply* reply, DaemonReceived* received,
                  const void* extra = nullptr, size_t extraBytes = 0) {
        // The whole struct is sent as the message's fixed part, with the optional tail after it.
        return Call(type, &fixed, sizeof fixed, extra, extraBytes, reply, received);
    }

    void Deliver(const DaemonReceived& message) {
        DaemonInterfaceChange change{};
        if (!message.Fixed(&change)) {
            return;
        }
        size_t bytes = 0;
        const uint8_t* tail = message.Tail<DaemonInterfaceChange>(&bytes);
        // The tail must hold exactly linkChars UTF-16 units; for example, linkChars 10 needs 20
        // bytes, and any other length drops the message.
        if (bytes != change.linkChars * sizeof(char16_t)) {
            return;
        }
        std::u16string link(change.linkChars, u'\0');
        std::memcpy(link.data(), tail, bytes);
        std::shared_ptr<Subscription> subscription;
        {
            std::lock_guard lock(subscriptionLock);
            auto it = subscriptions.find(change.subscription);
            if (it == subscriptions.end()) {
                return; // ended meanwhile
            }
            // The copied pointer keeps the callback alive while it runs without the lock.
            subscription = it->second;
            // Marks the running delivery so EndSubscription can wait for it to finish.
            delivering = change.subscription;
            deliveringThread = std::this_thread::get_id();
        }
        // Runs with no lock held, so the callback may call back into the transport, including
        // ending this subscription.
        subscription->callback(change.interfaceClass, link, change.arrival != 0);
        std::lock_guard lock(subscriptionLock);
        delivering = 0;
        // Wakes any EndSubscription waiting for this delivery to finish.
        subscriptionIdle.notify_all();
    }

    // Removes the entry under the lock, so of FinishControl, AbandonControls and the
    // immediate-reply paths, only the first to take an id gets it.
    std::optional<PendingControl> TakeControl(uint64_t id) {
        std::lock_guard lock(controlLock);
        auto it = pendingControls.find(id);
        if (it == pendingControls.end()) {
            return std::nullopt;
        }
        PendingControl control = std::move(it->second);
        pendingControls.erase(it);
        return control;
    }

    void FinishControl(const DaemonReceived& message) {
        DaemonControlDone done{};
        if (!message.Fixed(&done)) {
            return;
        }
        std::optional<PendingControl> control = TakeControl(done.requestId);
        // An id that is unknown or already taken is ignored.
        if (!control) {
            return;
        }
        size_t bytes = 0;
        const uint8_t* tail = message.Tail<DaemonControlDone>(&bytes);
        const NTSTATUS status = CopyBackOf(*control, done.status, tail, bytes);
        // The completion runs before the event is signalled, so a waiter that wakes finds the
        // request already processed.
        control->done(status, static_cast<ULONG_PTR>(done.information), true);
        if (control->event != nullptr) {
            events.SignalHere(control->event);
        }
    }

    // The daemon went away: the requests it held end, so no waiter hangs.
    void AbandonControls() {
        std::map<uint64_t, PendingControl> abandoned;
        {
            std::lock_guard lock(controlLock);
            // Takes every pending entry at once; the completions then run without controlLock
            // held.
            abandoned.swap(pendingControls);
        }
        for (auto& [id, control] : abandoned) {
            control.done(STATUS_CONNECTION_DISCONNECTED, 0, true);
            if (control.event != nullptr) {
                events.SignalHere(control.event);
            }
        }
    }

    // Runs on the background thread until a receive fails, either because the daemon closed or
    // because the destructor shut the socket down. Other message types are ignored.
    void ReadMain() {
        DaemonReceived message;
        while (ReceiveDaemonMessage(main.Get(), &message)) {
            if (message.type == DaemonMessage::ControlDone) {
                FinishControl(message);
            } else if (message.type == DaemonMessage::InterfaceChange) {
                Deliver(message);
            } else if (message.type == DaemonMessage::ViewGone) {
                DaemonMemoryRequest view{};
                if (message.Fixed(&view)) {
                    memory.Withdraw(view.address, view.bytes);
                }
            }
        }
        // Set before the requests are abandoned, so no new thread connection is attempted.
        broken = true;
        AbandonControls();
    }

    void EndSubscription(uint64_t id) {
        {
            std::unique_lock lock(subscriptionLock);
            // Erased first, so no new delivery for this id can start; the wait then covers only
            // one that is already running. On the callback's own thread it does not wait.
            subscriptions.erase(id);
            subscriptionIdle.wait(
                lock, [&] { return delivering != id || deliveringThread == std::this_thread::get_id(); });
        }
        // Unsubscribe goes on the main connection, and a failed send is ignored.
        if (!broken) {
            DaemonInterfaceClass request{};
            request.subscription = id;
            std::lock_guard sending(mainSending);
            SendDaemonMessage(main.Get(), DaemonMessage::Unsubscribe, request);
        }
    }
};

namespace {

// Its shared core lets the subscription end cleanly after the transport itself is gone; destroying
// it ends the subscription.
class DaemonSubscription final : public KxInterfaceSubscription {
public:
    DaemonSubscription(std::shared_ptr<DaemonTransport::Core> core, uint64_t id)
        : core_(std::move(core)), id_(id) {}
    ~DaemonSubscription() override { core_->EndSubscription(id_); }
    DaemonSubscription(const DaemonSubscription&) = delete;
    DaemonSubscription& operator=(const DaemonSubscription&) = delete;

private:
    std::shared_ptr<DaemonTransport::Core> core_;
    uint64_t id_;
};

} // namespace

std::shared_ptr<DaemonTransport> DaemonTransport::Connect(const std::string& socketPath) {
    int error = 0;
    std::string refusal;
    UniqueFd main(ConnectDaemonSocket(socketPath, &error, &refusal));
    // A refusal ends the connection attempt even if a descriptor came back.
    if (!refusal.empty()) {
        // The program only learns that no device answers; the user must learn why.
        std::fprintf(stderr, "kalix16: %s\n", refusal.c_str());
        return nullptr;
    }
    uint64_t session = 0;
    if (main.Valid()) {
        // Access is granted before the hello, so it is in place for every request of the session.
        DaemonClientMemory::GrantDaemonAccess(main.Get());
    }
    if (!main.Valid() || !Greet(main.Get(), DaemonRole::Main, 0, &session)) {
        return nullptr;
    }
    auto core = std::make_shared<Core>();
    core->socketPath = socketPath;
    core->session = session;
    core->main = std::move(main);
    // The thread keeps the core alive: the transport may go while it delivers.
    try {
        // The lambda captures its own copy of the core.
        core->background = std::thread([core] { core->ReadMain(); });
    } catch (const std::system_error&) {
        // If the thread cannot start, no transport is returned and the core goes with this scope.
        return nullptr;
    }
    return std::shared_ptr<DaemonTransport>(new DaemonTransport(core));
}

DaemonTransport::DaemonTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Shutting the socket down makes ReadMain's receive fail, which abandons every pending request
// before the join returns.
DaemonTransport::~DaemonTransport() {
    core_->broken = true;
    shutdown(core_->main.Get(), SHUT_RDWR);
    // When the last reference is dropped on the background thread itself, joining would deadlock,
    // so the thread is detached.
    if (core_->background.get_id() == std::this_thread::get_id()) {
        core_->background.detach(); // dropped by a callback: the thread ends by itself
    } else {
        core_->background.join();
    }
    // Only the calling thread's link can be cleared here.
    if (t_link.core == core_.get()) {
        t_link.socket.Reset();
        t_link.core = nullptr;
    }
}

NTSTATUS DaemonTransport::OpenDevice(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                                     HANDLE* file) {
    *file = nullptr;
    // Paths over the daemon's limit are refused before sending; the path travels as the tail in
    // UTF-16 bytes.
    if (path.size() > kMaxDaemonPathChars) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    DaemonOpenDevice request{};
    request.desiredAccess = desiredAccess;
    request.shareAccess = shareAccess;
    request.pathChars = static_cast<uint32_t>(path.size());
    DaemonReply reply{};
    DaemonReceived received;
    const NTSTATUS status = core_->Call(DaemonMessage::OpenDevice, request, &reply, &received, path.data(),
                                        path.size() * sizeof(char16_t));
    if (NT_SUCCESS(status)) {
        *file = reinterpret_cast<HANDLE>(reply.value);
    }
    return status;
}

NTSTATUS DaemonTransport::DeviceControl(HANDLE file, ULONG ioControlCode, const void* input,
                                        ULONG inputLength, void* output, ULONG outputLength,
                                        ULONG_PTR* information) {
    *information = 0;
    // The method is the low two bits of the code; for example, 0x222006 & 3 is 2, which is
    // METHOD_OUT_DIRECT and takes this path.
    if ((ioControlCode & 3) == kMethodInDirect || (ioControlCode & 3) == kMethodOutDirect) {
        // The daemon cannot lock our pages: a direct request bounces as an overlapped one,
        // waited for here.
        struct Ended {
            std::mutex lock;
            std::condition_variable done;
            bool ended = false;
            NTSTATUS status = STATUS_SUCCESS;
            ULONG_PTR information = 0;
        };
        // The completion holds a share too, so the state lives until both the waiter and the
        // completion are done with it.
        auto ended = std::make_shared<Ended>();
        NTSTATUS status = DeviceControlOverlapped(
            file, ioControlCode, input, inputLength, output, outputLength, nullptr, 0,
            [ended](NTSTATUS result, ULONG_PTR bytes, bool) {
                std::lock_guard lock(ended->lock);
                ended->status = result;
                ended->information = bytes;
                ended->ended = true;
                ended->done.notify_all();
            },
            information);
        // Any status other than STATUS_PENDING is already final, with information set by the
        // overlapped call. A pending one blocks until ControlDone or AbandonControls runs the
        // completion.
        if (status == STATUS_PENDING) {
            std::unique_lock lock(ended->lock);
            ended->done.wait(lock, [&] { return ended->ended; });
            status = ended->status;
            *information = ended->information;
        }
        return status;
    }
    DaemonDeviceControl request{};
    request.file = reinterpret_cast<uint64_t>(file);
    request.ioControlCode = ioControlCode;
    request.input = reinterpret_cast<uint64_t>(input);
    request.inputLength = inputLength;
    request.output = reinterpret_cast<uint64_t>(output);
    request.outputLength = outputLength;
    std::vector<uint8_t> attached;
    // Small readable input goes along with the request; larger or unreadable input is sent only by
    // address, and the call does not fail here.
    if (input != nullptr && inputLength > 0 && inputLength <= kMaxAttachedInput) {
        attached.resize(inputLength);
        if (NT_SUCCESS(DaemonClientMemory::Read(request.input, attached.data(), inputLength))) {
            request.flags |= kDaemonInputAttached;
        } else {
            attached.clear();
        }
    }
    // The flag is set only if the caller's output passes the write probe now.
    if (output != nullptr && outputLength > 0 &&
        NT_SUCCESS(DaemonClientMemory::Probe(request.output, outputLength, true))) {
        request.flags |= kDaemonOutputWritable;
    }
    DaemonReply reply{};
    DaemonReceived received;
    const NTSTATUS status = core_->Call(DaemonMessage::DeviceControl, request, &reply, &received,
                                        attached.data(), attached.size());
    // After a lost connection `reply` may be unfilled, so information stays 0.
    if (status != STATUS_CONNECTION_DISCONNECTED) {
        *information = static_cast<ULONG_PTR>(reply.information);
    }
    return status;
}

NTSTATUS DaemonTransport::StreamOverlapped(HANDLE file, ULONG ioControlCode, const void* input,
                                           ULONG inputLength, ULONG outputLength, HANDLE event, ULONG_PTR key,
                                           DeviceControlCompletion done, ULONG_PTR* information) {
    // The header and a write's bytes travel with the request; the daemon's copy is what
    // the driver locks (host/daemon/overlapped_bounce.h).
    KSSTREAM_HEADER header{};
    const uint64_t headerAddress = reinterpret_cast<uint64_t>(input);
    // A stream request's input is exactly one KSSTREAM_HEADER and it has no output buffer.
    if (inputLength != sizeof header || outputLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The header must be readable now and writable too, since the completion writes it back.
    if (!NT_SUCCESS(DaemonClientMemory::Read(headerAddress, &header, sizeof header)) ||
        !NT_SUCCESS(DaemonClientMemory::Probe(headerAddress, sizeof header, true))) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (header.Size != sizeof header || header.DataUsed > header.FrameExtent) {
        return STATUS_INVALID_PARAMETER;
    }
    // Written as a subtraction so FrameExtent plus the header size cannot overflow.
    if (header.FrameExtent > kMaxDaemonMemoryBytes - sizeof header) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Only the two stream codes reach this function, so anything but a read is a write.
    const bool read = ioControlCode == IOCTL_KS_READ_STREAM;
    const auto data = reinterpret_cast<uint64_t>(header.Data);
    // A write sends the header followed by DataUsed bytes; a read sends the header alone.
    std::vector<uint8_t> sent(sizeof header + (read ? 0 : header.DataUsed));
    std::memcpy(sent.data(), &header, sizeof header);
    // A read probes the whole FrameExtent as writable; a write copies its DataUsed bytes now.
    if (read
            ? header.FrameExtent > 0 && !NT_SUCCESS(DaemonClientMemory::Probe(data, header.FrameExtent, true))
            : header.DataUsed > 0 &&
                  !NT_SUCCESS(DaemonClientMemory::Read(data, sent.data() + sizeof header, header.DataUsed))) {
        return STATUS_ACCESS_VIOLATION;
    }
    DaemonOverlappedControl request{};
    {
        std::lock_guard lock(core_->controlLock);
        request.requestId = core_->nextControl++;
        // Recorded before the request is sent, so a ControlDone that arrives on the main
        // connection before this reply still finds it.
        core_->pendingControls[request.requestId] =
            PendingControl{headerAddress, 0, event, std::move(done), true, data};
    }
    request.file = reinterpret_cast<uint64_t>(file);
    request.key = key;
    request.event = reinterpret_cast<uint64_t>(event);
    request.ioControlCode = ioControlCode;
    request.inputLength = sizeof header;
    request.outputLength = 0;
    DaemonReply reply{};
    DaemonReceived received;
    NTSTATUS status = core_->Call(DaemonMessage::DeviceControlOverlapped, request, &reply, &received,
                                  sent.data(), sent.size());
    // The completion arrives later as a ControlDone on the background thread.
    if (status == STATUS_PENDING) {
        return status;
    }
    // If the entry is already gone, it was taken by abandonment, and only the status is returned.
    std::optional<PendingControl> control = core_->TakeControl(request.requestId);
    if (status == STATUS_CONNECTION_DISCONNECTED || !control) {
        return status;
    }
    size_t bytes = 0;
    // The reply's tail carries the header and read data, just as a ControlDone would.
    const uint8_t* tail = received.Tail<DaemonReply>(&bytes);
    *information = static_cast<ULONG_PTR>(reply.information);
    status = CopyBackOf(*control, status, tail, bytes);
    // The event is not signalled when the copy-back failed.
    if (event != nullptr && status != STATUS_ACCESS_VIOLATION) {
        core_->events.SignalHere(event);
    }
    return status;
}

NTSTATUS DaemonTransport::DeviceControlOverlapped(HANDLE file, ULONG ioControlCode, const void* input,
                                                  ULONG inputLength, void* output, ULONG outputLength,
                                                  HANDLE event, ULONG_PTR key, DeviceControlCompletion done,
                                                  ULONG_PTR* information) {
    *information = 0;
    // The method is the code's low two bits, as in DeviceControl.
    const ULONG method = ioControlCode & 3;
    if (ioControlCode == IOCTL_KS_WRITE_STREAM || ioControlCode == IOCTL_KS_READ_STREAM) {
        return StreamOverlapped(file, ioControlCode, input, inputLength, outputLength, event, key,
                                std::move(done), information);
    }
    if (method == kMethodNeither) {
        // Its driver reaches the caller's own addresses while it dispatches: served as a
        // synchronous request, which ends before the call returns.
        return DeviceControl(file, ioControlCode, input, inputLength, output, outputLength, information);
    }
    // A direct request sends the output buffer's current bytes too, after the input.
    const bool direct = method != kMethodBuffered;
    const uint64_t outputAddress = reinterpret_cast<uint64_t>(output);
    // The sum is taken in 64 bits; in ULONG, for example, 0xFFFFFFFF plus 2 would wrap to 1 and
    // pass.
    if (uint64_t{inputLength} + (direct ? outputLength : 0) > kMaxDaemonMemoryBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The bytes the driver may read, checked and copied here: the daemon's copy is the
    // request's buffer (host/daemon/overlapped_bounce.h).
    std::vector<uint8_t> sent(inputLength + (direct ? outputLength : 0));
    if (inputLength > 0 &&
        !NT_SUCCESS(DaemonClientMemory::Read(reinterpret_cast<uint64_t>(input), sent.data(), inputLength))) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (outputLength > 0) {
        // An IN_DIRECT output is only read by the driver, so it is probed without write access.
        const bool writes = method != kMethodInDirect;
        if (output == nullptr ||
            !NT_SUCCESS(DaemonClientMemory::Probe(outputAddress, outputLength, writes)) ||
            (direct &&
             !NT_SUCCESS(DaemonClientMemory::Read(outputAddress, sent.data() + inputLength, outputLength)))) {
            return STATUS_ACCESS_VIOLATION;
        }
    }
    DaemonOverlappedControl request{};
    {
        std::lock_guard lock(core_->controlLock);
        request.requestId = core_->nextControl++;
        // The stream fields keep their defaults (false, 0), so the completion uses CopyBack.
        core_->pendingControls[request.requestId] =
            PendingControl{outputAddress, outputLength, event, std::move(done)};
    }
    request.file = reinterpret_cast<uint64_t>(file);
    request.key = key;
    request.event = reinterpret_cast<uint64_t>(event);
    request.ioControlCode = ioControlCode;
    request.inputLength = inputLength;
    request.outputLength = outputLength;
    DaemonReply reply{};
    DaemonReceived received;
    NTSTATUS status = core_->Call(DaemonMessage::DeviceControlOverlapped, request, &reply, &received,
                                  sent.data(), sent.size());
    if (status == STATUS_PENDING) {
        return status;
    }
    // Over at once (or never started): no ControlDone follows.
    core_->TakeControl(request.requestId);
    if (status == STATUS_CONNECTION_DISCONNECTED) {
        return status;
    }
    size_t bytes = 0;
    const uint8_t* tail = received.Tail<DaemonReply>(&bytes);
    *information = static_cast<ULONG_PTR>(reply.information);
    status = CopyBack(status, outputAddress, outputLength, tail, bytes);
    if (event != nullptr && status != STATUS_ACCESS_VIOLATION) {
        core_->events.SignalHere(event);
    }
    return status;
}

// On success, the daemon's information field is the number of requests cancelled.
NTSTATUS DaemonTransport::CancelIo(HANDLE file, ULONG_PTR key, ULONG* cancelled) {
    *cancelled = 0;
    DaemonCancelIo request{reinterpret_cast<uint64_t>(file), key};
    DaemonReply reply{};
    DaemonReceived received;
    const NTSTATUS status = core_->Call(DaemonMessage::CancelIo, request, &reply, &received);
    if (NT_SUCCESS(status)) {
        *cancelled = static_cast<ULONG>(reply.information);
    }
    return status;
}

NTSTATUS DaemonTransport::Close(HANDLE handle) {
    DaemonHandleRequest request{reinterpret_cast<uint64_t>(handle)};
    DaemonReply reply{};
    DaemonReceived received;
    const NTSTATUS status = core_->Call(DaemonMessage::Close, request, &reply, &received);
    if (NT_SUCCESS(status)) {
        // The handle is forgotten locally only after the daemon confirms the close.
        core_->events.Remove(handle);
    }
    return status;
}

NTSTATUS DaemonTransport::CreateEvent(bool manualReset, bool initialState, HANDLE* event) {
    *event = nullptr;
    DaemonCreateEvent request{manualReset ? 1u : 0u, initialState ? 1u : 0u};
    DaemonReply reply{};
    DaemonReceived received;
    const NTSTATUS status = core_->Call(DaemonMessage::CreateEvent, request, &reply, &received);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A success without an eventfd becomes a failure, and the event is not recorded.
    if (!received.descriptor.Valid()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *event = reinterpret_cast<HANDLE>(reply.value);
    core_->events.Add(*event, std::move(received.descriptor), manualReset);
    return STATUS_SUCCESS;
}

NTSTATUS DaemonTransport::SetEvent(HANDLE event) {
    DaemonHandleRequest request{reinterpret_cast<uint64_t>(event)};
    DaemonReply reply{};
    DaemonReceived received;
    return core_->Call(DaemonMessage::SetEvent, request, &reply, &received);
}

NTSTATUS DaemonTransport::ResetEvent(HANDLE event) {
    DaemonHandleRequest request{reinterpret_cast<uint64_t>(event)};
    DaemonReply reply{};
    DaemonReceived received;
    return core_->Call(DaemonMessage::ResetEvent, request, &reply, &received);
}

NTSTATUS DaemonTransport::Wait(const HANDLE* events, ULONG count, bool waitAll, ULONG timeoutMs) {
    return core_->events.Wait(events, count, waitAll, timeoutMs);
}

// The tail holds reply.information links, each a uint32 character count followed by that many
// UTF-16 units; for example, "ab" and "c" take 4+4+4+2 = 14 bytes. A truncated list clears the
// result and gives STATUS_DATA_ERROR, and any trailing bytes are ignored.
NTSTATUS DaemonTransport::EnumerateInterfaces(const GUID& interfaceClass,
                                              std::vector<std::u16string>* links) {
    links->clear();
    DaemonInterfaceClass request{};
    request.interfaceClass = interfaceClass;
    DaemonReply reply{};
    DaemonReceived received;
    const NTSTATUS status = core_->Call(DaemonMessage::EnumerateInterfaces, request, &reply, &received);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t bytes = 0;
    const uint8_t* at = received.Tail<DaemonReply>(&bytes);
    for (uint64_t i = 0; i < reply.information; ++i) {
        uint32_t chars = 0;
        if (bytes < sizeof chars) {
            links->clear();
            return STATUS_DATA_ERROR;
        }
        std::memcpy(&chars, at, sizeof chars);
        at += sizeof chars;
        bytes -= sizeof chars;
        if (bytes < chars * sizeof(char16_t)) {
            links->clear();
            return STATUS_DATA_ERROR;
        }
        std::u16string link(chars, u'\0');
        std::memcpy(link.data(), at, chars * sizeof(char16_t));
        at += chars * sizeof(char16_t);
        bytes -= chars * sizeof(char16_t);
        links->push_back(std::move(link));
    }
    return STATUS_SUCCESS;
}

NTSTATUS DaemonTransport::SubscribeInterfaceChanges(const GUID& interfaceClass,
                                                    InterfaceChangeCallback callback,
                                                    std::unique_ptr<KxInterfaceSubscription>* subscription) {
    subscription->reset();
    uint64_t id = 0;
    {
        // Recorded before the daemon hears of it, so no early change is dropped.
        std::lock_guard lock(core_->subscriptionLock);
        id = core_->nextSubscription++;
        core_->subscriptions[id] = std::make_shared<Subscription>(Subscription{std::move(callback)});
    }
    DaemonInterfaceClass request{};
    request.interfaceClass = interfaceClass;
    request.subscription = id;
    DaemonReply reply{};
    DaemonReceived received;
    const NTSTATUS status = core_->Call(DaemonMessage::Subscribe, request, &reply, &received);
    if (!NT_SUCCESS(status)) {
        // A refused subscription removes its entry, so its callback never runs.
        std::lock_guard lock(core_->subscriptionLock);
        core_->subscriptions.erase(id);
        return status;
    }
    *subscription = std::make_unique<DaemonSubscription>(core_, id);
    return STATUS_SUCCESS;
}

} // namespace kalix::win32
