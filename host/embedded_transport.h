// The embedded transport: the kernel transport of platform/win32 (kernel_transport.h)
// over the machine running in this very process, so that a test or benchmark drives
// user-mode code (device I/O, events, SetupAPI, device notifications) against the
// booted machine exactly as a program does against the daemon.
//
// The program is one process of the machine's kernel: a program process
// (platform/nt/program_process.h, whose user memory is this process's memory, so the
// program's ordinary buffers are its user buffers), created at the first call that
// needs it, or a process the test gives. Each request runs on the calling thread,
// attached to that process, as a control request runs on the caller's thread on
// Windows. Notifications run on the machine's Plug and Play worker thread.
//
// Life: install after the machine booted; uninstall and end the process before it
// shuts down (EmbeddedTransportScope does both), so that what the program left open
// is closed while its drivers are still there.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/nt/process.h"
#include "platform/win32/kernel_transport.h"

namespace kalix::host {

class EmbeddedTransport final : public KxKernelTransport {
public:
    // Over `process` (referenced here, ended by its owner) or, when null, over a program
    // process named `programName`, created on first use and ended by EndProcess.
    explicit EmbeddedTransport(PEPROCESS process = nullptr, std::string programName = "program");
    // Ends the process (EndProcess) if that was not done.
    ~EmbeddedTransport() override;
    EmbeddedTransport(const EmbeddedTransport&) = delete;
    EmbeddedTransport& operator=(const EmbeddedTransport&) = delete;

    // The process the program's requests act for, created if needed (nullptr while no
    // kernel runs). The pointer is valid until EndProcess. PASSIVE_LEVEL.
    PEPROCESS Process();
    // Terminates the program process this transport created (closing its handles: the
    // drivers get their cleanup and close) and drops the transport's reference to the
    // process either way. Later calls fail as for an ended process. Needs the kernel
    // that made the process; from a thread that is not in a call of this transport.
    void EndProcess();

    NTSTATUS OpenDevice(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                        HANDLE* file) override;
    NTSTATUS DeviceControl(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                           void* output, ULONG outputLength, ULONG_PTR* information) override;
    // Overlapped requests end on the kernel's I/O completion thread.
    NTSTATUS DeviceControlOverlapped(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                                     void* output, ULONG outputLength, HANDLE event, ULONG_PTR key,
                                     DeviceControlCompletion done, ULONG_PTR* information) override;
    NTSTATUS CancelIo(HANDLE file, ULONG_PTR key, ULONG* cancelled) override;
    NTSTATUS Close(HANDLE handle) override;
    NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* event) override;
    NTSTATUS SetEvent(HANDLE event) override;
    NTSTATUS ResetEvent(HANDLE event) override;
    NTSTATUS Wait(const HANDLE* events, ULONG count, bool waitAll, ULONG timeoutMs) override;
    NTSTATUS EnumerateInterfaces(const GUID& interfaceClass, std::vector<std::u16string>* links) override;
    // On the machine's Plug and Play notifications; a subscription must end before the
    // machine shuts down.
    NTSTATUS SubscribeInterfaceChanges(const GUID& interfaceClass, InterfaceChangeCallback callback,
                                       std::unique_ptr<KxInterfaceSubscription>* subscription) override;

private:
    // The process referenced for one call, or nullptr (with *status) when there is none.
    PEPROCESS Acquire(NTSTATUS* status);

    std::mutex lock_; // guards what follows
    PEPROCESS process_;
    bool ownsProcess_;
    bool ended_ = false;
    std::string programName_;
};

// Installs an EmbeddedTransport (KxSetKernelTransport) for its life; the destructor
// uninstalls it and ends its process. Construct after Machine::Boot, destroy before
// Machine::Shutdown, on the controlling thread.
class EmbeddedTransportScope {
public:
    explicit EmbeddedTransportScope(PEPROCESS process = nullptr, std::string programName = "program");
    ~EmbeddedTransportScope();
    EmbeddedTransportScope(const EmbeddedTransportScope&) = delete;
    EmbeddedTransportScope& operator=(const EmbeddedTransportScope&) = delete;

    EmbeddedTransport& Transport() { return *transport_; }

private:
    std::shared_ptr<EmbeddedTransport> transport_;
};

} // namespace kalix::host
