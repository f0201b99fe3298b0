// The power manager (power_manager.h): power requests on behalf of drivers, device
// power records and system sleep/wake of the device tree.
#include <map>
#include <mutex>

#include "platform/nt/pnp_internal.h"
#include "platform/nt/power_manager.h"

namespace kalix::nt::pnp {

namespace {

// Guards the device records and the system state below. KxPoSetSystemPowerState also takes the
// tree lock, but this file never holds both locks at once.
std::mutex g_powerLock;
// Only devices given a state by PoSetPowerState appear here; a missing entry reads as
// PowerDeviceD0. ForgetPowerState drops an entry and ResetSystemPowerState drops them all.
std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> g_deviceStates;
SYSTEM_POWER_STATE g_systemState = PowerSystemWorking;

// The requester's record lives in the parts of the request its owner may use: the
// driver context (routine, context, the device given, the referenced stack top) and
// the list entry (minor code, state).
NTSTATUS PowerRequestDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    (void)deviceObject;
    (void)context;
    // Flink and Blink carry the minor code and the state as integers written by PoRequestPowerIrp,
    // not as list links.
    const auto minor = static_cast<UCHAR>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.ListEntry.Flink));
    POWER_STATE state;
    state.DeviceState =
        static_cast<DEVICE_POWER_STATE>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.ListEntry.Blink));
    auto routine = reinterpret_cast<PREQUEST_POWER_COMPLETE>(irp->Tail.Overlay.DriverContext[0]);
    PVOID requesterContext = irp->Tail.Overlay.DriverContext[1];
    auto device = static_cast<PDEVICE_OBJECT>(irp->Tail.Overlay.DriverContext[2]);
    auto top = static_cast<PDEVICE_OBJECT>(irp->Tail.Overlay.DriverContext[3]);
    // The requester's routine runs with the driver of the device it passed in marked as running,
    // or with none when that device has no driver object.
    if (routine != nullptr) {
        KxRunningDriverScope scope(device->DriverObject != nullptr ? KxDriverRunningName(device->DriverObject)
                                                                   : nullptr);
        routine(device, minor, state, requesterContext, &irp->IoStatus);
    }
    // Drops the reference IoGetAttachedDeviceReference took on the stack top, then frees the
    // request. Returning STATUS_MORE_PROCESSING_REQUIRED tells the completion code that the
    // request is no longer its to touch.
    ObDereferenceObject(top);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sent to the stack of the node's pdo. Sleep states carry PowerActionSleep as the shutdown type,
// and S0 carries PowerActionNone.
NTSTATUS SendSystemRequest(DeviceNode* node, UCHAR minor, SYSTEM_POWER_STATE state) {
    return SendToStack(
        node->pdo, IRP_MJ_POWER, minor,
        [state](PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = SystemPowerState;
            s->Parameters.Power.State.SystemState = state;
            s->Parameters.Power.ShutdownType =
                state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
        },
        nullptr);
}

void LogPower(const std::string& line) {
    KxKernelLog("Power: " + line);
}

} // namespace

void ForgetPowerState(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(g_powerLock);
    g_deviceStates.erase(device);
}

void ResetSystemPowerState() {
    std::lock_guard<std::mutex> lock(g_powerLock);
    g_systemState = PowerSystemWorking;
    g_deviceStates.clear();
}

} // namespace kalix::nt::pnp

