// Channel activation of the ASIO client kind (SetChannelsActiveMask, SetChannelsActive),
// the idle check around it, and the queries over the channel tables.
#include "engine/control/control_internal.h"
#include "engine/core/engine_periods.h"
#include "platform/nt/process.h"
#include "shared/shared_access.h"

namespace {

namespace cr = kalix::control_request;

// The idle check looks only at channels 0 to 7 of each kind and direction.
constexpr ULONG kIdleCheckChannels = 8;
// A liveness value at or below this counts as a live ASIO client in ControlAsioBusy.
constexpr ULONG kLiveAsioLiveness = 9;
// Channel masks are 16 bits wide: one bit per channel.
constexpr ULONG kChannelMaskBits = 0xFFFF;
} // namespace

void ControlIdleCheck(CONTROL_REQUEST* request, ULONG flag) {
    // Any other flag, such as an enable value passed through by ControlSetChannelsActive, skips
    // the check.
    if (flag != CONTROL_IDLE_RESET && flag != CONTROL_IDLE_STOP) {
        return;
    }
    for (ULONG kind = 0; kind < ENGINE_KIND_COUNT; ++kind) {
        for (ULONG direction = 0; direction < ENGINE_DIRECTION_COUNT; ++direction) {
            for (ULONG channel = 0; channel < kIdleCheckChannels; ++channel) {
                // One enabled channel in any kind or direction means the engine is in use, so it
                // is neither reset nor stopped.
                if (ControlChannelEnabled(request->engine, kind, direction, channel)) {
                    return;
                }
            }
        }
    }
    EngineResetOrStop(request->se, flag);
}

namespace {

// One channel operation; the channel remembers who enabled it, for that process's end.
void Activate(CONTROL_REQUEST* request, ULONG direction, ULONG channel, ULONG on) {
    // The channel is always of the ASIO kind and goes through the engine's shared ActivateChannel.
    const NTSTATUS status = ActivateChannel(request->engine, KIND_ASIO, direction, channel, on != 0);
    HANDLE& owner = request->state->asioChannelOwners[direction][channel];
    // A disable clears the owner whatever ActivateChannel returned; an enable records the caller's
    // process only when it succeeded.
    if (on == 0) {
        owner = nullptr;
    } else if (NT_SUCCESS(status)) {
        owner = PsGetCurrentProcessId();
    }
}

void ActivateMasks(CONTROL_REQUEST* request, ULONG playbackMask, ULONG captureMask, ULONG on) {
    // Only bits below ENGINE_CHANNEL_COUNT are looked at. For each channel, playback is handled
    // before capture.
    for (ULONG channel = 0; channel < ENGINE_CHANNEL_COUNT; ++channel) {
        if ((playbackMask & (1u << channel)) != 0) {
            Activate(request, DIRECTION_PLAYBACK, channel, on);
        }
        if ((captureMask & (1u << channel)) != 0) {
            Activate(request, DIRECTION_CAPTURE, channel, on);
        }
    }
}

ULONG ResultWord(const CONTROL_REQUEST* request, ULONG playbackMask, ULONG captureMask) {
    // An empty request reports 0 instead of the current bank.
    if ((playbackMask | captureMask) == 0) {
        return 0;
    }
    return static_cast<ULONG>(kalix::LoadShared(request->engine->currentBank));
}

} // namespace

NTSTATUS ControlSetChannelsActiveMask(CONTROL_REQUEST* request) {
    const ULONG mask = request->block->Get(cr::kChannelMask);
    const ULONG on = request->block->Get(cr::kSwitch);
    const ULONG playbackMask = mask & kChannelMaskBits;
    // The high half gives the capture mask. For example, 0x00030001 enables playback 0 and capture
    // 0 and 1.
    const ULONG captureMask = mask >> 16;
    // On enable the idle reset runs first: it fires only while nothing is yet enabled. On disable
    // the idle stop runs after the channels are off.
    if (on != 0) {
        ControlIdleCheck(request, CONTROL_IDLE_RESET);
    }
    ActivateMasks(request, playbackMask, captureMask, on);
    if (on == 0) {
        ControlIdleCheck(request, CONTROL_IDLE_STOP);
    }
    request->block->Set(cr::kResult, ResultWord(request, playbackMask, captureMask));
    return STATUS_SUCCESS;
}

NTSTATUS ControlSetChannelsActive(CONTROL_REQUEST* request) {
    const ULONG playbackMask = request->block->Get(cr::kPlaybackMask) & kChannelMaskBits;
    const ULONG captureMask = request->block->Get(cr::kCaptureMask) & kChannelMaskBits;
    const ULONG on = request->block->Get(cr::kSwitch);
    // The switch value doubles as the idle flag: it acts only when it equals the reset or the stop
    // flag, and always before the channels change.
    ControlIdleCheck(request, on);
    ActivateMasks(request, playbackMask, captureMask, on);
    request->block->Set(cr::kResult, ResultWord(request, playbackMask, captureMask));
    return STATUS_SUCCESS;
}

ULONG ControlActiveClientKind(const ENGINE_CONTEXT* engine) {
    for (ULONG kind = 0; kind < ENGINE_KIND_COUNT; ++kind) {
        for (ULONG direction = 0; direction < ENGINE_DIRECTION_COUNT; ++direction) {
            // Kinds are tried in order; the first with any enabled channel gives its index plus
            // one, so 0 means none.
            if ((kalix::LoadShared(engine->activeMasks[kind][direction]) & kChannelMaskBits) != 0) {
                return kind + 1;
            }
        }
    }
    return 0;
}

BOOLEAN ControlAsioBusy(const ENGINE_CONTEXT* engine) {
    // Busy needs channel 0 on in either direction and a liveness value no higher than the limit;
    // other channels do not count.
    const bool channelZero = ControlChannelEnabled(engine, KIND_ASIO, DIRECTION_PLAYBACK, 0) ||
                             ControlChannelEnabled(engine, KIND_ASIO, DIRECTION_CAPTURE, 0);
    return channelZero && kalix::LoadShared(engine->statusBlock->asioLiveness) <= kLiveAsioLiveness;
}

BOOLEAN ControlAnyChannelEnabled(const ENGINE_CONTEXT* engine) {
    return ControlActiveClientKind(engine) != 0;
}

BOOLEAN ControlChannelEnabled(const ENGINE_CONTEXT* engine, ULONG kind, ULONG direction, ULONG channel) {
    // Kind, direction and channel are not range-checked; callers pass values inside the tables.
    return (kalix::LoadShared(engine->activeMasks[kind][direction]) & (1u << channel)) != 0;
}
