// URBs that complete at once: descriptors, configuration and interface selection,
// pipe resets and control transfers. Data transfers go to the queues.
#include "platform/usb/usb_bus_internal.h"

namespace {

// Runs one control request on the device model while holding modelMutex, so it cannot overlap
// another model call made under that mutex. *actual is zeroed first, so a model that fails without
// setting it reports no bytes.
USBD_STATUS Control(KxUsbDevice* device, const KxUsbSetupPacket& setup, PUCHAR data, PULONG actual) {
    *actual = 0;
    std::lock_guard modelLock(device->modelMutex);
    USBD_STATUS status = device->ops->Control(device->model, &setup, data, actual);
    // Caps the model's count at wLength, so no caller ever reports more bytes than the buffer the
    // setup packet describes.
    if (*actual > setup.wLength) {
        *actual = setup.wLength;
    }
    return status;
}

// Sends a standard host-to-device request with no data stage (null buffer, wLength 0) to the given
// recipient. The byte count is discarded.
USBD_STATUS StandardOut(KxUsbDevice* device, UCHAR recipient, UCHAR request, USHORT value, USHORT index) {
    const KxUsbSetupPacket setup{
        static_cast<UCHAR>(BMREQUEST_HOST_TO_DEVICE | BMREQUEST_STANDARD | recipient), request, value, index,
        0};
    ULONG actual = 0;
    return Control(device, setup, nullptr, &actual);
}

// Reads the whole configuration descriptor of the device into device->configuration.
USBD_STATUS ReadConfiguration(KxUsbDevice* device) {
    USB_CONFIGURATION_DESCRIPTOR head{};
    // wValue carries the descriptor type in its high byte and index 0 in its low byte, so only the
    // device's first configuration is ever read. The first read fetches just the fixed header to
    // learn wTotalLength.
    KxUsbSetupPacket setup{BMREQUEST_DEVICE_TO_HOST, USB_REQUEST_GET_DESCRIPTOR,
                           static_cast<USHORT>(USB_CONFIGURATION_DESCRIPTOR_TYPE << 8), 0, sizeof(head)};
    ULONG actual = 0;
    USBD_STATUS status = Control(device, setup, reinterpret_cast<PUCHAR>(&head), &actual);
    // A short answer is rejected, and so is a wTotalLength smaller than the header itself.
    // Accepting one would leave a buffer too small for the header that Configuration() casts it
    // to; for example, wTotalLength 5 fails here.
    if (!USBD_SUCCESS(status) || actual != sizeof(head) || head.wTotalLength < sizeof(head)) {
        return USBD_STATUS_REQUEST_FAILED;
    }
    // The second read must return exactly wTotalLength bytes. device->configuration is replaced
    // only after both reads succeed, so any failure leaves the earlier copy in place.
    std::vector<UCHAR> bytes(head.wTotalLength);
    setup.wLength = head.wTotalLength;
    status = Control(device, setup, bytes.data(), &actual);
    if (!USBD_SUCCESS(status) || actual != bytes.size()) {
        return USBD_STATUS_REQUEST_FAILED;
    }
    device->configuration = std::move(bytes);
    return USBD_STATUS_SUCCESS;
}

// Meaningful only after ReadConfiguration has succeeded. The pointer becomes invalid whenever
// ReadConfiguration replaces the vector.
PUSB_CONFIGURATION_DESCRIPTOR Configuration(KxUsbDevice* device) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device->configuration.data());
}

// Closes the pipes of one interface (all: -1), failing their queued transfers.
void ClosePipesLocked(KxUsbDevice* device, int interfaceNumber) {
    // Every matching pipe has its queued transfers failed with CANCELED before it is marked
    // closed. Its pacing schedule is then cleared, so a pipe reopened later starts a fresh count.
    // Each shown caller holds device->mutex.
    for (auto& pipe : device->pipes) {
        if (pipe.open && (interfaceNumber < 0 || pipe.interfaceNumber == interfaceNumber)) {
            UsbFailQueuedLocked(device, &pipe, USBD_STATUS_CANCELED);
            pipe.open = false;
            pipe.schedule = {};
        }
    }
}

