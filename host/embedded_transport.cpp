/*
 * Implements the kernel transport by calling the in-process kernel directly on the caller's
 * thread. Every request first gets a counted reference to the process from Acquire, held in a
 * CallProcess so it is released on every return path, then hands it to the matching KxProcess
 * function. Process creates the program process lazily when the transport owns it. EndProcess
 * closes the transport for good: it takes the pointer out under the lock, then terminates and
 * dereferences it outside the lock. Overlapped requests give the kernel a heap copy of the
 * completion callback, which the completion routine frees.
 */
#include "host/embedded_transport.h"

#include <memory>
#include <new>

#include "platform/nt/device_interface.h"
#include "platform/nt/kernel.h"
#include "platform/nt/process_io.h"
#include "platform/nt/program_process.h"

namespace kalix::host {

namespace {

// A registration with the Plug and Play manager and the callback it calls.
class PnpSubscription final : public KxInterfaceSubscription {
public:
    explicit PnpSubscription(KxKernelTransport::InterfaceChangeCallback callback)
        : callback_(std::move(callback)) {}
    ~PnpSubscription() override { KxUnregisterDeviceInterfaceNotification(registration_); }
    PnpSubscription(const PnpSubscription&) = delete;
    PnpSubscription& operator=(const PnpSubscription&) = delete;

    NTSTATUS Register(const GUID& interfaceClass) {
        // `this` is the notification context, so the object must not move or die while registered;
        // SubscribeInterfaceChanges keeps it on the heap behind a unique_ptr, so moving that
        // pointer leaves the address unchanged.
        return KxRegisterDeviceInterfaceNotification(interfaceClass, Deliver, this, false, &registration_);
    }

private:
    // The link name's Length counts bytes and carries no terminator, so the string is built from
    // Length / sizeof(WCHAR) characters: a Length of 20 gives 10 characters.
    static void Deliver(const KxDeviceInterfaceChange* change, PVOID context) {
        const PCUNICODE_STRING link = change->symbolicLinkName;
        static_cast<PnpSubscription*>(context)->callback_(
            change->interfaceClassGuid, std::u16string(link->Buffer, link->Length / sizeof(WCHAR)),
            change->arrival);
    }

