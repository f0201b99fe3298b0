// The kernel transport to kalix16d (kernel_transport.h): what a program uses when no
// embedded machine is installed. The wire format is daemon_wire.h.
//
// The program is one process of the daemon's kernel for as long as its main
// connection lasts; when the program ends (however it ends) the connection closes and
// the daemon ends that process, releasing whatever it registered.
//
// Threads: each program thread that makes a call gets a connection of its own on first
// use (kept for the thread's life), which the daemon serves on a thread of its own, so
// calls from several threads run concurrently in the kernel. During a call the calling
// thread also answers the daemon's memory requests for it (daemon_client_memory.h):
// that is how the kernel reads and writes the caller's buffers and maps shared memory
// into the program. A background thread reads the main connection: it delivers
// interface-change callbacks (one at a time) and unmaps views that ended outside any
// call. Events are waited on in the program itself (daemon_client_events.h).
//
// When the daemon goes away, every later call fails with STATUS_CONNECTION_DISCONNECTED;
// a program does not reconnect (its handles belonged to the process that ended). So do
// the calls of a child forked from the program: it is not the daemon's process.
#pragma once

#include <memory>
#include <string>

#include "platform/win32/kernel_transport.h"

namespace kalix::win32 {

class DaemonTransport final : public KxKernelTransport {
public:
    // Connects to the daemon listening at `socketPath`; nullptr when none answers there.
    static std::shared_ptr<DaemonTransport> Connect(const std::string& socketPath);
    // Closes the main connection (the daemon then ends the program's process) and ends
    // the background thread.
    ~DaemonTransport() override;
    DaemonTransport(const DaemonTransport&) = delete;
    DaemonTransport& operator=(const DaemonTransport&) = delete;

    NTSTATUS OpenDevice(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                        HANDLE* file) override;
    NTSTATUS DeviceControl(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                           void* output, ULONG outputLength, ULONG_PTR* information) override;
    // Overlapped requests bounce their buffers through the daemon (daemon_wire.h): their
    // end arrives on the main connection, whose thread copies the output into the
    // caller's buffer, calls `done` and then signals the event in the program.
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
    NTSTATUS SubscribeInterfaceChanges(const GUID& interfaceClass, InterfaceChangeCallback callback,
                                       std::unique_ptr<KxInterfaceSubscription>* subscription) override;

    struct Core; // shared with the background thread and the subscriptions

private:
    // A kernel stream request (IOCTL_KS_WRITE_STREAM / _READ_STREAM), overlapped.
    NTSTATUS StreamOverlapped(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                              ULONG outputLength, HANDLE event, ULONG_PTR key, DeviceControlCompletion done,
                              ULONG_PTR* information);
    explicit DaemonTransport(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
};

} // namespace kalix::win32
