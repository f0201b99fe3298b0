// The kernel transport: how the user-mode platform layer reaches the machine's kernel.
//
// A program's device I/O, events and device-interface lookups go to the kernel of the
// machine it runs on, acting for the program's process there. The transport hides
// where that kernel is: in this very process (the embedded machine of a test, which
// installs host/embedded_transport.h with KxSetKernelTransport), or in the daemon
// kalix16d, reached through the socket kalix16d.sock in the state folder (the default
// when nothing is installed). A program chooses nothing but the state folder.
//
// Results are kernel statuses; the Win32 calls turn them into Win32 errors in one place
// (nt_status_errors.h). Handles are the kernel handle values of the program's process,
// so a program can hand an event handle to a driver inside a control request. Paths are
// kernel paths ("\??\<device interface link>", "\Device\<name>").
//
// Every member may be called from any thread of the program, concurrently; a call
// blocks its caller only (a wait, or a request the driver keeps pending).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/ntstatus.h"
#include "platform/win32/win_types.h"
#include "platform/wire/state_folder.h" // KxDaemonSocketPath

// An interface-change subscription; destroying it ends it: when the destructor
// returns, the callback is not running and is not called again (called from inside the
// callback itself, no later call follows).
class KxInterfaceSubscription {
public:
    virtual ~KxInterfaceSubscription() = default;
};

class KxKernelTransport {
public:
    // Arrival (true) or removal (false) of an interface of the subscribed class, with its
    // kernel link ("\??\..."). Called on a thread of the transport, one call at a time
    // per subscription, never on the subscribing thread; it must not block for long nor
    // subscribe again (post the news to the thread that acts on it).
    using InterfaceChangeCallback =
        std::function<void(const GUID& interfaceClass, const std::u16string& link, bool arrival)>;

    virtual ~KxKernelTransport() = default;

    // Opens a device (IRP_MJ_CREATE) with `desiredAccess` (GENERIC_* / FILE_*) and
    // `shareAccess` (FILE_SHARE_*); *file receives the file handle.
    virtual NTSTATUS OpenDevice(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                                HANDLE* file) = 0;
    // A synchronous device-control request. The buffers are the program's own memory,
    // which the kernel reads and writes as the caller's (an unreadable input or
    // unwritable output fails with STATUS_ACCESS_VIOLATION). *information receives the
    // request's Information (0 when it did not reach the driver).
    virtual NTSTATUS DeviceControl(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                                   void* output, ULONG outputLength, ULONG_PTR* information) = 0;
    // The end of an overlapped request: its status and Information. Called once, on a
    // thread of the transport (never inside the DeviceControlOverlapped call that made
    // the request), after the driver's output is in the caller's buffer and before the
    // request's event is set. `delivered` false: the program's process ended first and
    // nothing was written; the callback must not touch the request's memory then. It
    // must not block nor call the transport.
    using DeviceControlCompletion =
        std::function<void(NTSTATUS status, ULONG_PTR information, bool delivered)>;
    // An overlapped device-control request (DeviceIoControl with an OVERLAPPED); buffers
    // and failures as DeviceControl. STATUS_PENDING: the request goes on in the driver,
    // its buffers must stay valid until `done` is called. Any other result: it is over
    // (the driver completed it at once, or it never reached the driver), *information
    // holds its Information and `done` is not called. `event` (an event handle of the
    // program, or null) is reset now and set when a request that reached the driver
    // ends. `key` names the request for CancelIo (the OVERLAPPED's address). Several
    // requests may be in flight on one file; they end in any order. The default answers
    // STATUS_NOT_SUPPORTED.
    virtual NTSTATUS DeviceControlOverlapped(HANDLE file, ULONG ioControlCode, const void* input,
                                             ULONG inputLength, void* output, ULONG outputLength,
                                             HANDLE event, ULONG_PTR key, DeviceControlCompletion done,
                                             ULONG_PTR* information);
    // Asks the drivers to cancel the program's overlapped requests on `file` named `key`
    // (all of the file's when 0); they end through their `done` as the driver completes
    // them (normally with STATUS_CANCELLED). *cancelled receives how many were asked.
    // STATUS_INVALID_HANDLE for a handle that is not an open file. The default answers
    // STATUS_NOT_SUPPORTED.
    virtual NTSTATUS CancelIo(HANDLE file, ULONG_PTR key, ULONG* cancelled);
    // Closes any handle of the program (a file's cleanup and close reach its driver;
    // its pending overlapped requests are cancelled first).
    virtual NTSTATUS Close(HANDLE handle) = 0;

    // Unnamed events: manual-reset (notification) or auto-reset (synchronization).
    virtual NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* event) = 0;
    virtual NTSTATUS SetEvent(HANDLE event) = 0;
    virtual NTSTATUS ResetEvent(HANDLE event) = 0;
    // Waits for any (or all) of `count` events for up to `timeoutMs` of kernel time
    // (0xFFFFFFFF: forever): STATUS_WAIT_0 + index (any), STATUS_SUCCESS (all),
    // STATUS_TIMEOUT, or the failure of a handle.
    virtual NTSTATUS Wait(const HANDLE* events, ULONG count, bool waitAll, ULONG timeoutMs) = 0;

    // The kernel links of the enabled interfaces of a class, in registration order.
    virtual NTSTATUS EnumerateInterfaces(const GUID& interfaceClass, std::vector<std::u16string>* links) = 0;
    // Calls `callback` for every later arrival and removal of an interface of the class
    // (the ones present now are not announced). *subscription receives the handle.
    virtual NTSTATUS SubscribeInterfaceChanges(const GUID& interfaceClass, InterfaceChangeCallback callback,
                                               std::unique_ptr<KxInterfaceSubscription>* subscription) = 0;
};

// Installs the transport of this process (nullptr uninstalls). Calls already running
// finish on the transport they started with. Any thread.
void KxSetKernelTransport(const std::shared_ptr<KxKernelTransport>& transport);
// Called with each transport KxSetKernelTransport installs (nullptr: none), one
// installation at a time, so that what a higher part keeps on the transport (the device
// watches of windows) follows it. Registering calls `observer` at once with the
// installed transport, if any. For the layer's own parts; any thread.
using KxKernelTransportObserver = void (*)(const std::shared_ptr<KxKernelTransport>& transport);
void KxObserveKernelTransport(KxKernelTransportObserver observer);
// The installed transport; when none is, the default one (the daemon's), connected on
// first use; nullptr when there is no kernel to reach (the Win32 calls then find no
// device: CreateFile fails with ERROR_FILE_NOT_FOUND, SetupDiGetClassDevs lists none).
// Any thread.
std::shared_ptr<KxKernelTransport> KxCurrentKernelTransport();

// The transport to the daemon at KxDaemonSocketPath(), or nullptr when it cannot be
// reached. Called by KxCurrentKernelTransport while nothing is installed.
std::shared_ptr<KxKernelTransport> KxConnectDefaultKernelTransport();
