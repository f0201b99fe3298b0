// The child's IRP_MN_QUERY_INTERFACE: the direct-call interface and the standard bus
// interface, and the reference counting of the direct-call interface.
#include "engine/child/child_internal.h"

namespace {

NTSTATUS AnswerDirectCall(MAIN_DEVICE_EXTENSION* main, const IO_STACK_LOCATION* location,
                          NTSTATUS statusSoFar) {
    const auto& query = location->Parameters.QueryInterface;
    if (query.Size < kalix::kDirectCallInterfaceSize) {
        return STATUS_INVALID_PARAMETER;
    }
    if (query.Version == 0) {
        return statusSoFar;
    }
    if (query.Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (main->engineState == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    auto* answer = reinterpret_cast<kalix::DirectCallInterface*>(query.Interface);
    RtlZeroMemory(answer, sizeof *answer);
    answer->Size = kalix::kDirectCallInterfaceSize;
    answer->Version = kalix::kDirectCallInterfaceVersion;
    answer->Context = main;
    answer->InterfaceReference = DirectCallInterfaceReference;
    answer->InterfaceDereference = DirectCallInterfaceDereference;
    answer->EntryFunction = DirectCallEntry;
    answer->EntryContext = main->engineState;
    answer->ChildIndex = kalix::kChildIndex;
    DirectCallInterfaceReference(main);
    return STATUS_SUCCESS;
}

NTSTATUS AnswerBusInterface(MAIN_DEVICE_EXTENSION* main, PDEVICE_OBJECT child,
                            const IO_STACK_LOCATION* location) {
    const auto& query = location->Parameters.QueryInterface;
    if (query.Interface == nullptr) {
        return STATUS_SUCCESS;
    }
    if (query.Size < sizeof(BUS_INTERFACE_STANDARD)) {
        return STATUS_INVALID_PARAMETER;
    }
    const POOL_TYPE poolType = main->engineState != nullptr ? main->engineState->poolType : NonPagedPool;
    ChildFillBusInterface(reinterpret_cast<BUS_INTERFACE_STANDARD*>(query.Interface), child, poolType);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ChildAnswerQueryInterface(PDEVICE_OBJECT child, PIRP irp, BOOLEAN* answered) {
    *answered = TRUE;
    const IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const GUID* type = location->Parameters.QueryInterface.InterfaceType;
    if (type == nullptr || child == nullptr || child->DeviceExtension == nullptr || !IsChildDevice(child)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* extension = static_cast<const CHILD_DEVICE_EXTENSION*>(child->DeviceExtension);
    if (extension->parent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* main = static_cast<MAIN_DEVICE_EXTENSION*>(extension->parent->DeviceExtension);
    if (*type == kalix::kDirectCallInterfaceType) {
        return AnswerDirectCall(main, location, irp->IoStatus.Status);
    }
    if (*type == GUID_BUS_INTERFACE_STANDARD) {
        return AnswerBusInterface(main, child, location);
    }
    *answered = FALSE;
    return STATUS_NOT_SUPPORTED;
}

void DirectCallInterfaceReference(PVOID context) {
    InterlockedIncrement(&static_cast<MAIN_DEVICE_EXTENSION*>(context)->interfaceReferenceCount);
}

void DirectCallInterfaceDereference(PVOID context) {
    volatile LONG* count = &static_cast<MAIN_DEVICE_EXTENSION*>(context)->interfaceReferenceCount;
    // A surplus release must not leave the count negative: the main device would then
    // allow stop and removal while a later reference is held.
    LONG seen = InterlockedCompareExchange(count, 0, 0);
    while (seen > 0) {
        const LONG previous = InterlockedCompareExchange(count, seen - 1, seen);
        if (previous == seen) {
            return;
        }
        seen = previous;
    }
}
