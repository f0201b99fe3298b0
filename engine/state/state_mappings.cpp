#include "engine/state/engine_state.h"
#include "engine/state/process_mapping.h"
#include "platform/nt/process.h"

namespace {

ENGINE_STATE_MAPPING* Slot(ENGINE_STATE* state, ULONG slot) {
    switch (slot) {
    case EngineMappingSlotA:
        return &state->mappingA;
    case EngineMappingSlotB:
        return &state->mappingB;
    default:
        return nullptr;
    }
}

} // namespace

NTSTATUS EngineStateMapStatusBlock(ENGINE_STATE* state, ULONG slot, PVOID* userAddress) {
    ENGINE_STATE_MAPPING* mapping = Slot(state, slot);
    if (mapping == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ENGINE_STATE_MAPPING made{};
    NTSTATUS status =
        MapIntoCurrentProcess(state->statusBlock, kalix::kStatusBlockSize, state->mappingPriorityFlags,
                              &made.mdl, &made.userAddress, &made.process);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The mapping being replaced would otherwise stay in its process with nobody to undo it.
    EngineStateUnmapStatusBlock(state, slot);
    *mapping = made;
    *userAddress = made.userAddress;
    return STATUS_SUCCESS;
}

void EngineStateUnmapStatusBlock(ENGINE_STATE* state, ULONG slot) {
    ENGINE_STATE_MAPPING* mapping = Slot(state, slot);
    if (mapping == nullptr || mapping->mdl == nullptr) {
        return;
    }
    ENGINE_STATE_MAPPING old = *mapping;
    *mapping = ENGINE_STATE_MAPPING{};
    UnmapFromProcess(old.mdl, old.userAddress, old.process);
}

BOOLEAN EngineStateUnmapStatusBlockOf(ENGINE_STATE* state, ULONG slot, HANDLE processId) {
    ENGINE_STATE_MAPPING* mapping = Slot(state, slot);
    if (mapping == nullptr || mapping->mdl == nullptr || PsGetProcessId(mapping->process) != processId) {
        return FALSE;
    }
    EngineStateUnmapStatusBlock(state, slot);
    return TRUE;
}

ULONGLONG EngineStateMappingHandle(const ENGINE_STATE* state, ULONG slot) {
    const ENGINE_STATE_MAPPING* mapping = Slot(const_cast<ENGINE_STATE*>(state), slot);
    return mapping == nullptr ? 0 : reinterpret_cast<ULONGLONG>(mapping->mdl);
}

PVOID EngineStateMappingAddress(const ENGINE_STATE* state, ULONG slot) {
    const ENGINE_STATE_MAPPING* mapping = Slot(const_cast<ENGINE_STATE*>(state), slot);
    return mapping == nullptr ? nullptr : mapping->userAddress;
}
