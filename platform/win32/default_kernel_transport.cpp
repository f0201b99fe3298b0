// The default transport: the daemon's client, connected to kalix16d's socket in the
// state folder (daemon_transport.h).
#include "platform/win32/daemon_transport.h"
#include "platform/win32/kernel_transport.h"

std::shared_ptr<KxKernelTransport> KxConnectDefaultKernelTransport() {
    return kalix::win32::DaemonTransport::Connect(KxDaemonSocketPath());
}
