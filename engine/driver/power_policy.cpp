// IRP_MJ_POWER of the main device, the power policy owner of the USB device's stack:
// system requests become device requests (PoRequestPowerIrp); device requests go down
// and are recorded when they succeed.
//
// The callbacks and completion routines below run where the lower stack completes
// (up to DISPATCH_LEVEL): they allocate nothing and do not wait. Each request holds the
// remove lock and its context until it has finished.
#include "engine/driver/driver_pool.h"
#include "engine/driver/driver_routines.h"
#include "engine/driver/irp_forwarding.h"
#include "engine/driver/main_device.h"
#include "engine/driver/remove_lock.h"
#include "platform/nt/power_manager.h"

namespace {

// One context is allocated per SET_POWER or QUERY_POWER request, together with one remove lock
// hold. Each route below ends in FinishPowerRequest, directly or through CompleteSystemRequest,
// and that call frees both.
struct POWER_CONTEXT {
    MAIN_DEVICE_EXTENSION* extension;
    PIRP irp;
    UCHAR minor; // IRP_MN_SET_POWER or IRP_MN_QUERY_POWER
    // Copied from Parameters.Power.State. It is read as DeviceState for device requests and as
    // SystemState for system requests.
    POWER_STATE state;
};

// D3 is the deepest state there is, so the deeper of D3 and whatever the capabilities
// map a sleeping state to is D3 itself.
DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE system) {
    // Only S0 keeps D0. For example, PowerSystemSleeping1 maps to D3 like every other sleeping
    // state.
    return system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

// The extension is read before the free because the context is the only pointer to it here. The
// lock goes last, since after that release the removal may proceed.
void FinishPowerRequest(POWER_CONTEXT* context) {
    MAIN_DEVICE_EXTENSION* extension = context->extension;
    ExFreePoolWithTag(context, kKalixPnpTag);
    KalixRemoveLockRelease(&extension->removeLock);
}

// Ends a system IRP this driver still owns, either because it was never passed down or because it
// was reclaimed with STATUS_MORE_PROCESSING_REQUIRED.
void CompleteSystemRequest(POWER_CONTEXT* context, NTSTATUS status) {
    PIRP irp = context->irp;
    PoStartNextPowerIrp(irp);
    KalixCompleteRequest(irp, status);
    FinishPowerRequest(context);
}

// ---- Device requests ----

NTSTATUS DeviceRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID raw) {
    auto* context = static_cast<POWER_CONTEXT*>(raw);
    // Propagating the pending flag is needed because this completion routine returns
    // STATUS_SUCCESS.
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    MAIN_DEVICE_EXTENSION* extension = context->extension;
    // Only a successful SET_POWER is recorded and reported through PoSetPowerState. A successful
    // QUERY_POWER leaves devicePowerState unchanged.
    if (NT_SUCCESS(irp->IoStatus.Status) && context->minor == IRP_MN_SET_POWER) {
        extension->devicePowerState = context->state.DeviceState;
        PoSetPowerState(extension->self, DevicePowerState, context->state);
    }
    PoStartNextPowerIrp(irp);
    FinishPowerRequest(context);
    // The context is already freed here, and STATUS_SUCCESS lets completion continue upward.
    return STATUS_SUCCESS;
}

NTSTATUS PassDeviceRequest(POWER_CONTEXT* context) {
    PIRP irp = context->irp;
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Completion is requested on success, error and cancel, so DeviceRequestDone always runs and
    // frees the context.
    IoSetCompletionRoutine(irp, DeviceRequestDone, context, TRUE, TRUE, TRUE);
    return PoCallDriver(context->extension->lowerDevice, irp);
}

// ---- System requests to sleep (or to stay): the device request first ----

NTSTATUS SleepRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID raw) {
    auto* context = static_cast<POWER_CONTEXT*>(raw);
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    // The system state is recorded only once the lower stack has accepted the SET_POWER.
    if (NT_SUCCESS(irp->IoStatus.Status) && context->minor == IRP_MN_SET_POWER) {
        context->extension->systemPowerState = context->state.SystemState;
    }
    FinishPowerRequest(context);
    return STATUS_SUCCESS;
}

// Power callback for the device request sent by RequestDeviceThenPass. A failed device request
// completes the system IRP with that failure, and a successful one sends the system IRP down.
void SleepDeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID raw, PIO_STATUS_BLOCK ioStatus) {
    auto* context = static_cast<POWER_CONTEXT*>(raw);
    if (!NT_SUCCESS(ioStatus->Status)) {
        CompleteSystemRequest(context, ioStatus->Status);
        return;
    }
    PIRP irp = context->irp;
    // PoCallDriver's result below is not needed: the system IRP was already marked pending, and
    // SleepRequestDone finishes it.
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SleepRequestDone, context, TRUE, TRUE, TRUE);
    PoCallDriver(context->extension->lowerDevice, irp);
}

