/*
 * Tracks user-mode mappings of the shared status block in two slots, each a fixed table of
 * kEngineMappingsPerSlot entries. An entry is in use while its mdl is non-null and is found by the
 * id of the process it was made in. Every table read or change happens under the mapping spin
 * lock. Making and undoing mappings happen outside that lock: entries are copied in or out under
 * the lock and undone afterward. Queries return an entry's mdl as a numeric handle, its user
 * address, or the count of used entries.
 */
#include "engine/state/engine_state.h"
#include "engine/state/process_mapping.h"
#include "platform/nt/process.h"

namespace {

ENGINE_STATE_MAPPING* Slot(ENGINE_STATE* state, ULONG slot) {
    switch (slot) {
    case EngineMappingSlotA:
        return state->mappingsA;
    case EngineMappingSlotB:
        return state->mappingsB;
    default:
        return nullptr;
    }
}

// Under the mapping lock: the entry of `processId`, or null.
ENGINE_STATE_MAPPING* EntryOf(ENGINE_STATE_MAPPING* table, HANDLE processId) {
    // This is a linear scan that returns the first match. A process mapping again reuses its own
    // entry, so each process has at most one entry per slot.
    for (ULONG i = 0; i < kEngineMappingsPerSlot; ++i) {
        if (table[i].mdl != nullptr && PsGetProcessId(table[i].process) == processId) {
            return &table[i];
        }
    }
    return nullptr;
}

ENGINE_STATE_MAPPING* FreeEntry(ENGINE_STATE_MAPPING* table) {
    for (ULONG i = 0; i < kEngineMappingsPerSlot; ++i) {
        if (table[i].mdl == nullptr) {
            return &table[i];
        }
    }
    return nullptr;
}

// An empty entry does nothing, so callers pass zero-initialized values when nothing was taken.
void Undo(const ENGINE_STATE_MAPPING& mapping) {
    if (mapping.mdl != nullptr) {
        UnmapFromProcess(mapping.mdl, mapping.userAddress, mapping.process);
    }
}

} // namespace

NTSTATUS EngineStateMapStatusBlock(ENGINE_STATE* state, ULONG slot, PVOID* userAddress) {
    ENGINE_STATE_MAPPING* table = Slot(state, slot);
    if (table == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Made before the lock is taken: making a mapping may wait on the process.
    ENGINE_STATE_MAPPING made{};
    NTSTATUS status =
        MapIntoCurrentProcess(state->statusBlock, kalix::kStatusBlockSize, state->mappingPriorityFlags,
                              &made.mdl, &made.userAddress, &made.process);
    // On failure the table is untouched.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ENGINE_STATE_MAPPING replaced{};
    KIRQL irql;
    KeAcquireSpinLock(&state->mappingLock, &irql);
    // When the same process maps again, its old mapping is copied out to be undone after the lock
    // is released.
    ENGINE_STATE_MAPPING* entry = EntryOf(table, PsGetProcessId(made.process));
    if (entry != nullptr) {
        replaced = *entry;
    } else {
        entry = FreeEntry(table);
    }
    if (entry != nullptr) {
        *entry = made;
    }
    KeReleaseSpinLock(&state->mappingLock, irql);
    // The table is full of other processes' entries: the new mapping is undone and the table is
    // unchanged.
    if (entry == nullptr) {
        Undo(made);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The process's own earlier mapping would otherwise stay with nobody to undo it.
    Undo(replaced);
    *userAddress = made.userAddress;
    return STATUS_SUCCESS;
}

void EngineStateUnmapStatusBlock(ENGINE_STATE* state, ULONG slot) {
    ENGINE_STATE_MAPPING* table = Slot(state, slot);
    if (table == nullptr) {
        return;
    }
    // Every entry is moved out and cleared under the lock, then each one is undone without the
    // lock held.
    ENGINE_STATE_MAPPING taken[kEngineMappingsPerSlot];
    KIRQL irql;
    KeAcquireSpinLock(&state->mappingLock, &irql);
    for (ULONG i = 0; i < kEngineMappingsPerSlot; ++i) {
        taken[i] = table[i];
        table[i] = ENGINE_STATE_MAPPING{};
    }
    KeReleaseSpinLock(&state->mappingLock, irql);
    for (const ENGINE_STATE_MAPPING& mapping : taken) {
        Undo(mapping);
    }
}

BOOLEAN EngineStateUnmapStatusBlockOf(ENGINE_STATE* state, ULONG slot, HANDLE processId) {
    ENGINE_STATE_MAPPING* table = Slot(state, slot);
    if (table == nullptr || processId == nullptr) {
        return FALSE;
    }
    ENGINE_STATE_MAPPING taken{};
    KIRQL irql;
    KeAcquireSpinLock(&state->mappingLock, &irql);
    ENGINE_STATE_MAPPING* entry = EntryOf(table, processId);
    if (entry != nullptr) {
        taken = *entry;
        *entry = ENGINE_STATE_MAPPING{};
    }
    KeReleaseSpinLock(&state->mappingLock, irql);
    Undo(taken);
    // TRUE only if the process had an entry in this slot.
    return taken.mdl != nullptr ? TRUE : FALSE;
}

ULONGLONG EngineStateMappingHandle(ENGINE_STATE* state, ULONG slot, HANDLE processId) {
    ENGINE_STATE_MAPPING* table = Slot(state, slot);
    if (table == nullptr) {
        return 0;
    }
    KIRQL irql;
    KeAcquireSpinLock(&state->mappingLock, &irql);
    const ENGINE_STATE_MAPPING* entry = EntryOf(table, processId);
    // The mdl pointer value serves as the handle, and 0 means there is no mapping for that
    // process.
    const ULONGLONG handle = entry == nullptr ? 0 : reinterpret_cast<ULONGLONG>(entry->mdl);
    KeReleaseSpinLock(&state->mappingLock, irql);
    return handle;
}

PVOID EngineStateMappingAddress(ENGINE_STATE* state, ULONG slot, HANDLE processId) {
    ENGINE_STATE_MAPPING* table = Slot(state, slot);
    if (table == nullptr) {
        return nullptr;
    }
    KIRQL irql;
    KeAcquireSpinLock(&state->mappingLock, &irql);
    const ENGINE_STATE_MAPPING* entry = EntryOf(table, processId);
    PVOID address = entry == nullptr ? nullptr : entry->userAddress;
    KeReleaseSpinLock(&state->mappingLock, irql);
    return address;
}

ULONG EngineStateMappingCount(ENGINE_STATE* state, ULONG slot) {
    ENGINE_STATE_MAPPING* table = Slot(state, slot);
    if (table == nullptr) {
        return 0;
    }
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&state->mappingLock, &irql);
    for (ULONG i = 0; i < kEngineMappingsPerSlot; ++i) {
        // Counts only in-use entries, from 0 to kEngineMappingsPerSlot.
        count += table[i].mdl != nullptr ? 1 : 0;
    }
    KeReleaseSpinLock(&state->mappingLock, irql);
    return count;
}
