// The child's IRP_MN_QUERY_INTERFACE: the direct-call interface and the standard bus
// interface, and the reference counting of the direct-call interface.
#include "engine/child/child_internal.h"

namespace {

NTSTATUS AnswerDirectCall(const CHILD_INTERFACE_SOURCE* main, const IO_STACK_LOCATION* location,
                          NTSTATUS statusSoFar) {
    const auto& query = location->Parameters.QueryInterface;
    // Size is checked before Version, so a short buffer fails even for Version 0.
    if (query.Size < kalix::kDirectCallInterfaceSize) {
        return STATUS_INVALID_PARAMETER;
    }
    if (query.Version == 0) {
        // Version 0 writes nothing and completes with the status the IRP already carries.
        return statusSoFar;
    }
    if (query.Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Checked after the buffer checks: a missing buffer reports invalid parameter even on a device
    // that is not started.
    if (main->engineState == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    auto* answer = reinterpret_cast<kalix::DirectCallInterface*>(query.Interface);
    // Zeroed first, so any member not set below reads as 0 or null.
    RtlZeroMemory(answer, sizeof *answer);
    answer->Size = kalix::kDirectCallInterfaceSize;
    answer->Version = kalix::kDirectCallInterfaceVersion;
    answer->Context = main->context;
    answer->InterfaceReference = main->interfaceReference;
    answer->InterfaceDereference = main->interfaceDereference;
    answer->EntryFunction = DirectCallEntry;
    answer->EntryContext = main->engineState;
    answer->ChildIndex = kalix::kChildIndex;
    // The reference is taken only after the interface is filled, and only on this success path;
    // the child drops it through InterfaceDereference.
    main->interfaceReference(main->context);
    return STATUS_SUCCESS;
}

NTSTATUS AnswerBusInterface(const CHILD_INTERFACE_SOURCE* main, PDEVICE_OBJECT child,
                            const IO_STACK_LOCATION* location) {
    const auto& query = location->Parameters.QueryInterface;
    // No buffer to fill still counts as success for this interface type.
    if (query.Interface == nullptr) {
        return STATUS_SUCCESS;
    }
    if (query.Size < sizeof(BUS_INTERFACE_STANDARD)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A main device that is not started has no pool type of its own; new adapter allocations then
    // use NonPagedPool.
    const POOL_TYPE poolType = main->engineState != nullptr ? main->engineState->poolType : NonPagedPool;
    ChildFillBusInterface(reinterpret_cast<BUS_INTERFACE_STANDARD*>(query.Interface), child, poolType);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ChildAnswerQueryInterface(PDEVICE_OBJECT child, PIRP irp, const CHILD_INTERFACE_SOURCE* main,
                                   BOOLEAN* answered) {
    *answered = TRUE;
    const IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const GUID* type = location->Parameters.QueryInterface.InterfaceType;
    // Answered stays TRUE, so an invalid request is completed here rather than forwarded.
    if (type == nullptr || child == nullptr || main == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (*type == kalix::kDirectCallInterfaceType) {
        return AnswerDirectCall(main, location, irp->IoStatus.Status);
    }
    if (*type == GUID_BUS_INTERFACE_STANDARD) {
        return AnswerBusInterface(main, child, location);
    }
    *answered = FALSE;
    // This status is not used: with answered FALSE the caller forwards the request.
    return STATUS_NOT_SUPPORTED;
}
