// Plug and Play and power of the bus: the bus's own device on its root device, which
// reports the plugged devices as its children, and the PDOs of those devices.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"
#include "platform/usb/usb_bus_internal.h"

namespace {

constexpr ULONG kBusPoolTag = 0x20425355; // "USB "

// The bus that the next AddDevice attaches; the machine has one bus at a time.
std::atomic<KxUsbBus*> g_pendingBus{nullptr};

// A pool copy of `text` as UTF-16 (a multi-string when it holds '\0's), for PnP
// answers the receiver frees.
PWSTR PoolWideString(const std::string& text) {
    // Allocates one WCHAR per byte of `text` plus a terminator and widens each byte by a plain
    // cast, so embedded '\0's stay as separators. A multi-string that already ends in '\0' gets a
    // second zero here, which ends the list. Returns nullptr when the pool is exhausted, and
    // callers turn that into STATUS_INSUFFICIENT_RESOURCES.
    auto* out =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), kBusPoolTag));
    if (out != nullptr) {
        for (size_t i = 0; i < text.size(); ++i) {
            out[i] = static_cast<WCHAR>(text[i]);
        }
        out[text.size()] = 0;
    }
    return out;
}

std::string DeviceId(const KxUsbDevice* device) {
    char text[64];
    // With idVendor 0x1234 and idProduct 0x00AB this gives "USB\VID_1234&PID_00AB", 21 characters,
    // well inside the 64-byte buffer.
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", device->deviceDescriptor.idVendor,
                  device->deviceDescriptor.idProduct);
    return text;
}

NTSTATUS QueryId(KxUsbDevice* device, PIRP irp) {
    const std::string id = DeviceId(device);
    std::string answer;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        answer = id;
        break;
    // Hardware IDs run from most to least specific. With bcdDevice 0x0100 the first is
    // "USB\VID_1234&PID_00AB&REV_0100", then the bare device id, each followed by '\0'.
    case BusQueryHardwareIDs: {
        char rev[16];
        std::snprintf(rev, sizeof(rev), "&REV_%04X", device->deviceDescriptor.bcdDevice);
        answer = id + rev + std::string(1, '\0') + id + std::string(1, '\0');
        break;
    }
    case BusQueryCompatibleIDs:
        answer = std::string("USB\\COMPOSITE") + std::string(1, '\0');
        break;
    case BusQueryInstanceID:
        // The instance id is the decimal instance number, so a unit plugged back in under the same
        // number keeps its Plug and Play instance.
        answer = std::to_string(device->number);
        break;
    default:
        // Other id types are left as they came: the incoming status is returned and Information is
        // not touched.
        return irp->IoStatus.Status;
    }
    PWSTR text = PoolWideString(answer);
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The pool string now belongs to the receiver of the answer, which frees it.
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
    return STATUS_SUCCESS;
}

// The PDO of a device that left the bus goes at its removal; while the device is
// still plugged in it stays for the next start.
void RemovePdo(KxUsbDevice* device) {
    // The decision is made under the device lock and pdoDeleted is set before deleting. That way
    // neither a second remove nor RemoveBus deletes the PDO again. A still-connected device keeps
    // its PDO, so ReportChildren still lists it and it can be started again.
    bool deleteNow = false;
    {
        std::lock_guard lock(device->mutex);
        deleteNow = !device->connected && !device->pdoDeleted;
        if (deleteNow) {
            device->pdoDeleted = true;
        }
    }
    if (deleteNow) {
        // Deleted outside the lock. removalDone is set only after the deletion has returned.
        IoDeleteDevice(device->pdo);
        std::lock_guard lock(device->mutex);
        device->removalDone = true;
    }
}

NTSTATUS DispatchPdoPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    KxUsbDevice* device = UsbDeviceOf(deviceObject);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // The PDO is the bottom of its stack, so every request is completed here. Minor functions not
    // handled below keep the status they arrived with.
    NTSTATUS status = irp->IoStatus.Status;
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        RemovePdo(device);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID:
        status = QueryId(device, irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = location->Parameters.DeviceCapabilities.Capabilities;
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        // Both the address and the UI number are the device's instance number.
        caps->Address = device->number;
        caps->UINumber = device->number;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Only the target relation is answered. Other relation types keep their incoming status
        // and Information.
        if (location->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kBusPoolTag));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = deviceObject;
            // This reference is for the receiver, which releases it once done with the list.
            ObReferenceObject(deviceObject);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The plugged devices, each referenced, for the PnP manager that owns the list.
