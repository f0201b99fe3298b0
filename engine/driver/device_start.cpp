// IRP_MN_START_DEVICE of the main device.
#include "engine/driver/child_devices.h"
#include "engine/driver/driver_clients.h"
#include "engine/driver/driver_pool.h"
#include "engine/driver/engine_binding.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/main_device.h"
#include "platform/nt/device_interface.h"
#include "shared/device_interface.h"
#include "shared/shared_access.h"

namespace {

// A stop after an accepted query-stop gave the link name up with the interface.
NTSTATUS EnableDeviceInterface(MAIN_DEVICE_EXTENSION* extension) {
    if (extension->interfaceLinkName.Buffer == nullptr) {
        const NTSTATUS status = IoRegisterDeviceInterface(
            extension->physicalDevice, &kalix::kDeviceInterfaceClass, nullptr, &extension->interfaceLinkName);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return IoSetDeviceInterfaceState(&extension->interfaceLinkName, TRUE);
}

NTSTATUS StartDeviceResources(MAIN_DEVICE_EXTENSION* extension) {
    // A stop without a query-stop kept everything; the new start must not leave the
    // engine of the old one running behind it.
    if (extension->engineState != nullptr) {
        KalixReleaseDeviceResources(extension);
    }
    ENGINE_STATE* state = nullptr;
    if (!NT_SUCCESS(EngineBindingCreate(extension, KalixPoolType(), KalixMappingFlags(), &state))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KalixClientsPublishEngine(extension, state);
    KalixRetireChildren(extension);
    NTSTATUS status = EnableDeviceInterface(extension);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = KalixCreateChildDevice(extension);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    kalix::StoreShared(extension->pnpState, static_cast<ULONG>(PnpStarted));
    return status;
}

} // namespace

NTSTATUS KalixStartMainDevice(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    NTSTATUS status = KalixForwardAndWait(extension->lowerDevice, irp);
    if (NT_SUCCESS(status)) {
        status = StartDeviceResources(extension);
    }
    return KalixCompleteRequest(irp, status);
}
