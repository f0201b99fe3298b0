/*
 * Turns the configuration descriptor held in the context into a selected configuration and keeps a
 * copy of what the USB stack returned for each interface. UsbSelectConfiguration picks alternate 0
 * of each interface and replaces the whole interface table, while UsbSelectInterface swaps one
 * entry. Both then rebuild the pipe list, whose entries point into those copies, so any entry
 * freed or replaced needs RebuildPipeList afterwards. UsbReleaseConfiguration undoes everything
 * and may run at any stage.
 */
#include "engine/usb/usb_requests_internal.h"

namespace {

PUSBD_INTERFACE_INFORMATION CopyInterface(PUSB_DEVICE_CONTEXT Device,
                                          const USBD_INTERFACE_INFORMATION* Source) {
    // Length includes the trailing pipe array, so the copy holds every pipe. The caller owns it
    // and frees it with ENGINE_BUFFER_TAG.
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(Device->PoolType, Source->Length, ENGINE_BUFFER_TAG));
    if (copy != nullptr) {
        std::memcpy(copy, Source, Source->Length);
    }
    return copy;
}

void FreeInterfaceTable(PUSB_DEVICE_CONTEXT Device) {
    if (Device->Interfaces != nullptr) {
        for (ULONG i = 0; i < Device->InterfaceCount; ++i) {
            if (Device->Interfaces[i] != nullptr) {
                ExFreePoolWithTag(Device->Interfaces[i], ENGINE_BUFFER_TAG);
            }
        }
        ExFreePoolWithTag(Device->Interfaces, ENGINE_BUFFER_TAG);
    }
    // The counts are reset even without a table, so later loops see an empty one.
    Device->Interfaces = nullptr;
    Device->InterfaceCount = 0;
    Device->PipeCount = 0;
}

void RebuildPipeList(PUSB_DEVICE_CONTEXT Device) {
    ULONG count = 0;
    for (ULONG i = 0; i < Device->InterfaceCount; ++i) {
        PUSBD_INTERFACE_INFORMATION entry = Device->Interfaces[i];
        if (entry == nullptr) {
            continue;
        }
        // Pipes are taken in table order until the cap. For example, interfaces with 20 and 15
        // pipes give all 20 of the first and 10 of the second, for a PipeCount of 30.
        for (ULONG pipe = 0; pipe < entry->NumberOfPipes && count < USB_MAX_PIPES; ++pipe) {
            Device->Pipes[count++] = &entry->Pipes[pipe];
        }
    }
    // Slots past PipeCount are set to null so no leftover pointer remains there.
    for (ULONG i = count; i < USB_MAX_PIPES; ++i) {
        Device->Pipes[i] = nullptr;
    }
    Device->PipeCount = count;
}

// Interface information blocks are laid out back to back, each `Length` bytes long.
const USBD_INTERFACE_INFORMATION* NextInterface(const USBD_INTERFACE_INFORMATION* Interface) {
    return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(reinterpret_cast<const UCHAR*>(Interface) +
                                                               Interface->Length);
}

void PrepareInterface(PUSBD_INTERFACE_INFORMATION Interface, const USB_INTERFACE_DESCRIPTOR* Descriptor) {
    // Length must be set first, because NextInterface steps by it to reach the next block in the
    // select-configuration URB.
    Interface->Length = GET_USBD_INTERFACE_SIZE(Descriptor->bNumEndpoints);
    Interface->InterfaceNumber = Descriptor->bInterfaceNumber;
    Interface->AlternateSetting = Descriptor->bAlternateSetting;
    Interface->NumberOfPipes = Descriptor->bNumEndpoints;
    for (ULONG pipe = 0; pipe < Descriptor->bNumEndpoints; ++pipe) {
        // The other pipe fields stay as the zeroed URB left them; the USB stack fills them when it
        // completes the request.
        Interface->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
}

} // namespace

