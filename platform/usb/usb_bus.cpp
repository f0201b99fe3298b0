// The bus driver object, plugging and unplugging, and stepping.
#include <cstdio>
#include <string>

#include "platform/nt/pnp_manager.h"
#include "platform/usb/usb_bus_internal.h"

namespace {

// Nothing to release here: KxUsbBusDestroy deletes every device and its PDO before it unloads the
// driver.
void BusUnload(PDRIVER_OBJECT) {}

// Sends URB-carrying internal device controls, PnP and power IRPs to the bus's dispatch routines,
// and registers UsbAddDevice as the driver's AddDevice.
NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = UsbDispatchInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = UsbDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = UsbDispatchPower;
    driver->DriverUnload = BusUnload;
    driver->DriverExtension->AddDevice = UsbAddDevice;
    return STATUS_SUCCESS;
}

// JoinPnpTree passes serviceName to the driver-database entry, which ties the root hardware id to
// this module.
const KxDriverModule kBusModule{"usbhub", "usbhub", BusDriverEntry};

// The bus's place on the Plug and Play tree: a root device its driver attaches to.
constexpr const char* kBusRootHardwareId = "ROOT\\KXUSBHUB";
constexpr GUID kUsbClassGuid{0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// The order matters. The module is registered and its database entry added before the root device
// exists. The pending bus is published before KxPnpAddRootDevice, and the root device must already
// be Started when that call returns. On any failure bus->rootPdo may already be set, and
// KxUsbBusDestroy undoes it.
NTSTATUS JoinPnpTree(KxUsbBus* bus) {
    KxRegisterDriverModule(&kBusModule);
    NTSTATUS status = KxPnpAddDriverDatabaseEntry(kBusRootHardwareId, kBusModule.serviceName, kUsbClassGuid);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UsbSetPendingBus(bus);
    status = KxPnpAddRootDevice(kBusRootHardwareId, "0000", &bus->rootPdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KxPnpDeviceInfo info;
    if (!KxPnpQueryDevice(bus->rootPdo, &info) || info.state != KxPnpDeviceState::Started) {
        return STATUS_DEVICE_NOT_READY;
    }
    return STATUS_SUCCESS;
}

} // namespace

// The bus driver is loaded first. Without a running PnP manager the bus gets no root device and
// rootPdo stays unset. A failed JoinPnpTree is unwound through KxUsbBusDestroy, so *bus is left
// nullptr.
NTSTATUS KxUsbBusCreate(KxUsbPacing pacing, KxUsbBus** bus) {
    *bus = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = KxLoadDriver(&kBusModule, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* created = new KxUsbBus;
    created->pacing = pacing;
    created->driver = driver;
    if (KxPnpManagerRunning()) {
        status = JoinPnpTree(created);
        if (!NT_SUCCESS(status)) {
            KxUsbBusDestroy(created);
            return status;
        }
    }
    *bus = created;
    return STATUS_SUCCESS;
}

// The root device is removed before the device list is drained. Each device is taken from the back
// under devicesMutex but deleted after the lock is released, because KxUsbDelete takes
// devicesMutex itself to erase the device. The driver is unloaded only after every device is gone.
void KxUsbBusDestroy(KxUsbBus* bus) {
    if (bus == nullptr) {
        return;
    }
    if (bus->rootPdo != nullptr && KxPnpManagerRunning()) {
        // Gone from the root bus: every device below is removed and the PDOs deleted.
        KxPnpRemoveRootDevice(bus->rootPdo);
    }
    bus->rootPdo = nullptr;
    UsbSetPendingBus(nullptr);
    for (;;) {
        KxUsbDevice* device = nullptr;
        {
            std::lock_guard lock(bus->devicesMutex);
            if (bus->devices.empty()) {
                break;
            }
            device = bus->devices.back();
        }
        KxUsbDelete(device);
    }
    KxUnloadDriver(bus->driver, nullptr);
    delete bus;
}

KxUsbPacing KxUsbBusPacing(const KxUsbBus* bus) {
    return bus->pacing;
}

// Instance 0 asks KxUsbPlugInstance to pick the next free number.
NTSTATUS KxUsbPlug(KxUsbBus* bus, const KxUsbDeviceModelOps* ops, PVOID model, KxUsbDevice** result) {
    return KxUsbPlugInstance(bus, ops, model, 0, result);
}

// The model must supply Control, Transfer and Pace. Enumeration reads the 18-byte device
// descriptor through Control; a failed, short or wrongly typed reply rejects the device before any
// number or PDO is taken.
NTSTATUS KxUsbPlugInstance(KxUsbBus* bus, const KxUsbDeviceModelOps* ops, PVOID model, ULONG instance,
                           KxUsbDevice** result) {
    *result = nullptr;
    if (ops == nullptr || ops->Control == nullptr || ops->Transfer == nullptr || ops->Pace == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* device = new KxUsbDevice;
    device->bus = bus;
    device->ops = ops;
    device->model = model;
    InitializeListHead(&device->finishing);
    for (auto& pipe : device->pipes) {
        pipe.device = device;
        InitializeListHead(&pipe.queue);
    }
    // Enumeration: the device descriptor tells the ids.
    const KxUsbSetupPacket setup{BMREQUEST_DEVICE_TO_HOST, USB_REQUEST_GET_DESCRIPTOR,
                                 static_cast<USHORT>(USB_DEVICE_DESCRIPTOR_TYPE << 8), 0,
                                 sizeof(USB_DEVICE_DESCRIPTOR)};
    ULONG actual = 0;
    USBD_STATUS usbd =
        ops->Control(model, &setup, reinterpret_cast<PUCHAR>(&device->deviceDescriptor), &actual);
    if (!USBD_SUCCESS(usbd) || actual != sizeof(USB_DEVICE_DESCRIPTOR) ||
        device->deviceDescriptor.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
        delete device;
        return STATUS_DEVICE_DATA_ERROR;
    }
    {
        std::lock_guard lock(bus->devicesMutex);
        // Numbering works like this: with nextNumber 3, instance 7 takes number 7 and moves
        // nextNumber to 8, so the next automatic plug gets 8. An instance equal to a listed
        // device's number fails with STATUS_OBJECT_NAME_COLLISION.
        if (instance == 0) {
            device->number = bus->nextNumber++;
        } else {
            for (const KxUsbDevice* other : bus->devices) {
                if (other->number == instance) {
                    delete device;
                    return STATUS_OBJECT_NAME_COLLISION;
                }
            }
            device->number = instance;
            if (instance >= bus->nextNumber) {
                bus->nextNumber = instance + 1;
            }
        }
    }
    // For example, number 7 gives \Device\USBPDO-7. The ASCII name is widened byte by byte, and
    // wideName must outlive IoCreateDevice because unicodeName points into it.
    const std::string name = "\\Device\\USBPDO-" + std::to_string(device->number);
    std::u16string wideName(name.begin(), name.end());
    UNICODE_STRING unicodeName;
    RtlInitUnicodeString(&unicodeName, wideName.c_str());
    NTSTATUS status;
    {
        KxRunningDriverScope scope(KxDriverRunningName(bus->driver));
        status = IoCreateDevice(bus->driver, sizeof(KxUsbPdoExtension), &unicodeName, FILE_DEVICE_USB, 0,
                                FALSE, &device->pdo);
    }
    if (!NT_SUCCESS(status)) {
        delete device;
        return status;
    }
    auto* extension = static_cast<KxUsbPdoExtension*>(device->pdo->DeviceExtension);
    extension->kind = KxUsbDeviceKind::Pdo;
    extension->device = device;
    // Clearing DO_DEVICE_INITIALIZING marks the PDO ready for use.
    device->pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    device->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The worker is started before the device joins the bus list. UsbInvalidateBus then tells PnP
    // that the bus's children changed.
    device->worker = std::thread(UsbWorkerMain, device);
    {
        std::lock_guard lock(bus->devicesMutex);
        bus->devices.push_back(device);
    }
    UsbInvalidateBus(bus);
    *result = device;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT KxUsbDevicePdo(const KxUsbDevice* device) {
    return device->pdo;
}

ULONG KxUsbDeviceInstance(const KxUsbDevice* device) {
    return device->number;
}

// A second call returns at once. Queued transfers fail with USBD_STATUS_DEVICE_GONE and sleepers
// are woken under the device lock; the bus is invalidated after that lock is released.
void KxUsbUnplug(KxUsbDevice* device) {
    {
        std::lock_guard lock(device->mutex);
        if (!device->connected) {
            return;
        }
        device->connected = false;
        UsbFailQueuedLocked(device, nullptr, USBD_STATUS_DEVICE_GONE);
        device->wake.NotifyAll();
    }
    UsbInvalidateBus(device->bus);
}

bool KxUsbIsConnected(const KxUsbDevice* device) {
    std::lock_guard lock(const_cast<KxUsbDevice*>(device)->mutex);
    return device->connected;
}

// True only once the device is disconnected and removalDone has also been set.
bool KxUsbIsRemoved(const KxUsbDevice* device) {
    std::lock_guard lock(const_cast<KxUsbDevice*>(device)->mutex);
    return !device->connected && device->removalDone;
}

// Teardown steps: disconnect, set stopping so the worker leaves its loop, then join it. The PDO is
// deleted unless pdoDeleted is already set. Last, the device leaves the bus list and is freed.
// Callers must not hold devicesMutex.
void KxUsbDelete(KxUsbDevice* device) {
    KxUsbUnplug(device);
    {
        std::lock_guard lock(device->mutex);
        device->stopping = true;
        device->wake.NotifyAll();
    }
    device->worker.join();
    if (!device->pdoDeleted) {
        device->pdoDeleted = true;
        KxRunningDriverScope scope(KxDriverRunningName(device->bus->driver));
        IoDeleteDevice(device->pdo);
    }
    {
        std::lock_guard lock(device->bus->devicesMutex);
        auto& devices = device->bus->devices;
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if (*it == device) {
                devices.erase(it);
                break;
            }
        }
    }
    delete device;
}

// Only valid on a Stepped bus while the device is connected and not stopping. Each call takes a
// ticket, for example 5 when stepsRequested was 4, and blocks until the worker's stepsDone reaches
// it. It then returns the stepResult the worker left.
NTSTATUS KxUsbStepEndpoint(KxUsbDevice* device, UCHAR endpointAddress) {
    std::unique_lock lock(device->mutex);
    if (device->bus->pacing != KxUsbPacing::Stepped || !device->connected || device->stopping) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    device->stepSlot = static_cast<int>(UsbEndpointSlot(endpointAddress));
    const ULONGLONG ticket = ++device->stepsRequested;
    device->wake.NotifyAll();
    device->stepDone.wait(lock, [&] { return device->stepsDone >= ticket; });
    return device->stepResult;
}

// The count is read under the device mutex, so it matches the queue at that moment.
ULONG KxUsbQueuedTransfers(KxUsbDevice* device, UCHAR endpointAddress) {
    std::lock_guard lock(device->mutex);
    return device->pipes[UsbEndpointSlot(endpointAddress)].queued;
}

ULONGLONG KxUsbCompletedTransfers(KxUsbDevice* device, UCHAR endpointAddress) {
    std::lock_guard lock(device->mutex);
    return device->pipes[UsbEndpointSlot(endpointAddress)].completed;
}

// Both gap figures are copied together under one lock, so they belong to the same moment.
KxUsbEndpointGaps KxUsbEndpointGapStatistics(KxUsbDevice* device, UCHAR endpointAddress) {
    std::lock_guard lock(device->mutex);
    const KxUsbEndpointSchedule& schedule = device->pipes[UsbEndpointSlot(endpointAddress)].schedule;
    return KxUsbEndpointGaps{schedule.gaps, schedule.gapTime};
}
