// What the two miniports share: their creation with one reference, the release of the
// port interfaces they hold, and the shape of their filter descriptions (four pins each).
#pragma once

#include "wdm/adapter.h"

// Releases an interface the miniport holds, if any, and forgets it.
template <class Interface> void WdmReleaseInterface(Interface*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// A new `Miniport` from `poolType` handed out as its `Interface` with one reference.
template <class Miniport, class Interface> NTSTATUS WdmNewMiniport(PUNKNOWN* unknown, POOL_TYPE poolType) {
    if (unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* miniport = new (poolType, kWdmTag) Miniport();
    if (miniport == nullptr) {
        *unknown = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    miniport->NonDelegatingAddRef();
    *unknown = static_cast<Interface*>(miniport);
    return STATUS_SUCCESS;
}

// A filter of four pins with the given automation, nodes and connections and no categories.
constexpr PCFILTER_DESCRIPTOR WdmFilterDescription(const PCAUTOMATION_TABLE* automation,
                                                   const PCPIN_DESCRIPTOR (&pins)[4], ULONG nodeCount,
                                                   const PCNODE_DESCRIPTOR* nodes, ULONG connectionCount,
                                                   const PCCONNECTION_DESCRIPTOR* connections) {
    return PCFILTER_DESCRIPTOR{
        0,         automation, sizeof(PCPIN_DESCRIPTOR), 4,           pins, sizeof(PCNODE_DESCRIPTOR),
        nodeCount, nodes,      connectionCount,          connections, 0,    nullptr};
}
