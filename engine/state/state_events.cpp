/*
 * Keeps three kernel event pointers that user programs register by handle, and records which
 * process registered each one so that a departing process can release only its own. Registration
 * and release are serialized by a kernel event used as a lock. Readers such as EngineStateEvent
 * load the pointer with acquire ordering and do not take that lock. A replacement swaps the
 * pointer atomically, quiesces the engine's periods if an old event was present, and only then
 * drops the reference on the old event.
 */
#include "engine/state/engine_state.h"

#include "platform/nt/handles.h"
#include "platform/nt/interlocked.h"
#include "platform/nt/process.h"

namespace {

// Unknown slot ids return null. Each public entry point turns that into STATUS_INVALID_PARAMETER,
// FALSE or a null event. The const_cast lets the const reader share this lookup.
PVOID volatile* Slot(const ENGINE_STATE* state, ULONG slot) {
    auto* mutableState = const_cast<ENGINE_STATE*>(state);
    switch (slot) {
    case EngineEventPanel:
        return &mutableState->panelEvent;
    case EngineEventPeriod:
        return &mutableState->periodEvent;
    case EngineEventRemoval:
        return &mutableState->removalEvent;
    default:
        return nullptr;
    }
}

void LockEvents(ENGINE_STATE* state) {
    // Waiting on the event takes the lock, and UnlockEvents sets it to release the lock.
    KeWaitForSingleObject(&state->eventLock, Executive, KernelMode, FALSE, nullptr);
}

void UnlockEvents(ENGINE_STATE* state) {
    KeSetEvent(&state->eventLock, IO_NO_INCREMENT, FALSE);
}

// Event lock held.
NTSTATUS Register(ENGINE_STATE* state, PVOID volatile* place, ULONG slot, HANDLE handle) {
    PVOID event = nullptr;
    // A null handle clears the slot. Otherwise the reference taken here, checked with user-mode
    // access for EVENT_MODIFY_STATE, is held until the event is replaced.
    if (handle != nullptr) {
        const NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                          UserMode, &event, nullptr);
        if (!NT_SUCCESS(status)) {
            // Another program's registration in this slot stays as it was.
            return status;
        }
    }
    // A cleared slot gets a null owner, which EngineStateReleaseEventOf never matches because it
    // rejects a null process id.
    state->eventOwners[slot] = event != nullptr ? PsGetCurrentProcessId() : nullptr;
    PVOID replaced = InterlockedExchangePointer(place, event);
    if (replaced != nullptr && state->engine != nullptr && state->engineOps->quiescePeriods != nullptr) {
        // A completion may have read the old event just before the exchange.
        state->engineOps->quiescePeriods(state->engine);
    }
    // The reference is released only after the quiesce, so the object outlives any period that
    // loaded it.
    if (replaced != nullptr) {
        ObDereferenceObject(replaced);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS EngineStateRegisterEvent(ENGINE_STATE* state, ULONG slot, HANDLE handle) {
    PVOID volatile* place = Slot(state, slot);
    if (place == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LockEvents(state);
    const NTSTATUS status = Register(state, place, slot, handle);
    UnlockEvents(state);
    return status;
}

BOOLEAN EngineStateReleaseEventOf(ENGINE_STATE* state, ULONG slot, HANDLE processId) {
    PVOID volatile* place = Slot(state, slot);
    if (place == nullptr || processId == nullptr) {
        return FALSE;
    }
    LockEvents(state);
    // A process that did not register the current event leaves it in place and gets FALSE.
    const bool owned = state->eventOwners[slot] == processId;
    if (owned) {
        (void)Register(state, place, slot, nullptr);
    }
    UnlockEvents(state);
    return owned ? TRUE : FALSE;
}

PKEVENT EngineStateEvent(const ENGINE_STATE* state, ULONG slot) {
    PVOID volatile* place = Slot(state, slot);
    // Acquire ordering pairs with the interlocked exchange in Register.
    return place == nullptr ? nullptr : static_cast<PKEVENT>(__atomic_load_n(place, __ATOMIC_ACQUIRE));
}

void EngineStateSignalPeriodEvent(ENGINE_STATE* state) {
    PKEVENT event = EngineStateEvent(state, EngineEventPeriod);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}