// Fills an interface block for descriptor `iface` and opens its pipes. The block's
// room was checked by the caller. Under device->mutex.
void OpenInterfaceLocked(KxUsbDevice* device, PUSB_INTERFACE_DESCRIPTOR iface,
                         PUSBD_INTERFACE_INFORMATION info) {
    info->Class = iface->bInterfaceClass;
    info->SubClass = iface->bInterfaceSubClass;
    info->Protocol = iface->bInterfaceProtocol;
    // The handle and the record written at the end use slot bInterfaceNumber & 31, so interface 33
    // shares slot 1.
    info->InterfaceHandle = &device->interfaces[iface->bInterfaceNumber & 31];
    info->NumberOfPipes = 0;
    auto* config = Configuration(device);
    // The search starts just past the interface descriptor. Each pass finds the next endpoint
    // descriptor within wTotalLength and then steps past it, so pipes follow descriptor order. If
    // fewer endpoint descriptors follow than bNumEndpoints claims, the loop stops with
    // NumberOfPipes at the number found.
    PVOID at = reinterpret_cast<PUCHAR>(iface) + iface->bLength;
    for (ULONG e = 0; e < iface->bNumEndpoints; ++e) {
        auto* common = USBD_ParseDescriptors(config, config->wTotalLength, at, USB_ENDPOINT_DESCRIPTOR_TYPE);
        if (common == nullptr) {
            break;
        }
        auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(common);
        // Reopening a slot resets its pacing schedule and marks it idle, whatever state it held
        // before.
        KxUsbPipe& pipe = device->pipes[UsbEndpointSlot(endpoint->bEndpointAddress)];
        pipe.open = true;
        pipe.address = endpoint->bEndpointAddress;
        pipe.interfaceNumber = iface->bInterfaceNumber;
        pipe.descriptor = *endpoint;
        pipe.schedule = {};
        pipe.idle = true;
        // NumberOfPipes never exceeds bNumEndpoints, and every caller checked that many entries
        // with BlockHasRoom first.
        auto& out = info->Pipes[info->NumberOfPipes++];
        out.MaximumPacketSize = endpoint->wMaxPacketSize;
        out.EndpointAddress = endpoint->bEndpointAddress;
        out.Interval = endpoint->bInterval;
        out.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        out.PipeHandle = &pipe;
        // MaximumTransferSize is the client's input. Zero means "use the default".
        if (out.MaximumTransferSize == 0) {
            out.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        at = reinterpret_cast<PUCHAR>(common) + common->bLength;
    }
    // Records the interface as selected, with its alternate setting, after all of its pipes are
    // open.
    device->interfaces[iface->bInterfaceNumber & 31] = {true, iface->bAlternateSetting};
}

bool BlockHasRoom(PUSBD_INTERFACE_INFORMATION info, PUSB_INTERFACE_DESCRIPTOR iface) {
    // The block must hold the fixed head plus one pipe entry per endpoint. With 2 endpoints that
    // is offsetof(Pipes) + 2 × sizeof(USBD_PIPE_INFORMATION).
    return info->Length >= offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                               static_cast<SIZE_T>(iface->bNumEndpoints) * sizeof(USBD_PIPE_INFORMATION);
}

// A null descriptor deconfigures the device. Otherwise the bus re-reads the descriptor, checks
// every interface block, sends SET_CONFIGURATION and then SET_INTERFACE for each nonzero
// alternate. Only after that does it swap the old pipes for the new ones under device->mutex.
USBD_STATUS SelectConfiguration(KxUsbDevice* device, PURB urb) {
    auto& select = urb->UrbSelectConfiguration;
    if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // Deconfigure: the local pipes and interfaces are cleared even if the device rejects
    // SET_CONFIGURATION 0, and the device's status is still returned. Any success code is
    // normalised to USBD_STATUS_SUCCESS.
    if (select.ConfigurationDescriptor == nullptr) {
        USBD_STATUS status = StandardOut(device, BMREQUEST_TO_DEVICE, USB_REQUEST_SET_CONFIGURATION, 0, 0);
        std::lock_guard lock(device->mutex);
        ClosePipesLocked(device, -1);
        for (auto& iface : device->interfaces) {
            iface = {};
        }
        device->configurationValue = 0;
        return USBD_SUCCESS(status) ? USBD_STATUS_SUCCESS : status;
    }
    // The client's descriptor is only tested for null. Interfaces are looked up in the descriptor
    // just read from the device.
    USBD_STATUS status = ReadConfiguration(device);
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    auto* config = Configuration(device);
    // Check every block before anything changes.
    const SIZE_T end = urb->UrbHeader.Length;
    SIZE_T offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, PUSB_INTERFACE_DESCRIPTOR>> blocks;
    // Blocks lie back to back, one per interface, each advancing by its own Length. Before Length
    // is trusted, the block's head must fit in the URB. Length must cover at least the head, and
    // the block must end within the URB. Example: URB Length 100 with a block at offset 24 of
    // Length 56 ends at 80, where the next block starts.
    for (ULONG i = 0; i < config->bNumInterfaces; ++i) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end ||
            info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || offset + info->Length > end) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        // Finds the client's interface number and alternate setting. The three -1 arguments match
        // any class, subclass and protocol.
        auto* iface = USBD_ParseConfigurationDescriptorEx(config, config, info->InterfaceNumber,
                                                          info->AlternateSetting, -1, -1, -1);
        if (iface == nullptr) {
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        }
        if (!BlockHasRoom(info, iface)) {
            return USBD_STATUS_BUFFER_TOO_SMALL;
        }
        blocks.emplace_back(info, iface);
        offset += info->Length;
    }
    // The device is commanded only after every block has passed, so a malformed URB changes
    // nothing.
    status = StandardOut(device, BMREQUEST_TO_DEVICE, USB_REQUEST_SET_CONFIGURATION,
                         config->bConfigurationValue, 0);
    // Before any local state has changed, so the old pipes stay open.
    if (!USBD_SUCCESS(status)) {
        return USBD_STATUS_SET_CONFIG_FAILED;
    }
    for (auto& [info, iface] : blocks) {
        // SET_CONFIGURATION leaves every interface at alternate 0, so only nonzero alternates need
        // SET_INTERFACE.
        if (iface->bAlternateSetting != 0) {
            status = StandardOut(device, BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE,
                                 iface->bAlternateSetting, iface->bInterfaceNumber);
            if (!USBD_SUCCESS(status)) {
                // The device took the configuration with every interface on
                // alternate 0: the pipes of the old selection are gone.
                std::lock_guard lock(device->mutex);
                ClosePipesLocked(device, -1);
                device->configurationValue = 0;
                return USBD_STATUS_SET_CONFIG_FAILED;
            }
        }
    }
    // Old pipes close and new ones open under one hold of the mutex, so no other holder sees a
    // mix. The returned handle is the address of configurationValue, which SelectInterface
    // compares against.
    std::lock_guard lock(device->mutex);
    ClosePipesLocked(device, -1);
    device->configurationValue = config->bConfigurationValue;
    for (auto& [info, iface] : blocks) {
        OpenInterfaceLocked(device, iface, info);
    }
    select.ConfigurationHandle = &device->configurationValue;
    return USBD_STATUS_SUCCESS;
}

