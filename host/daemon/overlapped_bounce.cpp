#include "host/daemon/overlapped_bounce.h"

#include <cstring>
#include <new>

namespace kalix::host::daemon {

namespace {

// The daemon's copy of one request's buffers, owned by the kernel's request while it is
// pending.
struct Bounce {
    std::shared_ptr<RemoteOutbox> outbox;
    uint64_t requestId;
    ULONG method;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
};

bool IsError(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// What of the output goes back to the client (daemon_wire.h, DaemonControlDone).
std::vector<uint8_t> Returned(const Bounce& bounce, NTSTATUS status, ULONG_PTR information) {
    if (bounce.method == METHOD_OUT_DIRECT) {
        // The driver's bytes are in place; after a failure they are not the caller's news.
        return IsError(status) ? std::vector<uint8_t>{} : bounce.output;
    }
    if (bounce.method == METHOD_BUFFERED && !IsError(status) && information <= bounce.output.size()) {
        return std::vector<uint8_t>(bounce.output.begin(), bounce.output.begin() + information);
    }
    return {};
}

void Done(PVOID context, NTSTATUS status, ULONG_PTR information, BOOLEAN delivered) {
    std::unique_ptr<Bounce> bounce(static_cast<Bounce*>(context));
    if (!delivered) {
        return; // the client is gone: its copy goes with the request
    }
    const std::vector<uint8_t> output = Returned(*bounce, status, information);
    wire::DaemonControlDone done{};
    done.requestId = bounce->requestId;
    done.status = status;
    done.information = information;
    std::vector<uint8_t> payload(sizeof done + output.size());
    std::memcpy(payload.data(), &done, sizeof done);
    if (!output.empty()) {
        std::memcpy(payload.data() + sizeof done, output.data(), output.size());
    }
    bounce->outbox->Post(wire::DaemonMessage::ControlDone, std::move(payload));
}

} // namespace

NTSTATUS SubmitOverlapped(PEPROCESS process, const std::shared_ptr<RemoteOutbox>& outbox,
                          const wire::DaemonReceived& request, uint64_t* information,
                          std::vector<uint8_t>* output) {
    *information = 0;
    output->clear();
    wire::DaemonOverlappedControl control{};
    if (!request.Fixed(&control)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG method = METHOD_FROM_CTL_CODE(control.ioControlCode);
    const bool direct = method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT;
    size_t bytes = 0;
    const uint8_t* tail = request.Tail<wire::DaemonOverlappedControl>(&bytes);
    const uint64_t expected = uint64_t{control.inputLength} + (direct ? control.outputLength : 0);
    if (method == METHOD_NEITHER || bytes != expected || control.outputLength > wire::kMaxDaemonMemoryBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    auto bounce =
        std::unique_ptr<Bounce>(new (std::nothrow) Bounce{outbox, control.requestId, method, {}, {}});
    if (bounce == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bounce->input.assign(tail, tail + control.inputLength);
    if (direct) {
        bounce->output.assign(tail + control.inputLength, tail + bytes);
    } else {
        bounce->output.assign(control.outputLength, 0);
    }
    KX_DEVICE_CONTROL kernelRequest{};
    kernelRequest.file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(control.file));
    kernelRequest.ioControlCode = control.ioControlCode;
    kernelRequest.input = bounce->input.data();
    kernelRequest.inputLength = control.inputLength;
    kernelRequest.output = bounce->output.data();
    kernelRequest.outputLength = control.outputLength;
    kernelRequest.key = static_cast<ULONG_PTR>(control.key);
    kernelRequest.flags = KX_IO_CALLER_BUFFERS;
    kernelRequest.completion = {Done, bounce.get()};
    IO_STATUS_BLOCK ioStatus{};
    const NTSTATUS status = KxProcessDeviceControlOverlapped(process, kernelRequest, &ioStatus);
    if (status == STATUS_PENDING) {
        bounce.release(); // the request's now; Done frees it
        return status;
    }
    *information = ioStatus.Information;
    *output = Returned(*bounce, status, ioStatus.Information);
    return status;
}

} // namespace kalix::host::daemon
