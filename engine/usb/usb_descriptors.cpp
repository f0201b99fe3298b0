/*
 * Reads the device descriptor, then the configuration descriptor in two steps: first its header to
 * learn wTotalLength, then the whole block. Each read goes through GetDescriptor's retry loop, and
 * only a complete, consistent configuration replaces the one held in the context.
 */
#include "engine/usb/usb_requests_internal.h"

namespace {

// One get-descriptor request with its retries: an attempt counts only when the call
// succeeds and the device returned exactly `Length` bytes of the requested type.
NTSTATUS GetDescriptor(PUSB_DEVICE_CONTEXT Device, UCHAR Type, PVOID Buffer, ULONG Length) {
    constexpr USHORT size = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
    for (ULONG attempt = 0; attempt < USB_DESCRIPTOR_ATTEMPTS; ++attempt) {
        // Each attempt gets a fresh zeroed URB, since the stack rewrites TransferBufferLength on
        // completion.
        PURB urb = AllocateUrb(Device, size);
        if (urb == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        UsbBuildGetDescriptorRequest(urb, size, Type, 0, 0, Buffer, nullptr, Length, nullptr);
        status = UsbCallSync(Device, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, FALSE);
        // Read before the URB is freed on the next line.
        const ULONG returned = urb->UrbControlDescriptorRequest.TransferBufferLength;
        FreeUrb(urb);
        if (NT_SUCCESS(status)) {
            // Byte 1 of every USB descriptor is bDescriptorType. A reply of the right length but
            // the wrong type therefore still fails and is retried.
            if (returned == Length && static_cast<const UCHAR*>(Buffer)[1] == Type) {
                return STATUS_SUCCESS;
            }
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    return status;
}

} // namespace

NTSTATUS UsbReadDescriptors(PUSB_DEVICE_CONTEXT Device) {
    NTSTATUS status = GetDescriptor(Device, USB_DEVICE_DESCRIPTOR_TYPE, &Device->DeviceDescriptor,
                                    sizeof(USB_DEVICE_DESCRIPTOR));
    if (!NT_SUCCESS(status)) {
        return status;
    }

    USB_CONFIGURATION_DESCRIPTOR header{};
    status = GetDescriptor(Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof(header));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG totalLength = header.wTotalLength;
    // A length below the header's own size could not even hold the header just read.
    if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    auto* configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(Device->PoolType, totalLength, ENGINE_BUFFER_TAG));
    if (configuration == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = GetDescriptor(Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration, totalLength);
    // Everything after this walks the descriptor by its own wTotalLength, which must
    // therefore be the length we hold.
    if (NT_SUCCESS(status) && configuration->wTotalLength != totalLength) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(configuration, ENGINE_BUFFER_TAG);
        return status;
    }
    // The old descriptor is freed only after the new one has passed every check.
    if (Device->ConfigurationDescriptor != nullptr) {
        ExFreePoolWithTag(Device->ConfigurationDescriptor, ENGINE_BUFFER_TAG);
    }
    Device->ConfigurationDescriptor = configuration;
    return STATUS_SUCCESS;
}
