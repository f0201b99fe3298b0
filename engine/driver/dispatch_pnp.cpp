// IRP_MJ_PNP: routing by device kind, and the main device's table of minor codes.
#include "engine/driver/child_devices.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/main_device.h"
#include "engine/driver/remove_lock.h"
#include "shared/shared_access.h"

namespace {

// Read with a sequentially consistent atomic load; any count above zero makes query-remove and
// query-stop refuse the request without passing it down.
bool ChildHoldsInterface(const MAIN_DEVICE_EXTENSION* extension) {
    return __atomic_load_n(&extension->interfaceReferenceCount, __ATOMIC_SEQ_CST) > 0;
}

// The caller's record is checked first: a null record, version 0, or a size below
// DEVICE_CAPABILITIES fails the request without passing it down. SurpriseRemovalOK is set before
// forwarding so the lower drivers see it. It is set again afterwards because they may have
// rewritten the record. The copy kept in the extension holds what the lower drivers left.
NTSTATUS QueryCapabilities(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities == nullptr || capabilities->Version == 0 ||
        capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
        return KalixCompleteRequest(irp, STATUS_UNSUCCESSFUL);
    }
    capabilities->SurpriseRemovalOK = 1;
    const NTSTATUS status = KalixForwardAndWait(extension->lowerDevice, irp);
    if (NT_SUCCESS(status)) {
        extension->capabilities = *capabilities;
        capabilities->SurpriseRemovalOK = 1;
    }
    return KalixCompleteRequest(irp, status);
}

// The current state is saved so that a cancel-remove can restore it. The request then goes down
// without waiting for the lower drivers.
NTSTATUS QueryRemove(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    if (ChildHoldsInterface(extension)) {
        return KalixCompleteRequest(irp, STATUS_UNSUCCESSFUL);
    }
    extension->savedPnpState = extension->pnpState;
    kalix::StoreShared(extension->pnpState, static_cast<ULONG>(PnpRemovePending));
    return KalixPassDown(extension->lowerDevice, irp);
}

// Only a device in RemovePending waits for the lower drivers to finish the cancel before changing
// anything. The saved state is restored only if they succeeded. In any other state the request
// just passes down.
NTSTATUS CancelRemove(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    if (extension->pnpState != PnpRemovePending) {
        return KalixPassDown(extension->lowerDevice, irp);
    }
    const NTSTATUS status = KalixForwardAndWait(extension->lowerDevice, irp);
    if (NT_SUCCESS(status)) {
        kalix::StoreShared(extension->pnpState, static_cast<ULONG>(extension->savedPnpState));
    }
    return KalixCompleteRequest(irp, status);
}

// Only a started device becomes StopPending. A stop that arrives later therefore releases
// resources only after this query was accepted.
NTSTATUS QueryStop(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    if (ChildHoldsInterface(extension)) {
        return KalixCompleteRequest(irp, STATUS_UNSUCCESSFUL);
    }
    if (extension->pnpState == PnpStarted) {
        kalix::StoreShared(extension->pnpState, static_cast<ULONG>(PnpStopPending));
    }
    return KalixPassDown(extension->lowerDevice, irp);
}

// Always returns to Started, because Started is the only state QueryStop moves into StopPending.
NTSTATUS CancelStop(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    if (extension->pnpState != PnpStopPending) {
        return KalixPassDown(extension->lowerDevice, irp);
    }
    const NTSTATUS status = KalixForwardAndWait(extension->lowerDevice, irp);
    if (NT_SUCCESS(status)) {
        kalix::StoreShared(extension->pnpState, static_cast<ULONG>(PnpStarted));
    }
    return KalixCompleteRequest(irp, status);
}

// Only a stop that follows an accepted query-stop gives the resources up.
NTSTATUS Stop(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    // In any other state, such as a stop without an accepted query, nothing is released, but the
    // request still goes down.
    if (extension->pnpState == PnpStopPending) {
        KalixReleaseDeviceResources(extension);
        kalix::StoreShared(extension->pnpState, static_cast<ULONG>(PnpNotStarted));
    }
    return KalixPassDown(extension->lowerDevice, irp);
}

// Other relation types are preset to STATUS_NOT_SUPPORTED before going down, and keep that status
// unless a lower driver answers them.
NTSTATUS QueryRelations(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type == BusRelations) {
        return KalixQueryBusRelations(extension, irp);
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return KalixPassDown(extension->lowerDevice, irp);
}

NTSTATUS SurpriseRemoval(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    // The state is stored before the release. Resources are released once however often this runs,
    // so a later removal does not release them twice.
    kalix::StoreShared(extension->pnpState, static_cast<ULONG>(PnpSurpriseRemoved));
    KalixReleaseDeviceResources(extension);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return KalixPassDown(extension->lowerDevice, irp);
}

} // namespace

// Every minor code runs under the remove lock. Once removal has started, acquisition fails and the
// request completes with STATUS_DELETE_PENDING.
NTSTATUS KalixMainDevicePnp(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    if (!NT_SUCCESS(KalixRemoveLockAcquire(&extension->removeLock))) {
        return KalixCompleteRequest(irp, STATUS_DELETE_PENDING);
    }
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = KalixStartMainDevice(extension, irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = QueryRemove(extension, irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        // The remove handler releases the remove lock itself and deletes the extension, so it
        // returns here without the release below.
        return KalixRemoveMainDevice(extension, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = CancelRemove(extension, irp);
        break;
    case IRP_MN_STOP_DEVICE:
        status = Stop(extension, irp);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        status = QueryStop(extension, irp);
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        status = CancelStop(extension, irp);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = QueryRelations(extension, irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = QueryCapabilities(extension, irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        status = SurpriseRemoval(extension, irp);
        break;
    default:
        status = KalixPassDown(extension->lowerDevice, irp);
        break;
    }
    KalixRemoveLockRelease(&extension->removeLock);
    return status;
}

// Child devices and the main device share this dispatch routine. The extension's child flag
// decides which extension type the device extension is cast to.
NTSTATUS KalixDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    if (IsChildDevice(device)) {
        return KalixChildDevicePnp(static_cast<CHILD_DEVICE_EXTENSION*>(device->DeviceExtension), irp);
    }
    return KalixMainDevicePnp(static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension), irp);
}