NTSTATUS ReportChildren(KxUsbBus* bus, PIRP irp) {
    // The locks are taken bus first, then device. Unplugged devices and deleted PDOs are left out,
    // so Plug and Play sees them gone and sends the remove that lets RemovePdo delete them.
    std::vector<PDEVICE_OBJECT> present;
    {
        std::lock_guard lock(bus->devicesMutex);
        for (KxUsbDevice* device : bus->devices) {
            std::lock_guard deviceLock(device->mutex);
            if (device->connected && !device->pdoDeleted) {
                present.push_back(device->pdo);
            }
        }
    }
    // The pool allocation happens after the locks are dropped. With no devices Count is 0, and the
    // base DEVICE_RELATIONS already has room for one slot.
    const SIZE_T bytes = sizeof(DEVICE_RELATIONS) + present.size() * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kBusPoolTag));
    if (relations == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = static_cast<ULONG>(present.size());
    for (size_t i = 0; i < present.size(); ++i) {
        // Each reported PDO gets its own reference for the PnP manager, which owns the list.
        ObReferenceObject(present[i]);
        relations->Objects[i] = present[i];
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// The bus leaves: every PDO still there goes (their stacks were removed first).
void RemoveBus(PDEVICE_OBJECT fdo, KxUsbBusFdoExtension* extension) {
    KxUsbBus* bus = extension->bus;
    std::vector<KxUsbDevice*> devices;
    {
        // Clearing fdo under devicesMutex stops UsbInvalidateBus from asking about this bus again.
        // The copy lets the PDOs be deleted without holding devicesMutex.
        std::lock_guard lock(bus->devicesMutex);
        devices = bus->devices;
        bus->fdo = nullptr;
    }
    for (KxUsbDevice* device : devices) {
        bool deleteNow = false;
        {
            std::lock_guard lock(device->mutex);
            // pdoDeleted is set for every device, even one already deleted by RemovePdo, which
            // keeps a single IoDeleteDevice per PDO. removalDone is not set here.
            deleteNow = !device->pdoDeleted;
            device->pdoDeleted = true;
        }
        if (deleteNow) {
            IoDeleteDevice(device->pdo);
        }
    }
    // The FDO detaches from the root device before it is deleted.
    IoDetachDevice(extension->lower);
    IoDeleteDevice(fdo);
}

NTSTATUS DispatchBusPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* extension = static_cast<KxUsbBusFdoExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT lower = extension->lower;
    switch (location->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (location->Parameters.QueryDeviceRelations.Type == BusRelations) {
            const NTSTATUS status = ReportChildren(extension->bus, irp);
            // On failure the IRP is completed here and not passed down. On success the relations
            // ride down the stack with a success status.
            if (!NT_SUCCESS(status)) {
                irp->IoStatus.Status = status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return status;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // The remove goes down the stack first, and the IRP is not touched after IoCallDriver. The
    // bus's PDOs and the FDO are deleted only afterwards, and the lower driver's status is
    // returned.
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(lower, irp);
        RemoveBus(fdo, extension);
        return status;
    }
    default:
        break;
    }
    // Everything else, including the starts and queries marked successful above, goes to the root
    // device unchanged below this stack location.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

} // namespace

NTSTATUS UsbDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // The first field of either extension tells a bus FDO from a device PDO.
    return UsbIsBusFdo(deviceObject) ? DispatchBusPnp(deviceObject, irp) : DispatchPdoPnp(deviceObject, irp);
}

NTSTATUS UsbDispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // The next power IRP is released before this one is passed down or completed. Device PDOs
    // accept every power request.
    PoStartNextPowerIrp(irp);
    if (UsbIsBusFdo(deviceObject)) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(static_cast<KxUsbBusFdoExtension*>(deviceObject->DeviceExtension)->lower, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS UsbAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT rootPdo) {
    // The acquire pairs with the release store in UsbSetPendingBus, so bus fields written before
    // that store are visible here. With no pending bus the add is refused.
    KxUsbBus* bus = g_pendingBus.load(std::memory_order_acquire);
    if (bus == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(KxUsbBusFdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* extension = static_cast<KxUsbBusFdoExtension*>(fdo->DeviceExtension);
    extension->kind = KxUsbDeviceKind::BusFdo;
    extension->bus = bus;
    // If attaching fails, the new FDO is deleted and no bus FDO is published.
    extension->lower = IoAttachDeviceToDeviceStack(fdo, rootPdo);
    if (extension->lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_DEVICE_REMOVED;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // fdo is published under devicesMutex because UsbInvalidateBus and RemoveBus read and clear it
    // under the same lock.
    std::lock_guard lock(bus->devicesMutex);
    bus->fdo = fdo;
    return STATUS_SUCCESS;
}

void UsbSetPendingBus(KxUsbBus* bus) {
    g_pendingBus.store(bus, std::memory_order_release);
}

void UsbInvalidateBus(KxUsbBus* bus) {
    std::lock_guard lock(bus->devicesMutex);
    // Without an attached FDO, a root device or a running PnP manager this does nothing. Holding
    // devicesMutex keeps RemoveBus from clearing fdo during the call.
    if (bus->fdo != nullptr && bus->rootPdo != nullptr && KxPnpManagerRunning()) {
        IoInvalidateDeviceRelations(bus->rootPdo, BusRelations); // names the bus by its PDO
    }
}