NTSTATUS UsbSelectConfiguration(PUSB_DEVICE_CONTEXT Device) {
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Device->ConfigurationDescriptor;
    if (configuration == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    const ULONG wanted = configuration->bNumInterfaces;
    if (wanted == 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    // Alternate 0 of each interface, in interface-number order; numbers may have gaps.
    auto* found = static_cast<PUSB_INTERFACE_DESCRIPTOR*>(ExAllocatePoolWithTag(
        Device->PoolType, wanted * sizeof(PUSB_INTERFACE_DESCRIPTOR), ENGINE_BUFFER_TAG));
    if (found == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG count = 0;
    // Numbers are probed upward. With bNumInterfaces 2 and interfaces 0 and 2, number 1 finds
    // nothing, and the loop stops after number 2 with count 2.
    for (ULONG number = 0; count < wanted; ++number) {
        // The cap ends the search when the descriptor claims more interfaces than it holds
        // alternate-0 entries for.
        if (number >= USB_MAX_INTERFACE_NUMBERS_TRIED) {
            ExFreePoolWithTag(found, ENGINE_BUFFER_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            configuration, configuration, static_cast<LONG>(number), 0, -1, -1, -1);
        if (descriptor != nullptr) {
            found[count++] = descriptor;
        }
    }

    // Computed wide: a descriptor can claim more pipes than a request can describe.
    ULONG requestSize = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    // The URB already embeds one interface block, so that block is subtracted before each
    // interface's full size is added. The clamp below keeps the result from ever being smaller
    // than the URB itself.
    for (ULONG i = 0; i < count; ++i) {
        requestSize += GET_USBD_INTERFACE_SIZE(found[i]->bNumEndpoints);
    }
    requestSize =
        requestSize < sizeof(_URB_SELECT_CONFIGURATION) ? sizeof(_URB_SELECT_CONFIGURATION) : requestSize;
    // The URB header carries its length as a USHORT, so anything larger is refused before
    // allocating.
    if (requestSize > 0xFFFF) {
        ExFreePoolWithTag(found, ENGINE_BUFFER_TAG);
        return STATUS_DEVICE_DATA_ERROR;
    }
    const USHORT size = static_cast<USHORT>(requestSize);
    PURB urb = AllocateUrb(Device, size);
    if (urb == nullptr) {
        ExFreePoolWithTag(found, ENGINE_BUFFER_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectConfigurationRequest(urb, size, configuration);
    PUSBD_INTERFACE_INFORMATION block = &urb->UrbSelectConfiguration.Interface;
    for (ULONG i = 0; i < count; ++i) {
        PrepareInterface(block, found[i]);
        // Each block's Length, just set by PrepareInterface, decides where the next block starts.
        block = const_cast<PUSBD_INTERFACE_INFORMATION>(NextInterface(block));
    }
    ExFreePoolWithTag(found, ENGINE_BUFFER_TAG);

    NTSTATUS status = UsbCallSync(Device, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, FALSE);
    if (NT_SUCCESS(status)) {
        // The old table is dropped only after the device has accepted the new configuration, so a
        // failed request leaves the old table as it was.
        FreeInterfaceTable(Device);
        Device->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        Device->Interfaces = static_cast<PUSBD_INTERFACE_INFORMATION*>(ExAllocatePoolWithTag(
            Device->PoolType, count * sizeof(PUSBD_INTERFACE_INFORMATION), ENGINE_BUFFER_TAG));
        if (Device->Interfaces == nullptr) {
            // The configuration stays selected with an empty table, and the caller sees only the
            // status.
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            Device->InterfaceCount = count;
            const USBD_INTERFACE_INFORMATION* returned = &urb->UrbSelectConfiguration.Interface;
            for (ULONG i = 0; i < count; ++i) {
                Device->Interfaces[i] = CopyInterface(Device, returned);
                // A failed copy leaves a null entry, which RebuildPipeList skips, and the call
                // then reports failure.
                if (Device->Interfaces[i] == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                }
                returned = NextInterface(returned);
            }
            RebuildPipeList(Device);
        }
    }
    FreeUrb(urb);
    return status;
}

NTSTATUS UsbSelectInterface(PUSB_DEVICE_CONTEXT Device, UCHAR Number, UCHAR Alternate) {
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Device->ConfigurationDescriptor;
    if (configuration == nullptr || Device->ConfigurationHandle == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    // The descriptor must hold this exact interface and alternate pair; otherwise no request is
    // sent.
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, Number, Alternate, -1, -1, -1);
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG slot = Device->InterfaceCount;
    // The slot is matched by interface number, so the table keeps its order.
    for (ULONG i = 0; i < Device->InterfaceCount; ++i) {
        if (Device->Interfaces[i] != nullptr && Device->Interfaces[i]->InterfaceNumber == Number) {
            slot = i;
            break;
        }
    }
    if (slot == Device->InterfaceCount) {
        return STATUS_INVALID_PARAMETER;
    }

    const ULONG pipes = descriptor->bNumEndpoints;
    // The request is never sized for fewer than one pipe, even for an alternate with no endpoints.
    const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes > 0 ? pipes : 1);
    PURB urb = AllocateUrb(Device, size);
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectInterfaceRequest(urb, size, Device->ConfigurationHandle, Number, Alternate);
    PrepareInterface(&urb->UrbSelectInterface.Interface, descriptor);
    const NTSTATUS status = UsbCallSync(Device, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, FALSE);

    PUSBD_INTERFACE_INFORMATION replacement = nullptr;
    if (NT_SUCCESS(status)) {
        replacement = CopyInterface(Device, &urb->UrbSelectInterface.Interface);
    } else {
        // The interface is in an unknown state: keep its place in the table, without pipes.
        replacement = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(Device->PoolType, sizeof(USBD_INTERFACE_INFORMATION), ENGINE_BUFFER_TAG));
        if (replacement != nullptr) {
            std::memset(replacement, 0, sizeof(USBD_INTERFACE_INFORMATION));
            // Length covers only the header and NumberOfPipes stays 0, so RebuildPipeList takes no
            // pipes from this entry.
            replacement->Length = sizeof(USBD_INTERFACE_INFORMATION);
            replacement->InterfaceNumber = Number;
            replacement->AlternateSetting = Alternate;
        }
    }
    FreeUrb(urb);
    if (replacement == nullptr) {
        // Without memory for the new entry the old one cannot be trusted either.
        replacement = Device->Interfaces[slot];
        replacement->NumberOfPipes = 0;
    } else {
        // The old entry is freed only once its replacement exists. The pipe list still points into
        // it until the rebuild below.
        ExFreePoolWithTag(Device->Interfaces[slot], ENGINE_BUFFER_TAG);
    }
    Device->Interfaces[slot] = replacement;
    RebuildPipeList(Device);
    return status;
}

NTSTATUS SelectStreamingAlternates(PUSB_DEVICE_CONTEXT Device) {
    // Checked before any change, so interfaces are not switched while stream objects exist.
    if (Device->Streams->StreamObjectsExist(Device->StreamContext)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = UsbSelectInterface(Device, 0, 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = UsbSelectInterface(Device, 1, 1);
    if (!NT_SUCCESS(status)) {
        // The failed attempt left an empty entry for interface 1. This retry refills it, and its
        // status is what the caller gets.
        status = UsbSelectInterface(Device, 1, 0);
    }
    return status;
}

void UsbReleaseConfiguration(PUSB_DEVICE_CONTEXT Device) {
    if (Device->ConfigurationHandle != nullptr) {
        constexpr USHORT size = sizeof(_URB_SELECT_CONFIGURATION);
        PURB urb = AllocateUrb(Device, size);
        if (urb != nullptr) {
            UsbBuildSelectConfigurationRequest(urb, size, nullptr);
            // The status is not checked, because the handle and the table are dropped either way.
            UsbCallSync(Device, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, FALSE);
            FreeUrb(urb);
        }
        Device->ConfigurationHandle = nullptr;
    }
    // Each step checks its own state, so a context that stopped after any stage can still be
    // released.
    FreeInterfaceTable(Device);
    if (Device->ConfigurationDescriptor != nullptr) {
        ExFreePoolWithTag(Device->ConfigurationDescriptor, ENGINE_BUFFER_TAG);
        Device->ConfigurationDescriptor = nullptr;
    }
}
