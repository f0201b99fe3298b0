/*
 * Serves one connected program by running a kernel process for it and passing its requests on.
 * Create builds the session and its process. RunMain then polls the main socket together with the
 * outbox's eventfd: it sends what other threads Posted and acts on Unsubscribe, and when the
 * connection ends it ends the session. Each thread connection admitted by AddThread runs
 * ServeThread, which sends every request through Serve to a handler that calls into the process.
 * Kernel events get EventMirrors whose eventfd a signal hook writes, and subscriptions post
 * interface changes to the shared outbox. lock_ guards the socket set and the tables, and End must
 * drain the thread connections before it takes down subscriptions, the process and the mirrors.
 */
#include "host/daemon/client_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "host/daemon/overlapped_bounce.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/kernel.h"
#include "platform/nt/process_io.h"

namespace kalix::host::daemon {

using wire::DaemonMessage;
using wire::DaemonReceived;
using wire::DaemonReply;

// What waits for the main connection: queued by any thread, sent by RunMain.
class SessionOutbox final : public RemoteOutbox {
public:
    // If eventfd fails, wake_ holds a negative descriptor, and Create turns that down through
    // WakeFd() < 0.
    SessionOutbox() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // After Close, posts are dropped, so a subscription callback racing End cannot queue for a
    // session that no longer sends. Each post adds 1 to the eventfd counter, which keeps POLLIN
    // raised until Take reads it. A failed write is ignored because a counter that is already
    // nonzero wakes the reader anyway.
    void Post(DaemonMessage type, std::vector<uint8_t> payload) override {
        std::lock_guard lock(lock_);
        if (closed_) {
            return;
        }
        queue_.emplace_back(type, std::move(payload));
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
    }

    // The counter is read before the queue is taken. A Post landing between the read and the lock
    // still has its message taken now, and its count only wakes the next poll to an empty queue.
    // In the opposite order, that Post's wake-up could be consumed while its message stays queued
    // until some later Post.
    std::deque<std::pair<DaemonMessage, std::vector<uint8_t>>> Take() {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = read(wake_.Get(), &count, sizeof count);
        std::lock_guard lock(lock_);
        return std::exchange(queue_, {});
    }

    // Pending messages are dropped along with closing, and every later Post returns early.
    void Close() {
        std::lock_guard lock(lock_);
        closed_ = true;
        queue_.clear();
    }