// Handles one interface block. It needs a current configuration and the handle SelectConfiguration
// returned. The interface and alternate are looked up in the cached descriptor, SET_INTERFACE is
// sent, and then only that interface's pipes are reopened.
USBD_STATUS SelectInterface(KxUsbDevice* device, PURB urb) {
    auto& select = urb->UrbSelectInterface;
    auto* info = &select.Interface;
    const SIZE_T head = offsetof(_URB_SELECT_INTERFACE, Interface);
    // The URB must reach the block's head, the block's Length must cover that head, and the whole
    // block must fit inside the URB.
    if (urb->UrbHeader.Length < head + offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
        info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
        head + info->Length > urb->UrbHeader.Length) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(device->mutex);
        // configurationValue 0 means "not configured". The handle must be the one
        // SelectConfiguration handed out.
        if (device->configurationValue == 0 || select.ConfigurationHandle != &device->configurationValue) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
    }
    auto* config = Configuration(device);
    auto* iface = USBD_ParseConfigurationDescriptorEx(config, config, info->InterfaceNumber,
                                                      info->AlternateSetting, -1, -1, -1);
    if (iface == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    if (!BlockHasRoom(info, iface)) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    USBD_STATUS status = StandardOut(device, BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE,
                                     iface->bAlternateSetting, iface->bInterfaceNumber);
    // On refusal the interface's existing pipes stay open.
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    std::lock_guard lock(device->mutex);
    // Closing fails the transfers queued on this interface's pipes. OpenInterfaceLocked then
    // resets any slot the new alternate reuses.
    ClosePipesLocked(device, iface->bInterfaceNumber);
    OpenInterfaceLocked(device, iface, info);
    return USBD_STATUS_SUCCESS;
}

