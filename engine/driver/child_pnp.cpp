// IRP_MJ_PNP of a child device: Kalix16Drv as the bus driver of the WDM audio driver's
// device.
#include "engine/driver/child_devices.h"
#include "engine/driver/child_interface_source.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"

namespace {

// The child's parent field must be set: the main extension is reached through it without a check.
MAIN_DEVICE_EXTENSION* ParentOf(const CHILD_DEVICE_EXTENSION* child) {
    return static_cast<MAIN_DEVICE_EXTENSION*>(child->parent->DeviceExtension);
}

NTSTATUS QueryInterface(CHILD_DEVICE_EXTENSION* child, PIRP irp) {
    BOOLEAN answered = FALSE;
    const NTSTATUS status = KalixAnswerChildQueryInterface(child->self, irp, &answered);
    // An interface that the child-driver interface left unanswered goes to the main device's
    // stack, whose answer then completes the child's request. An answered one is completed here
    // with the status it returned.
    if (!answered) {
        return KalixForwardChildRequestToParent(child, irp);
    }
    return KalixCompleteRequest(irp, status);
}

NTSTATUS QueryTargetRelation(CHILD_DEVICE_EXTENSION* child, PIRP irp) {
    // Only the target relation is answered. Any other relation type is completed with the status
    // already in the request, so whatever a driver above put there is kept.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
        return KalixCompleteRequest(irp, irp->IoStatus.Status);
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kKalixPnpTag));
    if (relations == nullptr) {
        return KalixCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // Each object in a relation list carries a reference that the receiver of the list releases.
    ObReferenceObject(child->self);
    relations->Count = 1;
    relations->Objects[0] = child->self;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return KalixCompleteRequest(irp, STATUS_SUCCESS);
}

void UnlinkRetired(MAIN_DEVICE_EXTENSION* parent, PDEVICE_OBJECT device) {
    // Walking pointers to the links lets the head and an inner entry be unlinked the same way. A
    // device that is not in the list leaves the list unchanged.
    for (PDEVICE_OBJECT* link = &parent->retiredChildren; *link != nullptr;
         link = &static_cast<CHILD_DEVICE_EXTENSION*>((*link)->DeviceExtension)->nextRetired) {
        if (*link == device) {
            *link = static_cast<CHILD_DEVICE_EXTENSION*>(device->DeviceExtension)->nextRetired;
            return;
        }
    }
}

// The driver above keeps its interface reference until now; a child that a restart
// replaced is gone for good (the I/O manager keeps the object until the driver above
// has detached), a listed one stays until the main device is removed.
NTSTATUS Remove(CHILD_DEVICE_EXTENSION* child, PIRP irp) {
    MAIN_DEVICE_EXTENSION* parent = ParentOf(child);
    // Drops one interface reference but never goes below zero, retrying when another thread
    // changed the count between the load and the exchange. For example, a count of 2 becomes 1,
    // and a count of 0 stays 0.
    LONG count = __atomic_load_n(&parent->interfaceReferenceCount, __ATOMIC_SEQ_CST);
    while (count > 0 &&
           InterlockedCompareExchange(&parent->interfaceReferenceCount, count - 1, count) != count) {
        count = __atomic_load_n(&parent->interfaceReferenceCount, __ATOMIC_SEQ_CST);
    }
    // A retired child's extension goes away with IoDeleteDevice, so what is needed of it is read
    // first.
    const PDEVICE_OBJECT device = child->self;
    const bool retired = child->retired != FALSE;
    const NTSTATUS status = KalixCompleteRequest(irp, STATUS_SUCCESS);
    // Only a retired child is deleted here. A listed child stays until KalixDeleteChildren runs at
    // the main device's removal.
    if (retired) {
        UnlinkRetired(parent, device);
        IoDeleteDevice(device);
    }
    return status;
}

} // namespace

NTSTATUS KalixChildDevicePnp(CHILD_DEVICE_EXTENSION* child, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    switch (minor) {
    case IRP_MN_QUERY_ID:
        // KalixAnswerChildId sets Information only on success; its status completes the request
        // either way.
        return KalixCompleteRequest(irp, KalixAnswerChildId(child, irp));
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(child, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryTargetRelation(child, irp);
    case IRP_MN_REMOVE_DEVICE:
        return Remove(child, irp);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        // Returns STATUS_PENDING; ParentAnswered completes the request later with the parent
        // stack's answer.
        return KalixForwardChildRequestToParent(child, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        // The child supplies no device text, so the request keeps the status it came with.
        return KalixCompleteRequest(irp, irp->IoStatus.Status);
    // These complete with success without any action by the child.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case 0x0E:
    case IRP_MN_SURPRISE_REMOVAL:
        return KalixCompleteRequest(irp, STATUS_SUCCESS);
    default: // above IRP_MN_QUERY_LEGACY_BUS_INFORMATION
        return KalixCompleteRequest(irp, irp->IoStatus.Status);
    }
}
