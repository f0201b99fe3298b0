/*
 * Every request to the device goes through UsbCallSync. It refuses during a firmware update unless
 * allowed, while streams run, or for a null URB. Otherwise it sends the URB to the lower device in
 * an internal device-control IRP and waits for it to complete. SendControlRequest builds a
 * one-shot vendor or class control URB, submits it and reports the bytes moved. ReadControlData
 * turns any short transfer into STATUS_DEVICE_DATA_ERROR.
 */
#include "engine/usb/usb_requests_internal.h"

NTSTATUS UsbCallSync(PUSB_DEVICE_CONTEXT Device, PURB Urb, ULONG IoControlCode, BOOLEAN AllowDuringUpdate) {
    if (Device->FirmwareUpdateRunning && !AllowDuringUpdate) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                   "UsbCallSync ERROR FIRMWARE UPDATE IS RUNNING !!!!\n");
        return STATUS_UNSUCCESSFUL;
    }
    // Control transfers never share the device with running streams; callers stop first.
    if (Device->StreamingRunning) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Urb == nullptr) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "UsbCallSync pUrb not valid\n");
        return STATUS_UNSUCCESSFUL;
    }

    // The event and the status block live on this stack frame, so when the lower driver pends the
    // request, the wait below must finish before the function returns.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    // TRUE builds an internal device-control IRP, the kind the USB stack takes URBs on. No buffers
    // are attached because the URB travels in Argument1 instead.
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, Device->LowerDevice, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;

    NTSTATUS status = IoCallDriver(Device->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        // A synchronous return already carries the final status. Only STATUS_PENDING needs the
        // wait, followed by the status the completion wrote to ioStatus.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

PURB AllocateUrb(PUSB_DEVICE_CONTEXT Device, ULONG Size) {
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(Device->PoolType, Size, ENGINE_BUFFER_TAG));
    if (urb != nullptr) {
        // Zeroed so that fields the URB builders leave alone start at zero.
        std::memset(urb, 0, Size);
    }
    return urb;
}

void FreeUrb(PURB Urb) {
    ExFreePoolWithTag(Urb, ENGINE_BUFFER_TAG);
}

NTSTATUS SendControlRequest(PUSB_DEVICE_CONTEXT Device, USHORT Function, BOOLEAN DeviceToHost, UCHAR Request,
                            USHORT Value, USHORT Index, PVOID Buffer, ULONG Length, BOOLEAN AllowDuringUpdate,
                            ULONG* Transferred) {
    constexpr USHORT size = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    PURB urb = AllocateUrb(Device, size);
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Short-transfer-OK lets an IN request end with fewer bytes than asked without failing. The
    // actual count then comes back in TransferBufferLength.
    const ULONG flags =
        DeviceToHost ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildVendorRequest(urb, Function, size, flags, 0, Request, Value, Index, Buffer, nullptr, Length,
                          nullptr);
    const NTSTATUS status = UsbCallSync(Device, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, AllowDuringUpdate);
    if (Transferred != nullptr) {
        *Transferred = NT_SUCCESS(status) ? urb->UrbControlVendorClassRequest.TransferBufferLength : 0;
    }
    FreeUrb(urb);
    return status;
}

NTSTATUS ReadControlData(PUSB_DEVICE_CONTEXT Device, USHORT Function, UCHAR Request, USHORT Value,
                         USHORT Index, PVOID Buffer, ULONG Length, BOOLEAN AllowDuringUpdate) {
    ULONG transferred = 0;
    const NTSTATUS status = SendControlRequest(Device, Function, TRUE, Request, Value, Index, Buffer, Length,
                                               AllowDuringUpdate, &transferred);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // For example, asking for 8 bytes and receiving 5 gives STATUS_DEVICE_DATA_ERROR even though
    // the transfer itself succeeded.
    return transferred == Length ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}
