/*
 * Creates, stops and destroys the per-device state object, and provides its locks, its
 * pending-error word and its period callback table. Create allocates the object, then the shared
 * area, points the status block into that area and hands all three to the engine's start hook;
 * each failure frees what was allocated so far, in reverse order. Destroy stops the engine before
 * it undoes the mappings and event references, and tears the engine down only after that.
 * SetCallback and CallPeriodCallbacks share the callback entries without a lock, and the enabled
 * flag orders their access.
 */
#include "engine/state/engine_state.h"

#include "platform/nt/interlocked.h"

NTSTATUS EngineStateCreate(const ENGINE_STATE_SETUP* setup, ENGINE_STATE** state) {
    *state = nullptr;
    auto* created = static_cast<ENGINE_STATE*>(
        ExAllocatePoolWithTag(setup->poolType, sizeof(ENGINE_STATE), kEngineStateTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves every mapping entry, event slot, owner, pending error and callback entry
    // empty or disabled, so only the fields below need setting.
    RtlZeroMemory(created, sizeof(ENGINE_STATE));
    created->engineOps = setup->engineOps;
    created->poolType = setup->poolType;
    created->mappingPriorityFlags = setup->mappingPriorityFlags;
    KeInitializeSpinLock(&created->mappingLock);
    // Created signalled, so the first wait takes each lock at once; being synchronization events,
    // each KeSetEvent lets exactly one waiter through.
    KeInitializeEvent(&created->eventLock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&created->controlLock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&created->codecWriterLock, SynchronizationEvent, TRUE);

    // The shared area is allocated without a tag, so it is freed with plain ExFreePool here and in
    // Destroy, never with the tagged free.
    created->sharedArea = static_cast<UCHAR*>(ExAllocatePool(setup->poolType, kEngineSharedAreaBytes));
    if (created->sharedArea == nullptr) {
        ExFreePoolWithTag(created, kEngineStateTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created->sharedArea, kEngineSharedAreaBytes);
    created->sharedAreaBytes = kEngineSharedAreaBytes;
    // The status block is the tail of the area: its offset plus its size equals the area size, as
    // the header asserts.
    created->statusBlock =
        reinterpret_cast<kalix::StatusBlock*>(created->sharedArea + kEngineStatusBlockOffset);

    NTSTATUS status = setup->engineOps->start(setup->engineContext, created, created->sharedArea,
                                              created->statusBlock, &created->engine);
    // A failed start leaves nothing of the engine, so only the two allocations are undone.
    if (!NT_SUCCESS(status)) {
        ExFreePool(created->sharedArea);
        ExFreePoolWithTag(created, kEngineStateTag);
        return status;
    }
    *state = created;
    return STATUS_SUCCESS;
}

void EngineStateStopNotification(ENGINE_STATE* state) {
    // Settings are saved while the engine and slot B are still in place.
    state->engineOps->saveSettings(state->engine);
    EngineStateUnmapStatusBlock(state, EngineMappingSlotB);
    PKEVENT removal = EngineStateEvent(state, EngineEventRemoval);
    if (removal != nullptr) {
        KeSetEvent(removal, IO_NO_INCREMENT, FALSE);
    }
}

void EngineStateDestroy(ENGINE_STATE* state) {
    if (state == nullptr) {
        return;
    }
    // Streaming stops first, so the engine stops touching the shared area while mappings and
    // events are released.
    state->engineOps->stopAndClear(state->engine);
    EngineStateUnmapStatusBlock(state, EngineMappingSlotB);
    EngineStateUnmapStatusBlock(state, EngineMappingSlotA);
    // Nothing may signal an event once its reference is gone: the engine is stopped.
    for (ULONG slot = EngineEventPanel; slot <= EngineEventRemoval; ++slot) {
        (void)EngineStateRegisterEvent(state, slot, nullptr);
    }
    // Teardown comes after the event slots are emptied; the shared area is freed after it because
    // the engine was started on that area.
    state->engineOps->teardown(state->engine);
    ExFreePool(state->sharedArea);
    ExFreePoolWithTag(state, kEngineStateTag);
}

void EngineStateLockControl(ENGINE_STATE* state) {
    // A kernel-mode, non-alertable wait with no timeout: it blocks until the holder calls the
    // matching unlock.
    KeWaitForSingleObject(&state->controlLock, Executive, KernelMode, FALSE, nullptr);
}

void EngineStateUnlockControl(ENGINE_STATE* state) {
    KeSetEvent(&state->controlLock, IO_NO_INCREMENT, FALSE);
}

void EngineStateLockCodecWriter(ENGINE_STATE* state) {
    KeWaitForSingleObject(&state->codecWriterLock, Executive, KernelMode, FALSE, nullptr);
}

void EngineStateUnlockCodecWriter(ENGINE_STATE* state) {
    KeSetEvent(&state->codecWriterLock, IO_NO_INCREMENT, FALSE);
}

ULONG EngineStateTakePendingError(ENGINE_STATE* state) {
    // The exchange reads and clears in one step, so an error stored between a separate read and
    // clear cannot be lost.
    return static_cast<ULONG>(InterlockedExchange(&state->pendingError, 0));
}

NTSTATUS EngineStateSetCallback(ENGINE_STATE* state, ULONG direction, ULONG source, ULONG event,
                                ENGINE_PERIOD_CALLBACK function, ULONGLONG context) {
    // EngineCallbackIndex does no checking, so the range is checked first; the largest valid entry
    // (1, 15, 15) gives (1 * 16 + 15) * 16 + 15 = 511, the last of 512.
    if (direction >= kEngineCallbackDirections || source >= kEngineCallbackSources ||
        event >= kEngineCallbackEvents) {
        return STATUS_INVALID_PARAMETER;
    }
    ENGINE_STATE_CALLBACK& entry = state->callbacks[EngineCallbackIndex(direction, source, event)];
    // The completion paths read the table without a lock: never let them see an
    // enabled entry whose function and context do not belong together.
    InterlockedExchange(&entry.enabled, 0);
    __atomic_store_n(&entry.function, function, __ATOMIC_RELEASE);
    __atomic_store_n(&entry.context, context, __ATOMIC_RELEASE);
    // A null function or a zero context leaves the entry disabled, which is how a caller removes a
    // callback.
    if (function != nullptr && context != 0) {
        InterlockedExchange(&entry.enabled, 1);
    }
    return STATUS_SUCCESS;
}

namespace {

// The entries the engine calls once per processed period, per source: capture events 2
// and 6, playback events 0 and 6, for sources 0..5.
constexpr ULONG kPeriodCallbackSources = 6;
constexpr ULONG kCaptureDirection = 1;
constexpr ULONG kCapturePeriodEvents[] = {2, 6};
constexpr ULONG kPlaybackPeriodEvents[] = {0, 6};

void CallEntry(ENGINE_STATE* state, ULONG direction, ULONG source, ULONG event) {
    ENGINE_STATE_CALLBACK& entry = state->callbacks[EngineCallbackIndex(direction, source, event)];
    // Disabled entries are skipped, including ones never set.
    if (__atomic_load_n(&entry.enabled, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    ENGINE_PERIOD_CALLBACK function = __atomic_load_n(&entry.function, __ATOMIC_ACQUIRE);
    ULONGLONG context = __atomic_load_n(&entry.context, __ATOMIC_ACQUIRE);
    function(direction, event, context);
}

} // namespace

void EngineStateCallPeriodCallbacks(ENGINE_STATE* state, ULONG direction) {
    if (direction >= kEngineCallbackDirections) {
        return;
    }
    // Direction 1 uses events {2, 6}; any other valid direction (0) uses {0, 6}. Capture therefore
    // calls (1,0,2), (1,0,6), (1,1,2) and so on up to (1,5,6): at most twelve calls.
    const ULONG(&events)[2] = direction == kCaptureDirection ? kCapturePeriodEvents : kPlaybackPeriodEvents;
    for (ULONG source = 0; source < kPeriodCallbackSources; ++source) {
        for (ULONG event : events) {
            CallEntry(state, direction, source, event);
        }
    }
}
