// The Plug and Play manager's root driver: the bus driver of the root-enumerated
// devices. Its PDOs answer their ids, capabilities and target relation, accept every
// state change, and record device power states.
#include <cstring>

#include "platform/nt/pnp_internal.h"
#include "platform/nt/power_manager.h"

namespace kalix::nt::pnp {

namespace {

// This tag marks every pool block the root driver hands out: id strings and relation lists.
constexpr ULONG kRootTag = KX_TAG("PpRt");
// 128 WCHARs per id buffer hold up to 127 characters plus the terminator.
constexpr size_t kIdChars = 128;

// This is the device extension of each PDO from CreateRootPdo; it keeps the ids the PDO answers in
// IRP_MN_QUERY_ID.
struct RootPdoExtension {
    ULONG magic;
    WCHAR hardwareId[kIdChars];
    WCHAR instanceId[kIdChars];
};
constexpr ULONG kRootMagic = 0x52504E50; // "PNPR"

// The cast is only meaningful for this driver's devices, the only ones its dispatch routines
// receive.
RootPdoExtension* RootExtension(PDEVICE_OBJECT device) {
    return static_cast<RootPdoExtension*>(device->DeviceExtension);
}

// A pool copy of `text` with one zero (or two, making it a one-entry multi-string).
PWCHAR CopyId(const WCHAR* text, bool multi) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    // For "ROOT\KXUSBBUS" (13 characters), a single string takes 14 units and a one-entry
    // multi-string takes 15.
    const size_t units = length + (multi ? 2 : 1);
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, units * sizeof(WCHAR), kRootTag));
    if (copy != nullptr) {
        std::memcpy(copy, text, length * sizeof(WCHAR));
        // The units after the copied text are the terminator, or the two terminators of a
        // multi-string.
        for (size_t i = length; i < units; ++i) {
            copy[i] = 0;
        }
    }
    return copy;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RootPnp(PDEVICE_OBJECT device, PIRP irp) {
    RootPdoExtension* extension = RootExtension(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    // The device id and the single hardware id are the same string, and the instance id is the
    // second stored string.
    case IRP_MN_QUERY_ID: {
        PWCHAR id = nullptr;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            id = CopyId(extension->hardwareId, false);
            break;
        case BusQueryHardwareIDs:
            id = CopyId(extension->hardwareId, true);
            break;
        case BusQueryInstanceID:
            id = CopyId(extension->instanceId, false);
            break;
        default:
            // Other id types, compatible ids among them, complete with whatever status the IRP
            // already carries, leaving the request unanswered by this driver.
            return CompleteWith(irp, irp->IoStatus.Status);
        }
        if (id == nullptr) {
            return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        // The pool copy goes to the requester through IoStatus.Information.
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        // Only the fields written below change; the rest of the capabilities the requester passed
        // stay as they were.
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->SurpriseRemovalOK = 1;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleeping and shutdown state from PowerSystemSleeping1 up to, but not including,
        // PowerSystemMaximum maps to D3.
        for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state) {
            caps->DeviceState[state] = PowerDeviceD3;
        }
        // No wake is reported, which agrees with IRP_MN_WAIT_WAKE being refused below.
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only the target relation is answered; bus and other relation types pass through
        // untouched.
        if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
            return CompleteWith(irp, irp->IoStatus.Status);
        }
        auto* relations = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRootTag));
        if (relations == nullptr) {
            return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        // Objects in a relations list are handed over referenced, so one reference is taken for
        // the receiver.
        ObReferenceObject(device);
        relations->Count = 1;
        relations->Objects[0] = device;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // The PDO stays: the manager deletes it when the device is unplugged, after the
        // drivers above have detached.
        return CompleteWith(irp, STATUS_SUCCESS);
    default:
        return CompleteWith(irp, irp->IoStatus.Status);
    }
}

NTSTATUS RootPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The next power IRP for this device may start before this one completes.
    PoStartNextPowerIrp(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        // Only device power states are recorded with the power manager; a system set-power just
        // succeeds.
        if (stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE:
        return CompleteWith(irp, STATUS_NOT_SUPPORTED);
    default:
        return CompleteWith(irp, irp->IoStatus.Status);
    }
}

// Every major function other than PnP and power ends here with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS RootOther(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// There is nothing to release: the PDOs are deleted through DeleteRootPdo, not here.
void RootUnload(PDRIVER_OBJECT driver) {
    (void)driver;
}

NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    // Every slot is filled first, so no major function is left without a routine before PnP and
    // power are overridden.
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = RootOther;
    }
    driver->MajorFunction[IRP_MJ_PNP] = RootPnp;
    driver->MajorFunction[IRP_MJ_POWER] = RootPower;
    driver->DriverUnload = RootUnload;
    return STATUS_SUCCESS;
}

// IsRootPdo recognises this driver by the address of this module entry.
const KxDriverModule kRootModule = {"PnpManager", "PnpManager", RootEntry};

// Each byte is zero-extended to a WCHAR, with no multibyte decoding; the destination needs
// text.size() + 1 units, which the length check in CreateRootPdo guarantees.
void CopyWide(WCHAR* destination, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        destination[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    }
    destination[text.size()] = 0;
}

} // namespace

NTSTATUS LoadRootDriver(PDRIVER_OBJECT* driver) {
    return KxLoadDriver(&kRootModule, driver);
}

NTSTATUS CreateRootPdo(PDRIVER_OBJECT driver, const std::string& hardwareId, const std::string& instanceId,
                       PDEVICE_OBJECT* pdo) {
    *pdo = nullptr;
    // An id of 127 characters passes, with its terminator at index 127; 128 or more is refused.
    if (hardwareId.empty() || instanceId.empty() || hardwareId.size() >= kIdChars ||
        instanceId.size() >= kIdChars) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device = nullptr;
    // IoCreateDevice runs inside a KxRunningDriverScope named for the root driver, as
    // IoDeleteDevice does in DeleteRootPdo.
    KxRunningDriverScope scope(KxDriverRunningName(driver));
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(RootPdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RootPdoExtension* extension = RootExtension(device);
    extension->magic = kRootMagic;
    CopyWide(extension->hardwareId, hardwareId);
    CopyWide(extension->instanceId, instanceId);
    // DO_BUS_ENUMERATED_DEVICE marks the object as a PDO, and clearing DO_DEVICE_INITIALIZING lets
    // function drivers attach above it during AddDevice.
    device->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *pdo = device;
    return STATUS_SUCCESS;
}

void DeleteRootPdo(PDEVICE_OBJECT pdo) {
    // The manager calls this only when the device is unplugged, after the drivers above have
    // detached.
    KxRunningDriverScope scope(KxDriverRunningName(pdo->DriverObject));
    IoDeleteDevice(pdo);
}

bool IsRootPdo(PDEVICE_OBJECT pdo) {
    // Identity is decided by the driver's module, not the extension's magic; a null PDO or driver
    // object gives false.
    return pdo != nullptr && pdo->DriverObject != nullptr &&
           KxDriverModuleOf(pdo->DriverObject) == &kRootModule;
}

} // namespace kalix::nt::pnp