    int WakeFd() const { return wake_.Get(); }

private:
    wire::UniqueFd wake_;
    std::mutex lock_;
    bool closed_ = false;
    std::deque<std::pair<DaemonMessage, std::vector<uint8_t>>> queue_;
};

// Pairs a kernel event, which the session holds a reference on, with the eventfd handed to the
// program. The spin lock makes the hook's check-and-write and ResetEvent's clear-and-drain
// exclusive of each other.
struct EventMirror {
    PKEVENT event; // referenced
    wire::UniqueFd descriptor;
    KSPIN_LOCK lock;
};

// This is what DeliverChange receives. The shared outbox stays alive while the registration
// exists, id is the program's subscription number echoed in each change, and registration is what
// unregistering needs.
struct SubscriptionContext {
    std::shared_ptr<SessionOutbox> outbox;
    uint64_t id;
    PVOID registration;
};

namespace {

// Turns a 64-bit wire value back into a HANDLE, reversing the casts to uint64_t in OpenDevice and
// CreateEvent.
HANDLE HandleOf(uint64_t value) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

// Reads /proc/<pid>/comm and gives "?" when the file cannot be read or is empty.
std::string ProgramName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "?" : name;
}

// Adds 1 to the eventfd counter and retries only when a signal interrupts the write.
void WriteSignal(int fd) {
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

// On every KeSetEvent of a program's event, at up to DISPATCH_LEVEL. An event reset
// since the signal (or whose signal a kernel waiter took) stays quiet.
void SignalEventDescriptor(PVOID context) {
    auto* mirror = static_cast<EventMirror*>(context);
    KIRQL old;
    KeAcquireSpinLock(&mirror->lock, &old);
    // Because the state is read under the mirror's lock, a ResetEvent that ran after KeSetEvent is
    // seen here, and no readiness is written after its drain.
    if (KeReadStateEvent(mirror->event) != 0) {
        WriteSignal(mirror->descriptor.Get());
    }
    KeReleaseSpinLock(&mirror->lock, old);
}

// The payload is the fixed header followed by the link's UTF-16 characters, with no terminator.
// For example, a link Length of 40 bytes gives linkChars 20 and a payload of sizeof fixed + 40.
void DeliverChange(const KxDeviceInterfaceChange* change, PVOID context) {
    auto* subscription = static_cast<SubscriptionContext*>(context);
    const PCUNICODE_STRING link = change->symbolicLinkName;
    wire::DaemonInterfaceChange fixed{};
    fixed.interfaceClass = change->interfaceClassGuid;
    fixed.subscription = subscription->id;
    fixed.arrival = change->arrival ? 1 : 0;
    fixed.linkChars = link->Length / sizeof(WCHAR);
    std::vector<uint8_t> payload(sizeof fixed + link->Length);
    std::memcpy(payload.data(), &fixed, sizeof fixed);
    std::memcpy(payload.data() + sizeof fixed, link->Buffer, link->Length);
    subscription->outbox->Post(DaemonMessage::InterfaceChange, std::move(payload));
}

// The hook is cleared first so SignalEventDescriptor cannot run on a freed mirror. Then the
// reference taken in CreateEvent is dropped, and only then is the mirror freed.
void EndMirror(EventMirror* mirror) {
    KxClearEventSignalHook(mirror->event);
    ObDereferenceObject(mirror->event);
    delete mirror;
}

} // namespace

ClientSession::ClientSession(pid_t pid, uint64_t id, int mainSocket)
    : pid_(pid), id_(id), outbox_(std::make_shared<SessionOutbox>()), mainSocket_(mainSocket) {}

std::shared_ptr<ClientSession> ClientSession::Create(pid_t pid, uint64_t id, int mainSocket,
                                                     NTSTATUS* status) {
    // Built with new because the constructor is private.
    std::shared_ptr<ClientSession> session(new ClientSession(pid, id, mainSocket));
    // Without a wake eventfd, RunMain could never learn of posted messages, so the session is
    // refused.
    if (session->outbox_->WakeFd() < 0) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    // For example, pid 1234 whose comm reads "synth" gives the name "synth (1234)".
    const std::string name = ProgramName(pid) + " (" + std::to_string(pid) + ")";
    *status =
        CreateRemoteProcess(name, session->outbox_, mainSocket, pid, &session->process_, &session->space_);
    if (!NT_SUCCESS(*status)) {
        return nullptr;
    }
    KxKernelLog("kalix16d: program " + name + " connected");
    return session;
}

// End returns at once when RunMain already ran it, because process_ is null by then.
ClientSession::~ClientSession() {
    End(); // nothing left to do when RunMain ended the session
}

void ClientSession::RunMain() {
    // The socket is read under the lock because Disconnect touches mainSocket_ from other threads.
    // The copy is what poll uses.
    int socket;
    {
        std::lock_guard lock(lock_);
        socket = mainSocket_;
    }
    bool open = socket >= 0;
    while (open) {
        // Waits with no timeout on two things: input from the program and posted messages.
        pollfd polled[2] = {{socket, POLLIN, 0}, {outbox_->WakeFd(), POLLIN, 0}};
        if (poll(polled, 2, -1) < 0) {
            // EINTR just polls again; any other poll error ends the session.
            open = errno == EINTR;
            continue;
        }
        if ((polled[1].revents & POLLIN) != 0) {
            // Every queued message is taken. Once a send fails, open is false, and the
            // short-circuit skips sending the rest.
            for (auto& [type, payload] : outbox_->Take()) {
                open = open && wire::SendDaemonMessage(socket, type, payload.data(), payload.size());
            }
        }
        // Any revents, including POLLHUP or POLLERR, leads to a receive, and a failed receive ends
        // the loop. Only Unsubscribe is acted on here; other one-way types are read and dropped.
        if (open && polled[0].revents != 0) {
            DaemonReceived message;
            open = wire::ReceiveDaemonMessage(socket, &message);
            wire::DaemonInterfaceClass request{};
            if (open && message.type == DaemonMessage::Unsubscribe && message.Fixed(&request)) {
                Unsubscribe(request.subscription);
            }
        }
    }
    {
        std::lock_guard lock(lock_);
        // Cleared before End so a later Disconnect does not shut down a descriptor the caller may
        // have closed or reused.
        mainSocket_ = -1;
    }
    End();
}

// shutdown rather than close: RunMain's poll wakes while its descriptor stays valid, and its
// receive then fails.
void ClientSession::Disconnect() {
    std::lock_guard lock(lock_);
    if (mainSocket_ >= 0) {
        shutdown(mainSocket_, SHUT_RDWR);
    }
}

// ending_ is checked under the same lock End takes, so every socket admitted here is covered by
// End's shutdown sweep and wait. With 256 open, the 257th is refused.
NTSTATUS ClientSession::AddThread(int socket) {
    std::lock_guard lock(lock_);
    if (ending_) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    if (threadSockets_.size() >= kMaxThreadConnections) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    threadSockets_.insert(socket);
    return STATUS_SUCCESS;
}

// Serves one request at a time, each inside its own RemoteCallScope. The loop stops when a receive
// fails, a reply cannot be sent, or the remote call broke.
void ClientSession::ServeThread(int socket) {
    DaemonReceived request;
    while (wire::ReceiveDaemonTurn(socket, &request)) {
        RemoteCallScope call(space_, socket);
        if (!Serve(socket, request) || call.Broken()) {
            break;
        }
    }
    // Erasing and notifying under the lock is what lets End's wait see the set empty.
    std::lock_guard lock(lock_);
    threadSockets_.erase(socket);
    threadsGone_.notify_all();
}

// Later calls do nothing once process_ is null. The order matters: thread connections are stopped,
// then subscriptions, then the process, then the event mirrors, and last the process reference.
void ClientSession::End() {
    std::map<uint64_t, SubscriptionContext*> subscriptions;
    std::map<HANDLE, EventMirror*> events;
    {
        std::unique_lock lock(lock_);
        if (process_ == nullptr) {
            return;
        }
        ending_ = true;
        // Shutting a socket down makes ServeThread's next receive fail. The wait gives up lock_
        // while blocked, so those threads can erase themselves.
        for (int socket : threadSockets_) {
            shutdown(socket, SHUT_RDWR);
        }
        threadsGone_.wait(lock, [&] { return threadSockets_.empty(); });
        // Subscriptions are taken out under the lock and unregistered outside it.
        subscriptions.swap(subscriptions_);
    }
    // Closed before unregistering, so a change delivered during unregistration is dropped instead
    // of queued.
    outbox_->Close();
    for (auto& [id, subscription] : subscriptions) {
        KxUnregisterDeviceInterfaceNotification(subscription->registration);
        delete subscription;
    }
    // The drivers' exit routines release what the program registered.
    KxTerminateProcess(process_, STATUS_SUCCESS);
    {
        std::lock_guard lock(lock_);
        // Mirrors are taken only after termination, so their hooks are cleared once the process is
        // gone.
        events.swap(events_);
    }
    for (auto& [handle, mirror] : events) {
        EndMirror(mirror);
    }
    KxKernelLog("kalix16d: program " + std::string(KxProcessName(process_)) +
                " ended; its process is terminated");
    PEPROCESS process = nullptr;
    {
        std::lock_guard lock(lock_);
        // process_ is nulled under the lock before the reference is dropped, so a second End
        // returns early.
        std::swap(process, process_);
    }
    ObDereferenceObject(process);
}

// Each handler fills the status and possibly value, information, extra bytes or a descriptor (only
// CreateEvent sets one). A reply is sent even for unsupported types, and false means only that the
// reply could not be sent.
bool ClientSession::Serve(int socket, const DaemonReceived& request) {
    DaemonReply reply{};
    std::vector<uint8_t> extra;
    wire::UniqueFd descriptor;
    wire::DaemonHandleRequest handle{};
    switch (request.type) {
    case DaemonMessage::OpenDevice:
        reply.status = OpenDevice(request, &reply.value);
        break;
    case DaemonMessage::DeviceControl:
        reply.status = DeviceControl(request, &reply.information);
        break;
    case DaemonMessage::Close:
        reply.status = request.Fixed(&handle) ? Close(HandleOf(handle.handle)) : STATUS_INVALID_PARAMETER;
        break;
    case DaemonMessage::CreateEvent:
        reply.status = CreateEvent(request, &reply.value, &descriptor);
        break;
    case DaemonMessage::SetEvent:
        // The event's signal hook then writes its mirror's eventfd.
        reply.status = request.Fixed(&handle) ? KxProcessSetEvent(process_, HandleOf(handle.handle))
                                              : STATUS_INVALID_PARAMETER;
        break;
    case DaemonMessage::ResetEvent:
        reply.status =
            request.Fixed(&handle) ? ResetEvent(HandleOf(handle.handle)) : STATUS_INVALID_PARAMETER;
        break;
    case DaemonMessage::EnumerateInterfaces:
        reply.status = Enumerate(request, &reply.information, &extra);
        break;
    case DaemonMessage::Subscribe:
        reply.status = Subscribe(request);
        break;
    case DaemonMessage::DeviceControlOverlapped:
        reply.status = DeviceControlOverlapped(request, &reply.information, &extra);
        break;
    case DaemonMessage::CancelIo:
        reply.status = CancelIo(request, &reply.information);
        break;
    default:
        reply.status = STATUS_NOT_SUPPORTED;
        break;
    }
    return wire::SendDaemonMessage(socket, DaemonMessage::Reply, reply, extra.data(), extra.size(),
                                   descriptor.Get());
}

NTSTATUS ClientSession::OpenDevice(const DaemonReceived& request, uint64_t* handle) {
    wire::DaemonOpenDevice open{};
    // The fixed part gives the path length and access.
    if (!request.Fixed(&open)) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t bytes = 0;
    const uint8_t* path = request.Tail<wire::DaemonOpenDevice>(&bytes);
    // The tail must be exactly pathChars UTF-16 units. For example, 12 characters need 24 bytes.
    if (open.pathChars > wire::kMaxDaemonPathChars || bytes != open.pathChars * sizeof(WCHAR)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string name(open.pathChars, u'\0');
    std::memcpy(name.data(), path, bytes);
    // Length and MaximumLength are both the byte count, with no terminator.
    const UNICODE_STRING unicode{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), name.data()};
    HANDLE file = nullptr;
    const NTSTATUS status =
        KxProcessOpenDevice(process_, &unicode, open.desiredAccess, open.shareAccess, &file);
    *handle = reinterpret_cast<uint64_t>(file);
    return status;
}

NTSTATUS ClientSession::DeviceControl(const DaemonReceived& request, uint64_t* information) {
    wire::DaemonDeviceControl control{};
    if (!request.Fixed(&control)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Tells the remote-call layer which input bytes came with the request and which output range
    // the program marked writable.
    RemoteCallPrefetch prefetch;
    size_t attached = 0;
    const uint8_t* bytes = request.Tail<wire::DaemonDeviceControl>(&attached);
    if ((control.flags & wire::kDaemonInputAttached) != 0) {
        // Attached input must match inputLength exactly.
        if (attached != control.inputLength) {
            return STATUS_INVALID_PARAMETER;
        }
        prefetch.input = control.input;
        prefetch.inputBytes = bytes;
        prefetch.inputLength = control.inputLength;
    }
    // The mark covers no more than one memory request can move: a longer output must
    // fail its probe instead of making the kernel set aside a buffer for all of it.
    if ((control.flags & wire::kDaemonOutputWritable) != 0 &&
        control.outputLength <= wire::kMaxDaemonMemoryBytes) {
        prefetch.output = control.output;
        prefetch.outputLength = control.outputLength;
    }
    SetRemoteCallPrefetch(prefetch);
    IO_STATUS_BLOCK ioStatus{};
    // The driver receives the program's own addresses; the prefetch serves them.
    const NTSTATUS status = KxProcessDeviceControl(
        process_, HandleOf(control.file), control.ioControlCode, reinterpret_cast<PVOID>(control.input),
        control.inputLength, reinterpret_cast<PVOID>(control.output), control.outputLength, &ioStatus);
    *information = ioStatus.Information;
    return status;
}

NTSTATUS ClientSession::DeviceControlOverlapped(const DaemonReceived& request, uint64_t* information,
                                                std::vector<uint8_t>* output) {
    wire::DaemonOverlappedControl control{};
    // The program's event is reset before submitting, so it is unsignalled until this request
    // completes. If the fixed part cannot be read, the reset is skipped and SubmitOverlapped gets
    // the request as it came.
    if (request.Fixed(&control) && control.event != 0) {
        const NTSTATUS status = ResetEvent(HandleOf(control.event));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return SubmitOverlapped(process_, outbox_, request, information, output);
}

NTSTATUS ClientSession::CancelIo(const DaemonReceived& request, uint64_t* count) {
    wire::DaemonCancelIo cancel{};
    if (!request.Fixed(&cancel)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG cancelled = 0;
    const NTSTATUS status =
        KxProcessCancelIo(process_, HandleOf(cancel.file), static_cast<ULONG_PTR>(cancel.key), &cancelled);
    *count = cancelled;
    return status;
}

NTSTATUS ClientSession::Close(HANDLE handle) {
    const NTSTATUS status = KxProcessClose(process_, handle);
    // The mirror is taken down only when the kernel handle really closed.
    if (NT_SUCCESS(status)) {
        EventMirror* mirror = nullptr;
        {
            std::lock_guard lock(lock_);
            auto it = events_.find(handle);
            if (it != events_.end()) {
                mirror = it->second;
                events_.erase(it);
            }
        }
        if (mirror != nullptr) {
            EndMirror(mirror);
        }
    }
    return status;
}

NTSTATUS ClientSession::CreateEvent(const DaemonReceived& request, uint64_t* handle,
                                    wire::UniqueFd* descriptor) {
    wire::DaemonCreateEvent create{};
    if (!request.Fixed(&create)) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE made = nullptr;
    NTSTATUS status =
        KxProcessCreateEvent(process_, create.manualReset != 0, create.initialState != 0, &made);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID object = nullptr;
    // The session's own reference, taken in KernelMode with no access check, is what the mirror
    // holds until EndMirror.
    status = KxProcessReferenceObjectByHandle(process_, made, 0, *ExEventObjectType, KernelMode, &object);
    auto* mirror = new (std::nothrow)
        EventMirror{static_cast<PKEVENT>(object),
                    wire::UniqueFd(eventfd(create.initialState != 0 ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)),
                    {}};
    if (NT_SUCCESS(status) && (mirror == nullptr || !mirror->descriptor.Valid())) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        KeInitializeSpinLock(&mirror->lock);
        status = KxSetEventSignalHook(mirror->event, SignalEventDescriptor, mirror);
    }
    // Any failure undoes everything: the reference, the mirror and the handle just made.
    if (!NT_SUCCESS(status)) {
        if (object != nullptr) {
            ObDereferenceObject(object);
        }
        delete mirror;
        KxProcessClose(process_, made);
        return status;
    }
    // The program gets a duplicate, and the mirror keeps its own descriptor for the hook and
    // ResetEvent.
    descriptor->Reset(dup(mirror->descriptor.Get()));
    {
        std::lock_guard lock(lock_);
        events_[made] = mirror;
    }
    *handle = reinterpret_cast<uint64_t>(made);
    return descriptor->Valid() ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS ClientSession::ResetEvent(HANDLE handle) {
    PVOID object = nullptr;
    // Referenced in UserMode with EVENT_MODIFY_STATE, so the handle is checked as the program's
    // own access would be.
    NTSTATUS status = KxProcessReferenceObjectByHandle(process_, handle, EVENT_MODIFY_STATE,
                                                       *ExEventObjectType, UserMode, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EventMirror* mirror = nullptr;
    {
        std::lock_guard lock(lock_);
        auto it = events_.find(handle);
        mirror = it != events_.end() ? it->second : nullptr;
        if (mirror != nullptr) {
            KIRQL old;
            // Clearing and draining under the mirror's spin lock keeps the hook from writing
            // between the two.
            KeAcquireSpinLock(&mirror->lock, &old);
            KeClearEvent(mirror->event);
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = read(mirror->descriptor.Get(), &count, sizeof count);
            KeReleaseSpinLock(&mirror->lock, old);
        }
    }
    if (mirror == nullptr) {
        // An event with no mirror is just cleared.
        KeClearEvent(static_cast<PKEVENT>(object));
    }
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS ClientSession::Enumerate(const DaemonReceived& request, uint64_t* count,
                                  std::vector<uint8_t>* links) {
    wire::DaemonInterfaceClass query{};
    if (!request.Fixed(&query)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::vector<std::u16string> found = KxEnumerateDeviceInterfaces(query.interfaceClass);
    // Each record is a uint32 character count followed by the UTF-16 characters. For example, a
    // 30-character link takes 4 + 60 bytes.
    for (const std::u16string& link : found) {
        const auto chars = static_cast<uint32_t>(link.size());
        const size_t at = links->size();
        links->resize(at + sizeof chars + chars * sizeof(char16_t));
        std::memcpy(links->data() + at, &chars, sizeof chars);
        std::memcpy(links->data() + at + sizeof chars, link.data(), chars * sizeof(char16_t));
    }
    *count = found.size();
    return STATUS_SUCCESS;
}

NTSTATUS ClientSession::Subscribe(const DaemonReceived& request) {
    wire::DaemonInterfaceClass subscribe{};
    if (!request.Fixed(&subscribe)) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(lock_);
        // A subscription number already in use is refused.
        if (subscriptions_.count(subscribe.subscription) != 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto* context = new (std::nothrow) SubscriptionContext{outbox_, subscribe.subscription, nullptr};
    if (context == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Registered outside the lock, and recorded only after registration succeeds.
    const NTSTATUS status = KxRegisterDeviceInterfaceNotification(subscribe.interfaceClass, DeliverChange,
                                                                  context, false, &context->registration);
    if (!NT_SUCCESS(status)) {
        delete context;
        return status;
    }
    std::lock_guard lock(lock_);
    subscriptions_[subscribe.subscription] = context;
    return STATUS_SUCCESS;
}

void ClientSession::Unsubscribe(uint64_t subscription) {
    SubscriptionContext* context = nullptr;
    {
        std::lock_guard lock(lock_);
        auto it = subscriptions_.find(subscription);
        // An unknown number is ignored.
        if (it == subscriptions_.end()) {
            return;
        }
        context = it->second;
        subscriptions_.erase(it);
    }
    // Unregistered outside the lock, before the context is freed.
    KxUnregisterDeviceInterfaceNotification(context->registration);
    delete context;
}

} // namespace kalix::host::daemon
