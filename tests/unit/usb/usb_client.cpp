/*
 * Lets tests act as a USB client driver against the emulated kernel. BusTest starts a kernel on a
 * fresh temporary state folder, then a bus. At the end it tears both down and checks that no
 * device objects or pool blocks remain. The vendor-request and configuration helpers build URBs
 * and send them through SubmitUrb, which waits for each one. Transfer instead owns a reusable IRP
 * and URB: call Submit, then Wait or poll Done, then read the results.
 */
#include "tests/unit/usb/usb_client.h"

#include <filesystem>
#include <random>

namespace usb_test {

void BusTest::SetUp() {
    std::random_device random;
    // A random suffix keeps repeated or concurrent runs from sharing a state folder.
    folder_ = (std::filesystem::temp_directory_path() / ("kx-usb-" + std::to_string(random()))).string();
    std::filesystem::create_directories(folder_);
    KxKernelConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    std::string error;
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
    ASSERT_EQ(KxUsbBusCreate(pacing_, &bus_), STATUS_SUCCESS);
}

// The bus goes first so its device objects are gone before the count is checked, and the kernel
// shuts down last; its return value is the number of pool blocks still allocated.
void BusTest::TearDown() {
    KxUsbBusDestroy(bus_);
    EXPECT_EQ(KxDeviceObjectCount(), 0u);
    EXPECT_EQ(KxKernelShutdown(), 0u) << "pool blocks left at shutdown";
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

NTSTATUS SubmitUrb(PDEVICE_OBJECT pdo, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    // Only a pending IRP needs the wait; iosb.Status then holds the final status, while a direct
    // completion has already returned it.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS VendorRequest(PDEVICE_OBJECT pdo, USHORT function, bool in, UCHAR request, USHORT value,
                       USHORT index, std::vector<UCHAR>& data, USBD_STATUS* usbd) {
    URB urb;
    UsbBuildVendorRequest(&urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, 0, request, value,
                          index, data.empty() ? nullptr : data.data(), nullptr,
                          static_cast<ULONG>(data.size()), nullptr);
    NTSTATUS status = SubmitUrb(pdo, &urb);
    if (in) {
        // On completion TransferBufferLength holds the bytes actually moved: a 64-byte buffer
        // answered with 10 bytes ends up with size 10.
        data.resize(urb.UrbControlVendorClassRequest.TransferBufferLength);
    }
    if (usbd != nullptr) {
        *usbd = urb.UrbHeader.Status;
    }
    return status;
}

NTSTATUS SelectDefaultConfiguration(PDEVICE_OBJECT pdo, SelectedConfiguration& selected) {
    USB_CONFIGURATION_DESCRIPTOR head{};
    URB urb;
    // First only the 9-byte configuration header is read to learn wTotalLength, then a buffer of
    // that size is read whole; these are the two reads a script must expect.
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, nullptr, sizeof(head),
                                 nullptr);
    NTSTATUS status = SubmitUrb(pdo, &urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<UCHAR> bytes(head.wTotalLength);
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, bytes.data(), nullptr,
                                 head.wTotalLength, nullptr);
    status = SubmitUrb(pdo, &urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // Looks up alternate 0 of interface numbers 0 to 31, with -1 matching any class, subclass and
    // protocol, and stops once bNumInterfaces have been found; the null entry added after the loop
    // terminates the list.
    for (LONG n = 0; list.size() < config->bNumInterfaces && n < 32; ++n) {
        auto* iface = USBD_ParseConfigurationDescriptorEx(config, config, n, 0, -1, -1, -1);
        if (iface != nullptr) {
            list.push_back({iface, nullptr});
        }
    }
    list.push_back({nullptr, nullptr});
    PURB select = USBD_CreateConfigurationRequestEx(config, list.data());
    if (select == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SubmitUrb(pdo, select);
    if (NT_SUCCESS(status)) {
        selected.handle = select->UrbSelectConfiguration.ConfigurationHandle;
        selected.pipes.clear();
        // Each entry's Interface points into the select URB once that URB is built, so the pipes
        // are copied out before the URB is freed below.
        for (auto& entry : list) {
            if (entry.Interface == nullptr) {
                continue;
            }
            for (ULONG p = 0; p < entry.Interface->NumberOfPipes; ++p) {
                selected.pipes.push_back(entry.Interface->Pipes[p]);
            }
        }
    }
    ExFreePool(select);
    return status;
}

NTSTATUS SelectAlternate(PDEVICE_OBJECT pdo, USBD_CONFIGURATION_HANDLE handle, UCHAR interfaceNumber,
                         UCHAR alternate, ULONG roomForPipes, std::vector<USBD_PIPE_INFORMATION>& pipes) {
    const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(roomForPipes);
    // The buffer is never smaller than a full URB, so reading URB fields through urb stays inside
    // it.
    std::vector<unsigned char> storage(size < sizeof(URB) ? sizeof(URB) : size);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, size, handle, interfaceNumber, alternate);
    NTSTATUS status = SubmitUrb(pdo, urb);
    pipes.clear();
    if (NT_SUCCESS(status)) {
        for (ULONG p = 0; p < urb->UrbSelectInterface.Interface.NumberOfPipes; ++p) {
            pipes.push_back(urb->UrbSelectInterface.Interface.Pipes[p]);
        }
    }
    return status;
}

Transfer::Transfer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags)
    : pdo_(pdo), pipe_(pipe), flags_(flags), buffer_(length) {
    // The IRP is sized to the PDO's stack so it can be sent down, and it is allocated once and
    // reused by every Submit.
    irp_ = IoAllocateIrp(pdo->StackSize, FALSE);
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
}

Transfer::~Transfer() {
    if (irp_ != nullptr) {
        IoFreeIrp(irp_);
    }
}

NTSTATUS Transfer::Submit() {
    KeClearEvent(&done_);
    status_ = STATUS_PENDING;
    if (submitted_) {
        // An IRP that has already completed must be reset before it is sent again; the first
        // submission uses it as allocated.
        IoReuseIrp(irp_, STATUS_PENDING);
    }
    submitted_ = true;
    UsbBuildInterruptOrBulkTransferRequest(&urb_, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe_,
                                           buffer_.empty() ? nullptr : buffer_.data(), nullptr,
                                           static_cast<ULONG>(buffer_.size()), flags_, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb_;
    // The routine runs on success, error and cancel alike, so every submission signals done_.
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    return IoCallDriver(pdo_, irp_);
}

NTSTATUS Transfer::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<Transfer*>(context);
    self->status_ = irp->IoStatus.Status;
    self->irql_ = KeGetCurrentIrql();
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    // Stopping completion here keeps the IRP with this object, which reuses it and frees it in the
    // destructor.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Transfer::Wait() {
    KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
}

bool Transfer::Done() {
    return KeReadStateEvent(&done_) != 0;
}

// Returns the first pipe with that endpoint address, or null; the pointer points into the vector
// and is valid only while the vector is unchanged.
const USBD_PIPE_INFORMATION* FindPipe(const std::vector<USBD_PIPE_INFORMATION>& pipes, UCHAR address) {
    for (const auto& pipe : pipes) {
        if (pipe.EndpointAddress == address) {
            return &pipe;
        }
    }
    return nullptr;
}

} // namespace usb_test
