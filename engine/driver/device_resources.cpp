// Releasing the main device's resources at stop, surprise removal and removal.
#include "engine/driver/driver_clients.h"
#include "engine/driver/engine_binding.h"
#include "engine/driver/main_device.h"
#include "platform/nt/device_interface.h"

void KalixReleaseDeviceResources(MAIN_DEVICE_EXTENSION* extension) {
    // No control request and no ending process may be inside the engine meanwhile: the
    // engine state is withdrawn, and released once the last of them let go of it.
    ENGINE_STATE* state = KalixClientsWithdrawEngine(extension);
    if (state != nullptr) {
        EngineBindingRelease(state);
    }
    if (extension->interfaceLinkName.Buffer != nullptr) {
        // Not enabled when the start failed early; nothing to tell anyone then.
        (void)IoSetDeviceInterfaceState(&extension->interfaceLinkName, FALSE);
        RtlFreeUnicodeString(&extension->interfaceLinkName);
    }
}
