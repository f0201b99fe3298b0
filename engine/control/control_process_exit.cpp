// What a process registered through control requests, released when it ends.
#include "engine/control/control_internal.h"
#include "engine/core/engine_periods.h"
#include "platform/nt/process.h"

void ControlReleaseProcessOnDevice(ENGINE_STATE* state, HANDLE processId) {
    // A null process id returns early, because cleared owner slots hold nullptr and would
    // otherwise all match.
    if (state == nullptr || state->engine == nullptr || processId == nullptr) {
        return;
    }
    // Only state, se and engine get filled in; context, block and data stay null.
    CONTROL_REQUEST request{};
    request.state = state;
    bool disabled = false;
    EngineStateLockControl(state);
    for (ULONG direction = 0; direction < ENGINE_DIRECTION_COUNT; ++direction) {
        for (ULONG channel = 0; channel < ENGINE_CHANNEL_COUNT; ++channel) {
            if (state->asioChannelOwners[direction][channel] != processId) {
                continue;
            }
            // The owner is cleared even when the channel is already disabled, which frees the
            // slot.
            state->asioChannelOwners[direction][channel] = nullptr;
            request.se = state->engine;
            request.engine = request.se->engine;
            // Only channels still enabled are switched off, and only they trigger the idle check.
            if (ControlChannelEnabled(request.engine, KIND_ASIO, direction, channel)) {
                (void)ActivateChannel(request.engine, KIND_ASIO, direction, channel, FALSE);
                disabled = true;
            }
        }
    }
    // As the client's own disabling request would have ended.
    if (disabled) {
        ControlIdleCheck(&request, CONTROL_IDLE_STOP);
    }
    // Released before the mappings and events, which the helpers below handle.
    EngineStateUnlockControl(state);
    (void)EngineStateUnmapStatusBlockOf(state, EngineMappingSlotA, processId);
    (void)EngineStateUnmapStatusBlockOf(state, EngineMappingSlotB, processId);
    // Walks every slot value from EngineEventPanel through EngineEventRemoval inclusive.
    for (ULONG slot = EngineEventPanel; slot <= EngineEventRemoval; ++slot) {
        (void)EngineStateReleaseEventOf(state, slot, processId);
    }
}

void ControlReleaseProcessSharedBuffers(const CONTROL_CONTEXT* context, HANDLE processId) {
    if (processId == nullptr) {
        return;
    }
    // Taken out of the tables under the table's lock, released (unmapped) after it.
    SHARED_BUFFER_RECORD* taken[kSharedBufferRecordCount] = {};
    SharedBufferLockTable(context->sharedBuffers);
    for (ULONG place = 0; place < kSharedBufferRecordCount; ++place) {
        SHARED_BUFFER_RECORD* record = context->sharedBuffers->records[place];
        if (record == nullptr || PsGetProcessId(record->process) != processId) {
            continue;
        }
        // Detached from every engine's channel table while the table lock is held, so a
        // SetChannelBuffer that looks the buffer up under the same lock cannot store an address
        // into it afterwards.
        for (ULONG i = 0; i < context->engineCount; ++i) {
            ControlDetachSharedBuffer(context->engines[i], record);
        }
        context->sharedBuffers->records[place] = nullptr;
        taken[place] = record;
    }
    SharedBufferUnlockTable(context->sharedBuffers);
    // The release (unmapping) runs only after the table lock is dropped.
    for (SHARED_BUFFER_RECORD* record : taken) {
        if (record != nullptr) {
            SharedBufferRelease(record);
        }
    }
}
