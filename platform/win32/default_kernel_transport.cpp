// The default transport: the daemon's client. Until the daemon and its socket
// protocol exist there is nothing to connect to, so a program without an installed
// transport sees a machine without devices.
#include "platform/win32/kernel_transport.h"

std::shared_ptr<KxKernelTransport> KxConnectDefaultKernelTransport() {
    return nullptr;
}
