// What the child-driver interface is told of a child's main device: its extension as the
// interface's context, its engine state object and its interface reference counting.
#include "engine/driver/child_interface_source.h"

namespace {

void InterfaceReference(PVOID context) {
    InterlockedIncrement(&static_cast<MAIN_DEVICE_EXTENSION*>(context)->interfaceReferenceCount);
}

void InterfaceDereference(PVOID context) {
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

} // namespace

NTSTATUS KalixAnswerChildQueryInterface(PDEVICE_OBJECT child, PIRP irp, BOOLEAN* answered) {
    if (child == nullptr || child->DeviceExtension == nullptr || !IsChildDevice(child)) {
        return ChildAnswerQueryInterface(child, irp, nullptr, answered);
    }
    const auto* extension = static_cast<const CHILD_DEVICE_EXTENSION*>(child->DeviceExtension);
    if (extension->parent == nullptr) {
        return ChildAnswerQueryInterface(child, irp, nullptr, answered);
    }
    auto* main = static_cast<MAIN_DEVICE_EXTENSION*>(extension->parent->DeviceExtension);
    const CHILD_INTERFACE_SOURCE source{main, main->engineState, InterfaceReference, InterfaceDereference};
    return ChildAnswerQueryInterface(child, irp, &source, answered);
}
