// The bus driver object, plugging and unplugging, PnP and power on the PDOs, and
// stepping.
#include <cstdio>
#include <string>

#include "platform/usb/usb_bus_internal.h"

namespace {

void BusUnload(PDRIVER_OBJECT) {}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = UsbDispatchInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = UsbDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = UsbDispatchPower;
    driver->DriverUnload = BusUnload;
    return STATUS_SUCCESS;
}

const KxDriverModule kBusModule{"usbhub", "usbhub", BusDriverEntry};

// A pool copy of `text` as UTF-16 (a multi-string when it holds '\0's), for PnP
// answers the receiver frees.
PWSTR PoolWideString(const std::string& text) {
    auto* out =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), 0x20425355));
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
        answer = std::to_string(device->number);
        break;
    default:
        return irp->IoStatus.Status;
    }
    PWSTR text = PoolWideString(answer);
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS UsbDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    KxUsbDevice* device = UsbDeviceOf(deviceObject);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID:
        status = QueryId(device, irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = location->Parameters.DeviceCapabilities.Capabilities;
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->Address = device->number;
        caps->UINumber = device->number;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (location->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0x20425355));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = deviceObject;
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

NTSTATUS UsbDispatchPower(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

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
    *bus = created;
    return STATUS_SUCCESS;
}

void KxUsbBusDestroy(KxUsbBus* bus) {
    if (bus == nullptr) {
        return;
    }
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

NTSTATUS KxUsbPlug(KxUsbBus* bus, const KxUsbDeviceModelOps* ops, PVOID model, KxUsbDevice** result) {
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
        device->number = bus->nextNumber++;
    }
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
    static_cast<KxUsbPdoExtension*>(device->pdo->DeviceExtension)->device = device;
    device->pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    device->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    device->worker = std::thread(UsbWorkerMain, device);
    {
        std::lock_guard lock(bus->devicesMutex);
        bus->devices.push_back(device);
    }
    *result = device;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT KxUsbDevicePdo(const KxUsbDevice* device) {
    return device->pdo;
}

void KxUsbUnplug(KxUsbDevice* device) {
    std::lock_guard lock(device->mutex);
    if (!device->connected) {
        return;
    }
    device->connected = false;
    UsbFailQueuedLocked(device, nullptr, USBD_STATUS_DEVICE_GONE);
    device->wake.notify_all();
}

bool KxUsbIsConnected(const KxUsbDevice* device) {
    std::lock_guard lock(const_cast<KxUsbDevice*>(device)->mutex);
    return device->connected;
}

void KxUsbDelete(KxUsbDevice* device) {
    KxUsbUnplug(device);
    {
        std::lock_guard lock(device->mutex);
        device->stopping = true;
        device->wake.notify_all();
    }
    device->worker.join();
    {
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

NTSTATUS KxUsbStepEndpoint(KxUsbDevice* device, UCHAR endpointAddress) {
    std::unique_lock lock(device->mutex);
    if (device->bus->pacing != KxUsbPacing::Stepped || !device->connected || device->stopping) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    device->stepSlot = static_cast<int>(UsbEndpointSlot(endpointAddress));
    const ULONGLONG ticket = ++device->stepsRequested;
    device->wake.notify_all();
    device->stepDone.wait(lock, [&] { return device->stepsDone >= ticket; });
    return device->stepResult;
}

ULONG KxUsbQueuedTransfers(KxUsbDevice* device, UCHAR endpointAddress) {
    std::lock_guard lock(device->mutex);
    return device->pipes[UsbEndpointSlot(endpointAddress)].queued;
}

ULONGLONG KxUsbCompletedTransfers(KxUsbDevice* device, UCHAR endpointAddress) {
    std::lock_guard lock(device->mutex);
    return device->pipes[UsbEndpointSlot(endpointAddress)].completed;
}
