/*
 * Keeps the process's installed kernel transport and the observers told of each installation.
 * KxSetKernelTransport swaps the shared pointer under a short lock and then calls every observer;
 * KxObserveKernelTransport registers an observer and hands it the current transport;
 * KxCurrentKernelTransport returns the installed transport, or connects the default one and
 * installs it. The base class's overlapped and cancel members answer STATUS_NOT_SUPPORTED for
 * transports that do not override them.
 */
#include "platform/win32/kernel_transport.h"

#include <mutex>
#include <vector>

namespace {

// Whole installations and registrations are ordered by `installing`, so an observer sees
// transports in the order they were installed and is not skipped by an installation racing its
// registration.
struct Installed {
    std::mutex installing; // one installation at a time, its observers included
    std::mutex lock;       // held only to read or swap the pointer: callbacks may take it
    std::shared_ptr<KxKernelTransport> transport;
    std::vector<KxKernelTransportObserver> observers; // guarded by `installing`
};

Installed& TheInstalled() {
    static Installed installed;
    return installed;
}

} // namespace

void KxSetKernelTransport(const std::shared_ptr<KxKernelTransport>& transport) {
    Installed& installed = TheInstalled();
    std::lock_guard installing(installed.installing);
    {
        std::lock_guard lock(installed.lock);
        installed.transport = transport;
    }
    // Observers run under `installing` but not under `lock`, so they may read the installed
    // pointer while being called.
    for (KxKernelTransportObserver observer : installed.observers) {
        observer(transport);
    }
}

void KxObserveKernelTransport(KxKernelTransportObserver observer) {
    Installed& installed = TheInstalled();
    std::lock_guard installing(installed.installing);
    installed.observers.push_back(observer);
    std::shared_ptr<KxKernelTransport> current;
    {
        std::lock_guard lock(installed.lock);
        current = installed.transport;
    }
    if (current != nullptr) {
        observer(current);
    }
}

std::shared_ptr<KxKernelTransport> KxCurrentKernelTransport() {
    {
        Installed& installed = TheInstalled();
        std::lock_guard lock(installed.lock);
        if (installed.transport != nullptr) {
            return installed.transport;
        }
    }
    // Tried again on each call until it works: the daemon may start after the program.
    std::shared_ptr<KxKernelTransport> connected = KxConnectDefaultKernelTransport();
    if (connected != nullptr) {
        KxSetKernelTransport(connected);
    }
    return connected;
}

NTSTATUS KxKernelTransport::DeviceControlOverlapped(HANDLE file, ULONG ioControlCode, const void* input,
                                                    ULONG inputLength, void* output, ULONG outputLength,
                                                    HANDLE event, ULONG_PTR key, DeviceControlCompletion done,
                                                    ULONG_PTR* information) {
    (void)file;
    (void)ioControlCode;
    (void)input;
    (void)inputLength;
    (void)output;
    (void)outputLength;
    (void)event;
    (void)key;
    (void)done;
    *information = 0;
    // *information must point to valid memory: it is cleared before the refusal.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS KxKernelTransport::CancelIo(HANDLE file, ULONG_PTR key, ULONG* cancelled) {
    (void)file;
    (void)key;
    *cancelled = 0;
    return STATUS_NOT_SUPPORTED;
}
