#include "platform/win32/kernel_transport.h"

#include <mutex>

#include "platform/win32/device_change_forwarding.h"
#include "platform/win32/state_folder.h"

namespace {

struct Installed {
    std::mutex installing; // one installation at a time, watches included
    std::mutex lock;       // held only to read or swap the pointer: callbacks may take it
    std::shared_ptr<KxKernelTransport> transport;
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
    KxMoveDeviceInterfaceWatches(transport);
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

std::string KxDaemonSocketPath() {
    return KxStateFolder() + "/kalix16d.sock";
}
