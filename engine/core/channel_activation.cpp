/*
 * Switches client channels on and off and zeroes their buffers. Turning a channel on when no
 * channel of any kind is active and no MIDI port is open restarts streaming through the stream
 * operations. Turning the last one off only silences buffers and clears the halves, and leaves the
 * streams running. Resets of state the periods share take the output and input locks through
 * EngineCoreLockPeriods, so they fall between two periods. Active masks change through LoadShared
 * and StoreShared because the periods read them without a lock.
 */
#include "engine/core/engine_periods.h"
#include "shared/shared_access.h"

namespace {

// All three indices are unsigned, so this upper-bound test is the whole check before any table is
// indexed.
bool InRange(ULONG kind, ULONG direction, ULONG channel) {
    return kind < ENGINE_KIND_COUNT && direction < ENGINE_DIRECTION_COUNT && channel < ENGINE_CHANNEL_COUNT;
}

// An open MIDI port counts as activity, so a channel switched on while MIDI runs does not restart
// the streams.
bool AnythingActive(const ENGINE_CONTEXT* engine) {
    for (const auto& kindMasks : engine->activeMasks) {
        for (const ULONG& mask : kindMasks) {
            if (kalix::LoadShared(mask) != 0) {
                return true;
            }
        }
    }
    return kalix::LoadShared(engine->activeMidiPorts) != 0;
}

// Streams may still run (a channel switched off leaves them running): under the locks the
// reset falls between two periods, so the halves stay paired and a period that staged a
// bank still zeroes it.
void ClearHalves(ENGINE_CONTEXT* engine, bool firstBank) {
    ENGINE_LOCKS locks;
    EngineCoreLockPeriods(engine, FALSE, &locks);
    // Only a fresh start returns to bank 0; switching off the last channel keeps the current bank.
    if (firstBank) {
        kalix::StoreShared(engine->currentBank, 0);
    }
    kalix::StoreShared(engine->bankConsumed, 0);
    engine->inputHalf = 0;
    engine->statusHalf = 0;
    EngineCoreUnlockPeriods(engine, &locks);
}

// The first active channel (re)starts streaming from a clean state.
NTSTATUS StartFirstChannel(ENGINE_CONTEXT* engine) {
    const ENGINE_STREAM_OPS* ops = engine->streamOps;
    // Streams that kept running after the last channel went off are reset and stopped before the
    // rate and mode are sent again.
    if (engine->running) {
        ops->ResetBuffers(engine);
        ops->StopStreams(engine);
    }
    ops->SendRateToDevice(engine, engine->settings.sampleRate);
    ClearHalves(engine, true);
    kalix::StoreShared(engine->statusBlock->deliveredHalf, 0);
    ops->ReapplyDeviceMode(engine);
    ops->ResetStreamState(engine);
    ops->SelectStreamingAlternates(engine);
    return ops->StartStreams(engine);
}

} // namespace

// Writes `latency` zero samples into each registered half at its stride. For example, latency 256
// with stride 2 zeroes elements 0, 2, …, 510. Null halves are skipped.
NTSTATUS ClearChannel(ENGINE_CONTEXT* engine, ULONG kind, ULONG direction, ULONG channel) {
    if (!InRange(kind, direction, channel)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto latency = static_cast<LONG>(engine->settings.latency);
    for (const ENGINE_CHANNEL_BUFFER& buffer : engine->channelBuffers[kind][direction][channel]) {
        if (buffer.address == nullptr) {
            continue;
        }
        for (LONG i = 0; i < latency; ++i) {
            buffer.address[static_cast<LONG_PTR>(i) * buffer.stride] = 0;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ActivateChannel(ENGINE_CONTEXT* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN on) {
    if (!InRange(kind, direction, channel)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG& mask = engine->activeMasks[kind][direction];
    // Example: channel 3 gives bit 0x8.
    const ULONG bit = 1u << channel;
    if (on) {
        // Sampled before this call's bit is set, so the bit being added does not count as earlier
        // activity.
        const bool wasActive = AnythingActive(engine);
        if (kind == KIND_ASIO) {
            // Switching on an ASIO channel always resets the pre-roll counter and the delivered
            // half, even when streaming is already running.
            kalix::StoreShared(engine->preRollCounter, 0);
            kalix::StoreShared(engine->statusBlock->deliveredHalf, 0);
        }
        kalix::StoreShared(mask, kalix::LoadShared(mask) | bit);
        if (wasActive) {
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = StartFirstChannel(engine);
        if (!NT_SUCCESS(status)) {
            // A failed start removes only this call's bit, so the mask does not claim a channel
            // whose streams never started.
            kalix::StoreShared(mask, kalix::LoadShared(mask) & ~bit);
        }
        return status;
    }

    kalix::StoreShared(mask, kalix::LoadShared(mask) & ~bit);
    // Peaks are zeroed on every switch-off, whether or not other channels stay active.
    EngineCoreZeroPeaks(engine);
    if (!AnythingActive(engine)) {
        // Last channel off: buffers are silenced and the halves cleared, but the streams are not
        // stopped.
        engine->streamOps->ResetBuffers(engine);
        ClearHalves(engine, false);
    }
    // A period that read the mask before the bit went may still be filling or reading this
    // channel's buffers: the clear comes after it.
    ENGINE_LOCKS locks;
    EngineCoreLockPeriods(engine, FALSE, &locks);
    ClearChannel(engine, kind, direction, channel);
    EngineCoreUnlockPeriods(engine, &locks);
    RingBuffer* captureRing = engine->streamRings[KIND_MME][DIRECTION_CAPTURE][0];
    if (captureRing != nullptr) {
        kalix::StoreShared(captureRing->writerActive, 1);
        kalix::RingFlush(captureRing);
        kalix::StoreShared(captureRing->writerActive, 0);
    }
    // Resets the channel's own link period counter and that of its LinkWEAVE target. The target is
    // used only when both its kind and port are in range, so negative entries are skipped.
    kalix::StoreShared(engine->linkPeriodCounters[kind][channel], 0);
    const kalix::LinkWeaveEntry& entry = engine->settings.linkWeave[kind * ENGINE_CHANNEL_COUNT + channel];
    if (entry.targetKind >= 0 && entry.targetKind < static_cast<int32_t>(ENGINE_KIND_COUNT) &&
        entry.targetPort >= 0 && entry.targetPort < static_cast<int32_t>(ENGINE_PORT_COUNT)) {
        kalix::StoreShared(engine->linkPeriodCounters[entry.targetKind][entry.targetPort], 0);
    }
    return STATUS_SUCCESS;
}
