#include "tests/machine/devctl_link/version_one_one_driver.h"

#include <atomic>

#include "platform/nt/device_interface.h"
#include "platform/nt/power_manager.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

namespace kalix::devctl::test {
namespace {

struct Extension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
};

std::atomic<long> g_creates{0};
std::atomic<long> g_closes{0};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (stack->Parameters.DeviceIoControl.IoControlCode != kControlRequestCode ||
        stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(ControlRequestBlock) ||
        length != sizeof(ControlRequestBlock)) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* block = static_cast<ControlRequestBlock*>(irp->AssociatedIrp.SystemBuffer);
    if (block->Get(control_request::kGroup) != static_cast<uint32_t>(RequestGroup::Device) ||
        block->Get(control_request::kCommand) !=
            static_cast<uint32_t>(DeviceCommand::QueryInterfaceVersion)) {
        return Complete(irp, STATUS_INVALID_PARAMETER, length);
    }
    block->Set(control_request::kVersionMajor, 1);
    block->Set(control_request::kVersionMinor, 1);
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE) {
        ++g_creates;
    } else if (major == IRP_MJ_CLOSE) {
        ++g_closes;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        IoCopyCurrentIrpStackLocationToNext(irp);
        NTSTATUS status = KxCallDriverAndWait(ext->lower, irp);
        if (NT_SUCCESS(status)) {
            status = IoSetDeviceInterfaceState(&ext->link, TRUE);
        }
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(ext->lower, irp);
        RtlFreeUnicodeString(&ext->link);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext->lower, irp);
    default:
        return PassDown(ext->lower, irp);
    }
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<Extension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
    status = IoRegisterDeviceInterface(pdo, &kDeviceInterfaceClass, nullptr, &ext->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

} // namespace

const KxDriverModule kVersionOneOneModule = {"KxVersion11", "KXVERSION11", Entry};

VersionOneOneCounts VersionOneOneOpens() {
    return {g_creates.load(), g_closes.load()};
}

} // namespace kalix::devctl::test
