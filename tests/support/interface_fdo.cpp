#include "tests/support/interface_fdo.h"

#include "platform/nt/power_manager.h"

namespace kalix::test {

namespace {

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

} // namespace

NTSTATUS CompleteTestIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS AddInterfaceFdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                         ULONG extensionBytes, PUNICODE_STRING deviceName) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, extensionBytes, deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* fdoPart = static_cast<INTERFACE_FDO*>(fdo->DeviceExtension);
    status = IoRegisterDeviceInterface(pdo, &interfaceClass, nullptr, &fdoPart->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    fdoPart->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchInterfaceFdoPnp(PDEVICE_OBJECT device, PIRP irp, void (*beforeRemove)(PDEVICE_OBJECT)) {
    auto* fdoPart = static_cast<INTERFACE_FDO*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        IoCopyCurrentIrpStackLocationToNext(irp);
        NTSTATUS status = KxCallDriverAndWait(fdoPart->lower, irp);
        if (NT_SUCCESS(status)) {
            status = IoSetDeviceInterfaceState(&fdoPart->link, TRUE);
        }
        return CompleteTestIrp(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
        IoSetDeviceInterfaceState(&fdoPart->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdoPart->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&fdoPart->link, FALSE);
        if (beforeRemove != nullptr) {
            beforeRemove(device);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(fdoPart->lower, irp);
        RtlFreeUnicodeString(&fdoPart->link);
        IoDetachDevice(fdoPart->lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdoPart->lower, irp);
    default:
        return PassDown(fdoPart->lower, irp);
    }
}

NTSTATUS DispatchInterfaceFdoPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<INTERFACE_FDO*>(device->DeviceExtension)->lower, irp);
}

} // namespace kalix::test
