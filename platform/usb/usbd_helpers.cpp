// Descriptor parsing and select-configuration building for client drivers.
#include "platform/usb/usb.h"

namespace {

// Pool tag for the select-configuration URBs allocated below.
constexpr ULONG kUsbdTag = 0x44425355; // 'USBD'

} // namespace

// Returns the first descriptor at or after startPosition whose type is descriptorType, stepping by
// each descriptor's bLength; null when startPosition lies before the buffer or no match lies
// within totalLength bytes of descriptorBuffer.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType) {
    auto* const begin = static_cast<PUCHAR>(descriptorBuffer);
    auto* const end = begin + totalLength;
    auto* at = static_cast<PUCHAR>(startPosition);
    if (begin == nullptr || at < begin) {
        return nullptr;
    }
    // Stops once fewer bytes than a common header remain; with totalLength 9 and one 9-byte
    // descriptor at the start, it reads that one and then ends.
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        // A bLength below the two-byte header, 0 included, would leave `at` in place and loop
        // forever, and one running past `end` would read outside the buffer, so either ends the
        // walk with null instead of skipping the entry.
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + common->bLength > end) {
            return nullptr;
        }
        if (common->bDescriptorType == descriptorType) {
            return common;
        }
        at += common->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PVOID startPosition, LONG interfaceNumber, LONG alternateSetting,
                                    LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol) {
    if (configurationDescriptor == nullptr) {
        return nullptr;
    }
    const ULONG total = configurationDescriptor->wTotalLength;
    PVOID at = startPosition;
    // Each pass resumes just past the previous interface descriptor; since every step advances at
    // least two bytes, the loop ends once the walk runs out of buffer.
    for (;;) {
        auto* common =
            USBD_ParseDescriptors(configurationDescriptor, total, at, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (common == nullptr) {
            return nullptr;
        }
        // Interface-type descriptors too short for the full interface layout are passed over, not
        // read.
        if (common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(common);
            // -1 in any criterion matches every value, so -1 for all five returns the first
            // interface descriptor from startPosition.
            const auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; };
            if (matches(interfaceNumber, iface->bInterfaceNumber) &&
                matches(alternateSetting, iface->bAlternateSetting) &&
                matches(interfaceClass, iface->bInterfaceClass) &&
                matches(interfaceSubClass, iface->bInterfaceSubClass) &&
                matches(interfaceProtocol, iface->bInterfaceProtocol)) {
                return iface;
            }
        }
        at = reinterpret_cast<PUCHAR>(common) + common->bLength;
    }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
    if (configurationDescriptor == nullptr || interfaceList == nullptr ||
        interfaceList[0].InterfaceDescriptor == nullptr) {
        return nullptr;
    }
    // The URB size is the fixed select-configuration header plus one interface-information block
    // per listed interface, each sized for its endpoint count; the list ends at the first entry
    // with a null InterfaceDescriptor.
    SIZE_T size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const ULONG endpoints = entry->InterfaceDescriptor->bNumEndpoints;
        size += GET_USBD_INTERFACE_SIZE(endpoints);
    }
    // Never smaller than the structure itself, which already holds one interface entry.
    if (size < sizeof(_URB_SELECT_CONFIGURATION)) {
        size = sizeof(_URB_SELECT_CONFIGURATION);
    }
    // The length is stored in the URB header as a USHORT, so a larger request cannot be described
    // and is refused.
    if (size > MAXUSHORT) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (urb == nullptr) {
        return nullptr;
    }
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);
    // Fills the interface blocks back to back in list order and stores each block's address in its
    // list entry, so the caller can reach each interface's information inside the URB.
    auto* block = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const ULONG endpoints = entry->InterfaceDescriptor->bNumEndpoints;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block);
        info->Length = GET_USBD_INTERFACE_SIZE(endpoints);
        info->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = endpoints;
        for (ULONG p = 0; p < endpoints; ++p) {
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        entry->Interface = info;
        block += info->Length;
    }
    return urb;
}

// Any success code maps to STATUS_SUCCESS; failure codes not listed below become
// STATUS_UNSUCCESSFUL.
NTSTATUS KxUsbdStatusToNtStatus(USBD_STATUS status) {
    if (USBD_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    switch (status) {
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