    KxKernelTransport::InterfaceChangeCallback callback_;
    PVOID registration_ = nullptr;
};

// The process's reference for the length of one call.
class CallProcess {
public:
    // Implicit on purpose: it adopts the reference Acquire already took, and accepts nullptr when
    // Acquire failed, in which case the destructor does nothing.
    CallProcess(PEPROCESS process) : process_(process) {}
    ~CallProcess() {
        if (process_ != nullptr) {
            ObDereferenceObject(process_);
        }
    }
    CallProcess(const CallProcess&) = delete;
    CallProcess& operator=(const CallProcess&) = delete;
    PEPROCESS Get() const { return process_; }

private:
    PEPROCESS process_;
};

} // namespace

// Only a null process makes the transport the owner. A given process gets an extra reference here,
// released by EndProcess, and is never terminated by this transport.
EmbeddedTransport::EmbeddedTransport(PEPROCESS process, std::string programName)
    : process_(process), ownsProcess_(process == nullptr), programName_(std::move(programName)) {
    if (process_ != nullptr) {
        ObReferenceObject(process_);
    }
}

EmbeddedTransport::~EmbeddedTransport() {
    EndProcess();
}

PEPROCESS EmbeddedTransport::Process() {
    std::lock_guard lock(lock_);
    // Once EndProcess has set ended_, no new process is ever made. A failed creation leaves
    // process_ null, so the next call tries again.
    if (process_ == nullptr && ownsProcess_ && !ended_ && KxKernelRunning()) {
        PEPROCESS created = nullptr;
        if (NT_SUCCESS(KxCreateProgramProcess(programName_.c_str(), &created))) {
            process_ = created;
        }
    }
    return process_;
}

void EmbeddedTransport::EndProcess() {
    PEPROCESS process = nullptr;
    {
        std::lock_guard lock(lock_);
        ended_ = true;
        // Swapping under the lock means later Acquire calls see a null process with ended_ set. A
        // second EndProcess, for example from the destructor after EmbeddedTransportScope already
        // ended it, finds nullptr and returns.
        std::swap(process, process_);
    }
    if (process == nullptr) {
        return;
    }
    // Terminates only a process this transport created that is still running (exit status still
    // STATUS_PENDING). A given process is left to its owner.
    if (ownsProcess_ && PsGetProcessExitStatus(process) == STATUS_PENDING) {
        KxTerminateProcess(process, STATUS_SUCCESS);
    }
    ObDereferenceObject(process);
}

PEPROCESS EmbeddedTransport::Acquire(NTSTATUS* status) {
    // Process() takes lock_ itself and std::mutex is not recursive, so it runs before locking. The
    // comparison with process_ under the lock then catches an EndProcess that ran in between.
    PEPROCESS process = Process();
    std::lock_guard lock(lock_);
    if (process == nullptr || process_ != process) {
        // No kernel to reach, or the process ended meanwhile.
        *status = ended_ ? STATUS_PROCESS_IS_TERMINATING : STATUS_NO_SUCH_DEVICE;
        return nullptr;
    }
    // The reference is taken while still holding the lock, so EndProcess cannot drop the last
    // reference between the check and this call.
    ObReferenceObject(process);
    return process;
}

NTSTATUS EmbeddedTransport::OpenDevice(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                                       HANDLE* file) {
    // UNICODE_STRING lengths are USHORT byte counts: 32768 characters make 65536 bytes, one more
    // than MAXUSHORT, and are rejected.
    if (path.size() * sizeof(WCHAR) > MAXUSHORT) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    if (process.Get() == nullptr) {
        return status;
    }
    const auto bytes = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    // The view need not be null-terminated because the string carries its length. The const_cast
    // only fits the struct's non-const buffer type.
    const UNICODE_STRING name{bytes, bytes, const_cast<PWSTR>(path.data())};
    return KxProcessOpenDevice(process.Get(), &name, desiredAccess, shareAccess, file);
}

NTSTATUS EmbeddedTransport::DeviceControl(HANDLE file, ULONG ioControlCode, const void* input,
                                          ULONG inputLength, void* output, ULONG outputLength,
                                          ULONG_PTR* information) {
    *information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    if (process.Get() == nullptr) {
        return status;
    }
    IO_STATUS_BLOCK ioStatus{};
    status = KxProcessDeviceControl(process.Get(), file, ioControlCode, const_cast<void*>(input), inputLength,
                                    output, outputLength, &ioStatus);
    *information = ioStatus.Information;
    return status;
}

NTSTATUS EmbeddedTransport::DeviceControlOverlapped(HANDLE file, ULONG ioControlCode, const void* input,
                                                    ULONG inputLength, void* output, ULONG outputLength,
                                                    HANDLE event, ULONG_PTR key, DeviceControlCompletion done,
                                                    ULONG_PTR* information) {
    *information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    if (process.Get() == nullptr) {
        return status;
    }
    // Owned by the kernel's request from STATUS_PENDING until its completion.
    auto* pending = new (std::nothrow) DeviceControlCompletion(std::move(done));
    if (pending == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KX_DEVICE_CONTROL request{};
    request.file = file;
    request.ioControlCode = ioControlCode;
    request.input = const_cast<void*>(input);
    request.inputLength = inputLength;
    request.output = output;
    request.outputLength = outputLength;
    request.event = event;
    request.key = key;
    // A captureless lambda converts to the plain function pointer the kernel expects. Wrapping the
    // context in a unique_ptr frees the callback once it has run, and delivered becomes a bool.
    request.completion.complete = [](PVOID context, NTSTATUS result, ULONG_PTR bytes, BOOLEAN delivered) {
        std::unique_ptr<DeviceControlCompletion> callback(static_cast<DeviceControlCompletion*>(context));
        (*callback)(result, bytes, delivered != FALSE);
    };
    request.completion.context = pending;
    IO_STATUS_BLOCK ioStatus{};
    status = KxProcessDeviceControlOverlapped(process.Get(), request, &ioStatus);
    // Any status other than STATUS_PENDING means the kernel did not keep the request, so the
    // callback is freed here. Information is reported only then, because a pending request reports
    // it through the completion.
    if (status != STATUS_PENDING) {
        delete pending;
        *information = ioStatus.Information;
    }
    return status;
}

NTSTATUS EmbeddedTransport::CancelIo(HANDLE file, ULONG_PTR key, ULONG* cancelled) {
    *cancelled = 0;
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    // With no process, the handle cannot belong to a live process, so the result is
    // STATUS_INVALID_HANDLE rather than Acquire's status.
    return process.Get() != nullptr ? KxProcessCancelIo(process.Get(), file, key, cancelled)
                                    : STATUS_INVALID_HANDLE;
}

NTSTATUS EmbeddedTransport::Close(HANDLE handle) {
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    return process.Get() != nullptr ? KxProcessClose(process.Get(), handle) : STATUS_INVALID_HANDLE;
}

NTSTATUS EmbeddedTransport::CreateEvent(bool manualReset, bool initialState, HANDLE* event) {
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    if (process.Get() == nullptr) {
        return status;
    }
    return KxProcessCreateEvent(process.Get(), manualReset, initialState, event);
}

NTSTATUS EmbeddedTransport::SetEvent(HANDLE event) {
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    return process.Get() != nullptr ? KxProcessSetEvent(process.Get(), event) : STATUS_INVALID_HANDLE;
}

NTSTATUS EmbeddedTransport::ResetEvent(HANDLE event) {
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    return process.Get() != nullptr ? KxProcessResetEvent(process.Get(), event) : STATUS_INVALID_HANDLE;
}

NTSTATUS EmbeddedTransport::Wait(const HANDLE* events, ULONG count, bool waitAll, ULONG timeoutMs) {
    NTSTATUS status = STATUS_SUCCESS;
    CallProcess process(Acquire(&status));
    return process.Get() != nullptr ? KxProcessWaitForEvents(process.Get(), count, events, waitAll, timeoutMs)
                                    : STATUS_INVALID_HANDLE;
}

NTSTATUS EmbeddedTransport::EnumerateInterfaces(const GUID& interfaceClass,
                                                std::vector<std::u16string>* links) {
    links->clear();
    // With no kernel running this still succeeds, with an empty list.
    if (KxKernelRunning()) {
        *links = KxEnumerateDeviceInterfaces(interfaceClass);
    }
    return STATUS_SUCCESS;
}

NTSTATUS
EmbeddedTransport::SubscribeInterfaceChanges(const GUID& interfaceClass, InterfaceChangeCallback callback,
                                             std::unique_ptr<KxInterfaceSubscription>* subscription) {
    // Cleared first so that a failed registration leaves the caller with no subscription. The
    // unregistered object is then destroyed with `made`.
    subscription->reset();
    auto made = std::make_unique<PnpSubscription>(std::move(callback));
    const NTSTATUS status = made->Register(interfaceClass);
    if (NT_SUCCESS(status)) {
        *subscription = std::move(made);
    }
    return status;
}

EmbeddedTransportScope::EmbeddedTransportScope(PEPROCESS process, std::string programName)
    : transport_(std::make_shared<EmbeddedTransport>(process, std::move(programName))) {
    KxSetKernelTransport(transport_);
}

EmbeddedTransportScope::~EmbeddedTransportScope() {
    // Uninstalling first stops new requests from reaching the transport before EndProcess ends its
    // process and closes what the program left open.
    KxSetKernelTransport(nullptr);
    transport_->EndProcess();
}

} // namespace kalix::host