// Resolves a client pipe handle under device->mutex. The result is null when UsbOpenPipeLocked
// does not accept the handle.
KxUsbPipe* OpenPipe(KxUsbDevice* device, USBD_PIPE_HANDLE handle) {
    std::lock_guard lock(device->mutex);
    return UsbOpenPipeLocked(device, handle);
}

// Abort fails the pipe's queued transfers and leaves its schedule alone. The other three functions
// reset the schedule but keep queued transfers. All of those except SYNC_RESET_PIPE first send
// CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
USBD_STATUS PipeRequest(KxUsbDevice* device, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    KxUsbPipe* pipe = OpenPipe(device, urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        std::lock_guard lock(device->mutex);
        UsbFailQueuedLocked(device, pipe, USBD_STATUS_CANCELED);
        return USBD_STATUS_SUCCESS;
    }
    if (urb->UrbHeader.Function != URB_FUNCTION_SYNC_RESET_PIPE) {
        USBD_STATUS status = StandardOut(device, BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE,
                                         USB_FEATURE_ENDPOINT_STALL, pipe->address);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
    }
    std::lock_guard lock(device->mutex);
    // With the schedule cleared its rate is 0, so KxUsbScheduleNext anchors the next transfer at
    // that moment instead of continuing the old count.
    pipe->schedule = {};
    pipe->headScheduled = false;
    return USBD_STATUS_SUCCESS;
}

bool BufferValid(PVOID buffer, ULONG length, PMDL mdl, PURB link) {
    // Accepts only a plain buffer: no MDL and no linked URB. A null buffer is allowed only with
    // length 0.
    return mdl == nullptr && link == nullptr && (buffer != nullptr || length == 0);
}

// A control transfer's length travels in the 16-bit wLength.
bool ControlBufferValid(PVOID buffer, ULONG length, PMDL mdl, PURB link) {
    return BufferValid(buffer, length, mdl, link) && length <= MAXUSHORT;
}

USBD_STATUS GetDescriptor(KxUsbDevice* device, PURB urb) {
    auto& r = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) ||
        !ControlBufferValid(r.TransferBuffer, r.TransferBufferLength, r.TransferBufferMDL, r.UrbLink)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // wValue is type << 8 | index. For example, string descriptor 2 gives 0x0302. wIndex carries
    // the language ID, and the buffer length fits wLength because it was checked above. On failure
    // the reported length is 0.
    const KxUsbSetupPacket setup{BMREQUEST_DEVICE_TO_HOST, USB_REQUEST_GET_DESCRIPTOR,
                                 static_cast<USHORT>((r.DescriptorType << 8) | r.Index), r.LanguageId,
                                 static_cast<USHORT>(r.TransferBufferLength)};
    ULONG actual = 0;
    USBD_STATUS status = Control(device, setup, static_cast<PUCHAR>(r.TransferBuffer), &actual);
    r.TransferBufferLength = USBD_SUCCESS(status) ? actual : 0;
    return status;
}

UCHAR RecipientOf(USHORT function) {
    // The DEVICE functions, and any function not listed, go to the device.
    switch (function) {
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
        return BMREQUEST_TO_INTERFACE;
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
        return BMREQUEST_TO_ENDPOINT;
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
        return BMREQUEST_TO_OTHER;
    default:
        return BMREQUEST_TO_DEVICE;
    }
}

USBD_STATUS VendorOrClass(KxUsbDevice* device, PURB urb) {
    auto& r = urb->UrbControlVendorClassRequest;
    const USHORT function = urb->UrbHeader.Function;
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) ||
        !ControlBufferValid(r.TransferBuffer, r.TransferBufferLength, r.TransferBufferMDL, r.UrbLink)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                        function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // Only bits 2–4 of the client's reserved bits are kept (mask 0x1C), so they cannot alter the
    // direction or type bits set here.
    const KxUsbSetupPacket setup{
        static_cast<UCHAR>((in ? BMREQUEST_DEVICE_TO_HOST : BMREQUEST_HOST_TO_DEVICE) |
                           (vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) | RecipientOf(function) |
                           (r.RequestTypeReservedBits & 0x1C)),
        r.Request, r.Value, r.Index, static_cast<USHORT>(r.TransferBufferLength)};
    ULONG actual = 0;
    USBD_STATUS status = Control(device, setup, static_cast<PUCHAR>(r.TransferBuffer), &actual);
    // A short IN answer becomes ERROR_SHORT_TRANSFER unless USBD_SHORT_TRANSFER_OK is set. Its
    // byte count is still reported. Example: a 64-byte buffer receiving 10 bytes without the flag
    // fails with length 10. OUT requests never take this path.
    if (USBD_SUCCESS(status) && in && actual < r.TransferBufferLength &&
        (r.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
        status = USBD_STATUS_ERROR_SHORT_TRANSFER;
    }
    r.TransferBufferLength = USBD_SUCCESS(status) || status == USBD_STATUS_ERROR_SHORT_TRANSFER ? actual : 0;
    return status;
}

