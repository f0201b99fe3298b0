// IRP_MJ_DEVICE_CONTROL: the control requests of user-mode programs on the main device,
// each under the remove lock so that a removal waits for it, and with a reference on the
// engine states it reaches so that a stop waits for it. A child device serves none.
#include "engine/driver/device_extension.h"
#include "engine/driver/driver_clients.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/remove_lock.h"
#include "shared/device_interface.h"
#include "shared/shared_access.h"

namespace {

// The caller's buffers are copied in before any engine is reached and written out after
// the references on the engines are dropped; no lock is held across the request.
NTSTATUS ServeBlock(MAIN_DEVICE_EXTENSION* extension, kalix::ControlRequestBlock* block) {
    CONTROL_CALLER_DATA data;
    NTSTATUS status = ControlCopyIn(block, &data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ENGINE_STATE* engines[KALIX_MAX_MAIN_DEVICES];
    CONTROL_CONTEXT context{};
    KalixClientsBeginContext(extension, engines, &context);
    // A device that stopped since the request came in has no engine to serve it.
    status =
        context.state != nullptr ? ControlDispatch(&context, block, &data) : STATUS_INVALID_DEVICE_REQUEST;
    KalixClientsEndContext(&context);
    return ControlCopyOut(block, &data, status);
}

NTSTATUS ServeControlRequest(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != kalix::kControlRequestCode ||
        kalix::LoadShared(extension->pnpState) != PnpStarted) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The block is read and written whole: a shorter buffer would be read past its end.
    if (stack->Parameters.DeviceIoControl.InputBufferLength != kalix::ControlRequestBlock::kSize ||
        stack->Parameters.DeviceIoControl.OutputBufferLength != kalix::ControlRequestBlock::kSize ||
        irp->AssociatedIrp.SystemBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ServeBlock(extension, static_cast<kalix::ControlRequestBlock*>(irp->AssociatedIrp.SystemBuffer));
}

} // namespace

NTSTATUS KalixDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    if (IsChildDevice(device)) {
        return KalixCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* extension = static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension);
    if (!NT_SUCCESS(KalixRemoveLockAcquire(&extension->removeLock))) {
        irp->IoStatus.Information = 0;
        return KalixCompleteRequest(irp, STATUS_DELETE_PENDING);
    }
    const NTSTATUS status = ServeControlRequest(extension, irp);
    // The whole output buffer, success or failure.
    irp->IoStatus.Information =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    KalixRemoveLockRelease(&extension->removeLock);
    return KalixCompleteRequest(irp, status);
}
