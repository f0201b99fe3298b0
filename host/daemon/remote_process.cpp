#include "host/daemon/remote_process.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "host/daemon/direct_memory.h"
#include "platform/wire/daemon_socket.h"

namespace kalix::host::daemon {

using wire::DaemonMemoryReply;
using wire::DaemonMemoryRequest;
using wire::DaemonMessage;
using wire::DaemonReceived;

struct RemoteSpace {
    std::shared_ptr<RemoteOutbox> outbox;
    DirectMemory direct;
    std::mutex lock; // guards `exited`
    bool exited = false;
};

namespace {

struct CallLink {
    RemoteSpace* space = nullptr;
    int socket = -1;
    bool broken = false;
    bool sendLimited = false; // the socket's send limit was set for this call
    RemoteCallPrefetch prefetch;
};
thread_local CallLink t_call;

// How long a program may take to answer a memory request (the whole answer: one
// deadline, however the bytes trickle in) or to take each part of what the daemon sends
// during a call. The call holds a device's remove lock and a reference on its engine: a
// program stopped in the middle of a call must not hold them for ever. Past it the
// connection counts as broken and the request fails as for inaccessible memory.
constexpr int kMemoryAnswerSeconds = 10;

void SetExchangeTimeout(int socket, int seconds) {
    const timeval limit{seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The socket of the call this thread serves for `context`, or -1.
int CallSocket(void* context) {
    if (t_call.space != context || t_call.broken) {
        return -1;
    }
    return t_call.socket;
}

// One memory request and its reply; false (and the call marked broken) when the
// connection fails or the reply is not a memory reply.
bool Exchange(int socket, DaemonMessage type, const DaemonMemoryRequest& request, const void* data,
              size_t bytes, int descriptor, DaemonReceived* reply, DaemonMemoryReply* fixed) {
    if (type != DaemonMessage::MemoryProbe && type != DaemonMessage::MemoryRead) {
        t_call.prefetch = RemoteCallPrefetch{};
    }
    if (!t_call.sendLimited) {
        SetExchangeTimeout(socket, kMemoryAnswerSeconds);
        t_call.sendLimited = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kMemoryAnswerSeconds);
    if (!wire::SendDaemonMessage(socket, type, request, data, bytes, descriptor) ||
        !wire::ReceiveDaemonTurn(socket, reply, deadline) || reply->type != DaemonMessage::MemoryReply ||
        !reply->Fixed(fixed)) {
        t_call.broken = true;
        return false;
    }
    return true;
}

bool Inside(uint64_t start, uint64_t length, const void* address, SIZE_T bytes) {
    const auto at = reinterpret_cast<uint64_t>(address);
    return length > 0 && at >= start && bytes <= length && at - start <= length - bytes;
}

// The direct reach's answer as a status, or false to use the memory requests.
bool DirectStatus(DirectMemory::Result result, NTSTATUS* status) {
    switch (result) {
    case DirectMemory::Result::Done:
        *status = STATUS_SUCCESS;
        return true;
    case DirectMemory::Result::Fault:
    case DirectMemory::Result::Gone:
        *status = STATUS_ACCESS_VIOLATION;
        return true;
    case DirectMemory::Result::Unavailable:
        break;
    }
    return false;
}

bool Exited(void* context) {
    auto* space = static_cast<RemoteSpace*>(context);
    std::lock_guard lock(space->lock);
    return space->exited;
}

NTSTATUS Probe(void* context, const void* address, SIZE_T bytes, bool write) {
    const int socket = CallSocket(context);
    if (socket < 0 || Exited(context)) {
        return STATUS_ACCESS_VIOLATION;
    }
    const RemoteCallPrefetch& prefetch = t_call.prefetch;
    if (write ? Inside(prefetch.output, prefetch.outputLength, address, bytes)
              : Inside(prefetch.input, prefetch.inputLength, address, bytes)) {
        return STATUS_SUCCESS;
    }
    if (bytes > wire::kMaxDaemonMemoryBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS direct = STATUS_SUCCESS;
    // Writability cannot be learnt without writing: write probes stay requests.
    if (!write && DirectStatus(static_cast<RemoteSpace*>(context)->direct.ProbeRead(
                                   reinterpret_cast<uint64_t>(address), bytes),
                               &direct)) {
        return direct;
    }
    DaemonMemoryRequest request{};
    request.address = reinterpret_cast<uint64_t>(address);
    request.bytes = bytes;
    request.write = write ? 1 : 0;
    DaemonReceived reply;
    DaemonMemoryReply fixed{};
    if (!Exchange(socket, DaemonMessage::MemoryProbe, request, nullptr, 0, -1, &reply, &fixed)) {
        return STATUS_ACCESS_VIOLATION;
    }
    return NT_SUCCESS(fixed.status) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS Read(void* context, void* kernelTo, const void* userFrom, SIZE_T bytes) {
    const int socket = CallSocket(context);
    if (socket < 0 || Exited(context)) {
        return STATUS_ACCESS_VIOLATION;
    }
    const RemoteCallPrefetch& prefetch = t_call.prefetch;
    if (Inside(prefetch.input, prefetch.inputLength, userFrom, bytes)) {
        std::memcpy(kernelTo, prefetch.inputBytes + (reinterpret_cast<uint64_t>(userFrom) - prefetch.input),
                    bytes);
        return STATUS_SUCCESS;
    }
    if (bytes > wire::kMaxDaemonMemoryBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS direct = STATUS_SUCCESS;
    if (DirectStatus(static_cast<RemoteSpace*>(context)->direct.Read(reinterpret_cast<uint64_t>(userFrom),
                                                                     kernelTo, bytes),
                     &direct)) {
        return direct;
    }
    DaemonMemoryRequest request{};
    request.address = reinterpret_cast<uint64_t>(userFrom);
    request.bytes = bytes;
    DaemonReceived reply;
    DaemonMemoryReply fixed{};
    if (!Exchange(socket, DaemonMessage::MemoryRead, request, nullptr, 0, -1, &reply, &fixed)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (!NT_SUCCESS(fixed.status)) {
        return STATUS_ACCESS_VIOLATION;
    }
    size_t got = 0;
    const uint8_t* data = reply.Tail<DaemonMemoryReply>(&got);
    if (got != bytes) {
        t_call.broken = true;
        return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(kernelTo, data, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS Write(void* context, void* userTo, const void* kernelFrom, SIZE_T bytes) {
    const int socket = CallSocket(context);
    if (socket < 0 || Exited(context)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (bytes > wire::kMaxDaemonMemoryBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS direct = STATUS_SUCCESS;
    if (DirectStatus(static_cast<RemoteSpace*>(context)->direct.Write(reinterpret_cast<uint64_t>(userTo),
                                                                      kernelFrom, bytes),
                     &direct)) {
        // Memory changed: what the program sent with the call no longer holds.
        t_call.prefetch = RemoteCallPrefetch{};
        return direct;
    }
    DaemonMemoryRequest request{};
    request.address = reinterpret_cast<uint64_t>(userTo);
    request.bytes = bytes;
    DaemonReceived reply;
    DaemonMemoryReply fixed{};
    if (!Exchange(socket, DaemonMessage::MemoryWrite, request, kernelFrom, bytes, -1, &reply, &fixed)) {
        return STATUS_ACCESS_VIOLATION;
    }
    return NT_SUCCESS(fixed.status) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS MapPages(void* context, const KxSharedPages& pages, bool readOnly, void** userBase) {
    const int socket = CallSocket(context);
    if (Exited(context)) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    if (socket < 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DaemonMemoryRequest request{};
    request.bytes = pages.pageBytes;
    request.fileOffset = pages.fileOffset;
    request.readOnly = readOnly ? 1 : 0;
    DaemonReceived reply;
    DaemonMemoryReply fixed{};
    if (!Exchange(socket, DaemonMessage::MapPages, request, nullptr, 0, pages.fd, &reply, &fixed) ||
        !NT_SUCCESS(fixed.status) || fixed.address == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *userBase = reinterpret_cast<void*>(fixed.address);
    return STATUS_SUCCESS;
}

void UnmapPages(void* context, void* userBase, SIZE_T pageBytes) {
    auto* space = static_cast<RemoteSpace*>(context);
    DaemonMemoryRequest request{};
    request.address = reinterpret_cast<uint64_t>(userBase);
    request.bytes = pageBytes;
    const int socket = CallSocket(context);
    if (socket >= 0) {
        DaemonReceived reply;
        DaemonMemoryReply fixed{};
        Exchange(socket, DaemonMessage::UnmapPages, request, nullptr, 0, -1, &reply, &fixed);
        return;
    }
    std::vector<uint8_t> payload(sizeof request);
    std::memcpy(payload.data(), &request, sizeof request);
    space->outbox->Post(DaemonMessage::ViewGone, std::move(payload));
}

// Withdrawn by the kernel, inside a call of the program or not: ViewGone, so that the
// program puts zero pages in its place. Until it does, the view stays mapped (the
// memory file's pages live as long as any mapping of them).
void WithdrawPages(void* context, void* userBase, SIZE_T pageBytes) {
    auto* space = static_cast<RemoteSpace*>(context);
    DaemonMemoryRequest request{};
    request.address = reinterpret_cast<uint64_t>(userBase);
    request.bytes = pageBytes;
    std::vector<uint8_t> payload(sizeof request);
    std::memcpy(payload.data(), &request, sizeof request);
    space->outbox->Post(DaemonMessage::ViewGone, std::move(payload));
}

void ExitAddressSpace(void* context) {
    auto* space = static_cast<RemoteSpace*>(context);
    std::lock_guard lock(space->lock);
    space->exited = true;
}

void DeleteContext(void* context) {
    delete static_cast<RemoteSpace*>(context);
}

constexpr KxProcessOperations kRemoteOperations{
    .kind = "remote",
    .probe = Probe,
    .read = Read,
    .write = Write,
    .mapPages = MapPages,
    .unmapPages = UnmapPages,
    .allocate = nullptr,
    .protect = nullptr,
    .release = nullptr,
    .exitAddressSpace = ExitAddressSpace,
    .deleteContext = DeleteContext,
    .lockPages = nullptr, // overlapped buffers bounce through the daemon (overlapped_bounce.h)
    .withdrawPages = WithdrawPages,
};

} // namespace

NTSTATUS CreateRemoteProcess(const std::string& name, std::shared_ptr<RemoteOutbox> outbox, int socket,
                             pid_t pid, PEPROCESS* process, RemoteSpace** space) {
    *space = nullptr;
    auto* context = new (std::nothrow) RemoteSpace;
    if (context == nullptr) {
        *process = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->outbox = std::move(outbox);
    context->direct.Open(socket, pid);
    const NTSTATUS status = KxCreateProcess(&kRemoteOperations, context, name.c_str(), process);
    if (!NT_SUCCESS(status)) {
        delete context;
        return status;
    }
    *space = context;
    return STATUS_SUCCESS;
}

RemoteCallScope::RemoteCallScope(RemoteSpace* space, int socket) {
    t_call = CallLink{space, socket, false, false, {}};
}

RemoteCallScope::~RemoteCallScope() {
    if (!t_call.broken && t_call.sendLimited) {
        SetExchangeTimeout(t_call.socket, 0); // idle between calls for as long as it likes
    }
    t_call = CallLink{};
}

bool RemoteCallScope::Broken() const {
    return t_call.broken;
}

void SetRemoteCallPrefetch(const RemoteCallPrefetch& prefetch) {
    t_call.prefetch = prefetch;
}

} // namespace kalix::host::daemon