USBD_STATUS ControlTransfer(KxUsbDevice* device, PURB urb) {
    auto& r = urb->UrbControlTransfer;
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_TRANSFER) ||
        !ControlBufferValid(r.TransferBuffer, r.TransferBufferLength, r.TransferBufferMDL, r.UrbLink)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // The setup bytes are used as given, with the 16-bit fields assembled little-endian. Bytes 6
    // and 7 = 0x40, 0x00 give wLength 64.
    KxUsbSetupPacket setup{r.SetupPacket[0], r.SetupPacket[1],
                           static_cast<USHORT>(r.SetupPacket[2] | (r.SetupPacket[3] << 8)),
                           static_cast<USHORT>(r.SetupPacket[4] | (r.SetupPacket[5] << 8)),
                           static_cast<USHORT>(r.SetupPacket[6] | (r.SetupPacket[7] << 8))};
    // wLength may be smaller than the buffer, but not larger. A wLength of 64 with a 32-byte
    // buffer is rejected.
    if (setup.wLength > r.TransferBufferLength) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    ULONG actual = 0;
    USBD_STATUS status = Control(device, setup, static_cast<PUCHAR>(r.TransferBuffer), &actual);
    r.TransferBufferLength = USBD_SUCCESS(status) ? actual : 0;
    return status;
}

USBD_STATUS SubmitNow(KxUsbDevice* device, PURB urb) {
    // Bulk and interrupt transfers never arrive here. Any other function not listed fails with
    // INVALID_URB_FUNCTION.
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(device, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(device, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return PipeRequest(device, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(device, urb);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return ControlTransfer(device, urb);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return VendorOrClass(device, urb);
    default:
        return USBD_STATUS_INVALID_URB_FUNCTION;
    }
}

// Completes the IRP at once and returns the same status, so a dispatch path can return the call
// directly. The IRP must not be touched afterwards.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Reads the flag under device->mutex. It may change as soon as the lock is released.
bool Connected(KxUsbDevice* device) {
    std::lock_guard lock(device->mutex);
    return device->connected;
}

} // namespace

// The bus FDO rejects every request. Port reset and cycle only report connection, and port status
// fills a ULONG. Bulk and interrupt URBs are checked and then handed to UsbQueueTransfer, whose
// return value is passed back. Every other URB runs synchronously and completes here, with its
// USBD status in the URB and the mapped NTSTATUS in the IRP.
NTSTATUS UsbDispatchInternalControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
    if (UsbIsBusFdo(deviceObject)) {
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    KxUsbDevice* device = UsbDeviceOf(deviceObject);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    // Neither request touches the device or its pipes. Each succeeds only while the device is
    // connected.
    if (code == IOCTL_INTERNAL_USB_RESET_PORT || code == IOCTL_INTERNAL_USB_CYCLE_PORT) {
        return CompleteNow(irp, Connected(device) ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
    }
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        auto* portStatus = static_cast<PULONG>(location->Parameters.Others.Argument1);
        if (portStatus == nullptr) {
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        }
        *portStatus = Connected(device) ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return CompleteNow(irp, STATUS_SUCCESS);
    }
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* urb = static_cast<PURB>(location->Parameters.Others.Argument1);
    if (urb == nullptr) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    }
    // Connection is not checked on this path. A rejected transfer reports length 0 and
    // INVALID_PARAMETER in both the URB and the IRP.
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        auto& t = urb->UrbBulkOrInterruptTransfer;
        if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) ||
            !BufferValid(t.TransferBuffer, t.TransferBufferLength, t.TransferBufferMDL, t.UrbLink)) {
            t.TransferBufferLength = 0;
            urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        }
        return UsbQueueTransfer(device, irp, urb);
    }
    // A disconnected device gets DEVICE_GONE without any handler running.
    USBD_STATUS status = Connected(device) ? SubmitNow(device, urb) : USBD_STATUS_DEVICE_GONE;
    urb->UrbHeader.Status = status;
    return CompleteNow(irp, KxUsbdStatusToNtStatus(status));
}