NTSTATUS RequestDeviceThenPass(POWER_CONTEXT* context) {
    // Marked before the request because the callback may complete the system IRP before
    // PoRequestPowerIrp returns. This routine therefore always reports STATUS_PENDING.
    IoMarkIrpPending(context->irp);
    POWER_STATE device;
    device.DeviceState = DeviceStateFor(context->state.SystemState);
    const NTSTATUS status = PoRequestPowerIrp(context->extension->self, context->minor, device,
                                              SleepDeviceRequestDone, context, nullptr);
    // Any other status means no device IRP was sent and the callback will not run, so the system
    // IRP is completed here with that status.
    if (status != STATUS_PENDING) {
        CompleteSystemRequest(context, status);
    }
    return STATUS_PENDING;
}

// ---- System requests to wake: the lower stack first ----

void WakeDeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID raw, PIO_STATUS_BLOCK ioStatus) {
    auto* context = static_cast<POWER_CONTEXT*>(raw);
    // A failed device request fails the system request as well, although the lower stack already
    // accepted it.
    if (!NT_SUCCESS(ioStatus->Status)) {
        CompleteSystemRequest(context, ioStatus->Status);
        return;
    }
    if (context->minor == IRP_MN_SET_POWER) {
        context->extension->systemPowerState = context->state.SystemState;
    }
    // Completes with the status the lower stack gave the system IRP.
    CompleteSystemRequest(context, context->irp->IoStatus.Status);
}

// Completion routine of a system request to wake. Once the lower drivers have handled it, it asks
// for the device request.
NTSTATUS WakeRequestPassed(PDEVICE_OBJECT, PIRP irp, PVOID raw) {
    auto* context = static_cast<POWER_CONTEXT*>(raw);
    // On failure the IRP is not held back: the context is freed, and STATUS_SUCCESS lets the
    // failure travel up.
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        if (irp->PendingReturned) {
            IoMarkIrpPending(irp);
        }
        PoStartNextPowerIrp(irp);
        FinishPowerRequest(context);
        return STATUS_SUCCESS;
    }
    POWER_STATE device;
    device.DeviceState = DeviceStateFor(context->state.SystemState);
    const NTSTATUS status = PoRequestPowerIrp(context->extension->self, context->minor, device,
                                              WakeDeviceRequestDone, context, nullptr);
    if (status != STATUS_PENDING) {
        CompleteSystemRequest(context, status);
    }
    // Keeps the system IRP here so that CompleteSystemRequest can complete it again, either just
    // above or from WakeDeviceRequestDone.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassThenRequestDevice(POWER_CONTEXT* context) {
    PIRP irp = context->irp;
    // Marked pending up front because this routine returns STATUS_PENDING whatever PoCallDriver
    // returns.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, WakeRequestPassed, context, TRUE, TRUE, TRUE);
    PoCallDriver(context->extension->lowerDevice, irp);
    return STATUS_PENDING;
}

} // namespace

NTSTATUS KalixMainDevicePower(MAIN_DEVICE_EXTENSION* extension, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Once removal has begun, the acquire fails with STATUS_DELETE_PENDING and the IRP is
    // completed with that status.
    NTSTATUS status = KalixRemoveLockAcquire(&extension->removeLock);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        return KalixCompleteRequest(irp, status);
    }
    // Other minor codes go down untouched with no context. The hold is dropped after PoCallDriver
    // returns.
    if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        status = PoCallDriver(extension->lowerDevice, irp);
        KalixRemoveLockRelease(&extension->removeLock);
        return status;
    }
    auto* context = static_cast<POWER_CONTEXT*>(
        ExAllocatePoolWithTag(KalixPoolType(), sizeof(POWER_CONTEXT), kKalixPnpTag));
    if (context == nullptr) {
        PoStartNextPowerIrp(irp);
        status = KalixCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
        KalixRemoveLockRelease(&extension->removeLock);
        return status;
    }
    context->extension = extension;
    context->irp = irp;
    context->minor = stack->MinorFunction;
    context->state = stack->Parameters.Power.State;
    // Device requests are forwarded and recorded on success. System requests choose their order
    // below.
    if (stack->Parameters.Power.Type == DevicePowerState) {
        return PassDeviceRequest(context);
    }
    // SYSTEM_POWER_STATE values grow with depth, from PowerSystemWorking = 1 to
    // PowerSystemShutdown = 6. S3 from S0 (4 >= 1), and an S0 query while in S0, take the device
    // request first. S0 from S3 goes down first.
    if (static_cast<ULONG>(context->state.SystemState) >= extension->systemPowerState) {
        return RequestDeviceThenPass(context);
    }
    return PassThenRequestDevice(context);
}
