/*
 * A minimal test driver. Its entry hands its create/close, device control, Plug and Play and
 * AddDevice handlers to the shared interface FDO helpers. Device control accepts only the control
 * request code, with input and output each exactly one ControlRequestBlock. For
 * QueryInterfaceVersion in the Device group it writes 1 and 1 into the block in place and returns
 * the whole block. Any other command fails but still returns the block's length. Creates and
 * closes increment two process-wide atomic counters, which VersionOneOneOpens reads as one
 * snapshot.
 */
#include "tests/machine/devctl_link/version_one_one_driver.h"

#include <atomic>

#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "tests/support/interface_fdo.h"

namespace kalix::devctl::test {
namespace {

// Nothing here resets these counters, so they add up across every test in the program. A test
// should compare values before and after its own calls.
std::atomic<long> g_creates{0};
std::atomic<long> g_closes{0};

using kalix::test::CompleteTestIrp;

NTSTATUS DeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (stack->Parameters.DeviceIoControl.IoControlCode != kControlRequestCode ||
        stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(ControlRequestBlock) ||
        length != sizeof(ControlRequestBlock)) {
        // A wrong code or size completes without passing an output length, unlike the
        // wrong-command case below, which returns the full block.
        return CompleteTestIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* block = static_cast<ControlRequestBlock*>(irp->AssociatedIrp.SystemBuffer);
    if (block->Get(control_request::kGroup) != static_cast<uint32_t>(RequestGroup::Device) ||
        block->Get(control_request::kCommand) !=
            static_cast<uint32_t>(DeviceCommand::QueryInterfaceVersion)) {
        return CompleteTestIrp(irp, STATUS_INVALID_PARAMETER, length);
    }
    block->Set(control_request::kVersionMajor, 1);
    block->Set(control_request::kVersionMinor, 1);
    return CompleteTestIrp(irp, STATUS_SUCCESS, length);
}

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE) {
        ++g_creates;
    } else if (major == IRP_MJ_CLOSE) {
        ++g_closes;
    }
    return CompleteTestIrp(irp, STATUS_SUCCESS);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    return kalix::test::DispatchInterfaceFdoPnp(device, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return kalix::test::AddInterfaceFdo(driver, pdo, kDeviceInterfaceClass,
                                        sizeof(kalix::test::INTERFACE_FDO), nullptr);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    kalix::test::SetInterfaceFdoDispatch(driver, CreateClose, DeviceControl, Pnp, AddDevice);
    return STATUS_SUCCESS;
}

} // namespace

const KxDriverModule kVersionOneOneModule = {"KxVersion11", "KXVERSION11", Entry};

VersionOneOneCounts VersionOneOneOpens() {
    return {g_creates.load(), g_closes.load()};
}

} // namespace kalix::devctl::test
