#include "host/daemon/overlapped_bounce.h"

#include <cstring>
#include <new>

#include "platform/portcls/ks.h"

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
    bool stream = false; // a kernel stream request: input is its header, output its data
    bool read = false;
};

bool IsStreamCode(ULONG code) {
    return code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM;
}

bool IsError(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// What of the output goes back to the client (daemon_wire.h, DaemonControlDone).
std::vector<uint8_t> Returned(const Bounce& bounce, NTSTATUS status, ULONG_PTR information) {
    if (bounce.stream) {
        // The header as the driver left it, then the bytes a read filled.
        if (IsError(status)) {
            return {};
        }
        KSSTREAM_HEADER header{};
        std::memcpy(&header, bounce.input.data(), sizeof header);
        std::vector<uint8_t> back(bounce.input.begin(), bounce.input.end());
        if (bounce.read && header.DataUsed <= bounce.output.size()) {
            back.insert(back.end(), bounce.output.begin(), bounce.output.begin() + header.DataUsed);
        }
        return back;
    }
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

// Hands the bounce to the kernel as the request's buffers.
NTSTATUS Submit(PEPROCESS process, const wire::DaemonOverlappedControl& control,
                std::unique_ptr<Bounce> bounce, void* output, ULONG outputLength, uint64_t* information,
                std::vector<uint8_t>* returned) {
    KX_DEVICE_CONTROL kernelRequest{};
    kernelRequest.file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(control.file));
    kernelRequest.ioControlCode = control.ioControlCode;
    kernelRequest.input = bounce->input.data();
    kernelRequest.inputLength = static_cast<ULONG>(bounce->input.size());
    kernelRequest.output = output;
    kernelRequest.outputLength = outputLength;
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
    *returned = Returned(*bounce, status, ioStatus.Information);
    return status;
}

// A kernel stream request: the message carries its header and, for a write, the bytes
// to play. The daemon's header points at the daemon's copy of the data, so the driver
// locks that copy; the header (and a read's bytes) go back when it ends.
NTSTATUS SubmitStream(PEPROCESS process, const std::shared_ptr<RemoteOutbox>& outbox,
                      const wire::DaemonReceived& request, const wire::DaemonOverlappedControl& control,
                      uint64_t* information, std::vector<uint8_t>* output) {
    size_t bytes = 0;
    const uint8_t* tail = request.Tail<wire::DaemonOverlappedControl>(&bytes);
    KSSTREAM_HEADER header{};
    if (control.inputLength != sizeof header || bytes < sizeof header || control.outputLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&header, tail, sizeof header);
    const bool read = control.ioControlCode == IOCTL_KS_READ_STREAM;
    const size_t carried = bytes - sizeof header;
    if (header.Size != sizeof header || header.FrameExtent > wire::kMaxDaemonMemoryBytes ||
        header.DataUsed > header.FrameExtent || carried != (read ? 0u : header.DataUsed)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto bounce = std::unique_ptr<Bounce>(
        new (std::nothrow) Bounce{outbox, control.requestId, METHOD_NEITHER, {}, {}, true, read});
    if (bounce == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bounce->output.assign(header.FrameExtent, 0);
    if (!read && carried > 0) {
        std::memcpy(bounce->output.data(), tail + sizeof header, carried);
    }
    header.Data = bounce->output.empty() ? nullptr : bounce->output.data();
    bounce->input.resize(sizeof header);
    std::memcpy(bounce->input.data(), &header, sizeof header);
    return Submit(process, control, std::move(bounce), nullptr, 0, information, output);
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
    if (IsStreamCode(control.ioControlCode)) {
        return SubmitStream(process, outbox, request, control, information, output);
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
    void* out = bounce->output.data();
    return Submit(process, control, std::move(bounce), out, control.outputLength, information, output);
}

} // namespace kalix::host::daemon