using namespace kalix::nt::pnp;

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp) {
    // Cleared first so that the caller sees no request on every early return.
    if (irp != nullptr) {
        *irp = nullptr;
    }
    if (deviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
        minorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    const bool wake = minorFunction == IRP_MN_WAIT_WAKE;
    // Wait-wake is checked against the system state range, and the other minor codes against
    // D0..D3.
    if (wake ? (powerState.SystemState < PowerSystemWorking || powerState.SystemState > PowerSystemShutdown)
             : (powerState.DeviceState < PowerDeviceD0 || powerState.DeviceState > PowerDeviceD3)) {
        return STATUS_INVALID_PARAMETER_3;
    }
    // References the top of the stack. PowerRequestDone releases that reference, and the
    // failed-allocation path below releases it at once.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
    PIRP request = nullptr;
    {
        KxRunningDriverScope kernel(nullptr);
        // Sized from the top's StackSize so that each driver in the stack gets a location.
        request = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (request == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG_PTR stateValue = wake ? static_cast<ULONG_PTR>(powerState.SystemState)
                                      : static_cast<ULONG_PTR>(powerState.DeviceState);
    request->Tail.Overlay.ListEntry.Flink =
        reinterpret_cast<PLIST_ENTRY>(static_cast<ULONG_PTR>(minorFunction));
    request->Tail.Overlay.ListEntry.Blink = reinterpret_cast<PLIST_ENTRY>(stateValue);
    request->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(completionFunction);
    request->Tail.Overlay.DriverContext[1] = context;
    request->Tail.Overlay.DriverContext[2] = deviceObject;
    request->Tail.Overlay.DriverContext[3] = top;
    // The status the request keeps if no driver in the stack sets another.
    request->IoStatus.Status = STATUS_NOT_SUPPORTED;
    request->IoStatus.Information = 0;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minorFunction;
    if (wake) {
        next->Parameters.WaitWake.PowerState = powerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = powerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    // Invoked on success, error and cancel alike, so every sent request is freed and its stack
    // reference dropped.
    IoSetCompletionRoutine(request, PowerRequestDone, nullptr, TRUE, TRUE, TRUE);
    // Published before sending, because the request may complete and be freed inside IoCallDriver.
    if (irp != nullptr) {
        *irp = request;
    }
    IoCallDriver(top, request);
    // The IoCallDriver result is not returned; the outcome reaches the requester through the
    // completion routine's status block.
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    return IoCallDriver(deviceObject, irp);
}

void PoStartNextPowerIrp(PIRP irp) {
    (void)irp;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE previous{};
    std::lock_guard<std::mutex> lock(g_powerLock);
    auto it = g_deviceStates.find(deviceObject);
    // Read before the type check, so a SystemPowerState call also looks up the device record but
    // writes nothing.
    previous.DeviceState = it == g_deviceStates.end() ? PowerDeviceD0 : it->second;
    if (type == DevicePowerState) {
        g_deviceStates[deviceObject] = state.DeviceState;
    } else {
        previous.SystemState = g_systemState;
    }
    return previous;
}

DEVICE_POWER_STATE KxPoDevicePowerState(PDEVICE_OBJECT deviceObject) {
    std::lock_guard<std::mutex> lock(g_powerLock);
    auto it = g_deviceStates.find(deviceObject);
    return it == g_deviceStates.end() ? PowerDeviceD0 : it->second;
}

SYSTEM_POWER_STATE KxPoSystemPowerState() {
    std::lock_guard<std::mutex> lock(g_powerLock);
    return g_systemState;
}

NTSTATUS KxPoSetSystemPowerState(SYSTEM_POWER_STATE state) {
    if (state < PowerSystemWorking || state > PowerSystemHibernate) {
        return STATUS_INVALID_PARAMETER;
    }
    // The transition runs on the worker, and the lambda's status becomes this call's result.
    return RunOnWorker([state]() -> NTSTATUS {
        if (KxPoSystemPowerState() == state) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        std::vector<DeviceNode*> nodes; // parents first
        {
            std::lock_guard<std::mutex> lock(TreeLock());
            // Collected under the tree lock, parents before children; the requests are then sent
            // without that lock.
            CollectStarted(nodes);
        }
        if (state == PowerSystemWorking) {
            for (DeviceNode* node : nodes) {
                const NTSTATUS status = SendSystemRequest(node, IRP_MN_SET_POWER, state);
                if (!NT_SUCCESS(status)) {
                    LogPower("wake of " + node->instancePath + " failed");
                }
            }
        } else {
            // Counts down from the last node, so leaves are queried before their parents. An empty
            // list skips the loop.
            for (size_t i = nodes.size(); i-- > 0;) {
                const NTSTATUS status = SendSystemRequest(nodes[i], IRP_MN_QUERY_POWER, state);
                if (!NT_SUCCESS(status)) {
                    LogPower("sleep refused by " + nodes[i]->instancePath);
                    // Undoes a refusal. With nodes [root, B, leaf], the leaf answering and B
                    // refusing gives i = 1. B and then the leaf get S0, and the root, never
                    // queried, gets nothing.
                    for (size_t j = i; j < nodes.size(); ++j) {
                        SendSystemRequest(nodes[j], IRP_MN_SET_POWER, PowerSystemWorking);
                    }
                    return status;
                }
            }
            for (size_t i = nodes.size(); i-- > 0;) {
                const NTSTATUS status = SendSystemRequest(nodes[i], IRP_MN_SET_POWER, state);
                if (!NT_SUCCESS(status)) {
                    LogPower("sleep of " + nodes[i]->instancePath + " failed");
                }
            }
        }
        {
            // Recorded only after every request was sent, so a refused sleep keeps the old state.
            std::lock_guard<std::mutex> lock(g_powerLock);
            g_systemState = state;
        }
        LogPower(state == PowerSystemWorking ? "system working" : "system sleeping");
        return STATUS_SUCCESS;
    });
}
