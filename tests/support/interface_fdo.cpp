/*
 * Gives test drivers a shared function-device layer. AddInterfaceFdo, or its numbered form,
 * creates the FDO, registers a device interface on the PDO into the INTERFACE_FDO at the start of
 * the extension, and attaches the FDO to the stack. SetInterfaceFdoDispatch fills the driver's
 * table, and the driver's Plug and Play routine calls DispatchInterfaceFdoPnp. That routine
 * enables the interface once the lower stack has started and disables it on stop, surprise removal
 * and removal; on removal it also frees the link, detaches and deletes the device. Power requests
 * are only passed down.
 */
#include "tests/support/interface_fdo.h"

#include "platform/nt/power_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kalix::test {

namespace {

// Skipping hands this stack location to the lower driver, so the FDO sees nothing more of the IRP.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

void UnloadNothing(PDRIVER_OBJECT driver) {
    (void)driver;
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
    // The caller sizes the extension, and the cast below needs it to begin with INTERFACE_FDO, so
    // extensionBytes must be at least sizeof(INTERFACE_FDO).
    NTSTATUS status = IoCreateDevice(driver, extensionBytes, deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* fdoPart = static_cast<INTERFACE_FDO*>(fdo->DeviceExtension);
    // The link's buffer is owned by the extension and freed on removal; on failure the new device
    // is deleted before anything is attached.
    status = IoRegisterDeviceInterface(pdo, &interfaceClass, nullptr, &fdoPart->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    fdoPart->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // DO_DEVICE_INITIALIZING is cleared last, so requests reach the device only after lower and
    // link are set.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchInterfaceFdoPnp(PDEVICE_OBJECT device, PIRP irp, void (*beforeRemove)(PDEVICE_OBJECT)) {
    auto* fdoPart = static_cast<INTERFACE_FDO*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The interface is enabled only when the lower stack reports a successful start, and the
        // IRP is completed here with that status instead of being passed on.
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
        // fdoPart lives in the device extension, so the link is freed and the device detached
        // before IoDeleteDevice releases it; the lower driver's status is returned.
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
        // The query and cancel requests are marked successful before being passed down; the
        // default case leaves the IRP's status as it came.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdoPart->lower, irp);
    default:
        return PassDown(fdoPart->lower, irp);
    }
}

NTSTATUS DispatchInterfaceFdoPower(PDEVICE_OBJECT device, PIRP irp) {
    // The next power IRP is started before this one is passed down.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<INTERFACE_FDO*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS AddNumberedInterfaceFdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                                 ULONG extensionBytes, const char* namePrefix, unsigned number) {
    char text[64];
    // snprintf cuts the name to 63 characters, for example "\\Device\\KxPendingIo" and 3 give
    // "\\Device\\KxPendingIo3"; each char is widened to one UTF-16 unit, so only ASCII text keeps
    // its meaning.
    std::snprintf(text, sizeof text, "%s%u", namePrefix, number);
    std::u16string name(text, text + std::strlen(text));
    // deviceName points into name, which lives until this function returns and so covers the
    // AddInterfaceFdo call.
    UNICODE_STRING deviceName{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
    return AddInterfaceFdo(driver, pdo, interfaceClass, extensionBytes, &deviceName);
}

void SetInterfaceFdoDispatch(PDRIVER_OBJECT driver, PDRIVER_DISPATCH createClose,
                             PDRIVER_DISPATCH deviceControl, PDRIVER_DISPATCH pnp,
                             PDRIVER_ADD_DEVICE addDevice) {
    driver->MajorFunction[IRP_MJ_CREATE] = createClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = createClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = createClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = deviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = pnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchInterfaceFdoPower;
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = UnloadNothing;
}

} // namespace kalix::test
