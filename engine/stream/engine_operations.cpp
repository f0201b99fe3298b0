// The engine operations around the streams: per-rate state, buffer reset, rate, transfer
// depth and latency changes, stop, start and teardown, and the two operation tables the
// engine core and the control side call.
#include "engine/core/settings_persistence.h"
#include "engine/packing/packing_routines.h"
#include "engine/stream/stream_internal.h"
#include "shared/rate_table.h"
#include "shared/shared_access.h"

namespace {

STREAM_ENGINE* FromEngine(ENGINE_CONTEXT* engine) {
    return engine->streamEngine;
}

bool AnyChannelActive(const ENGINE_CONTEXT* engine) {
    for (const auto& kind : engine->activeMasks) {
        for (ULONG mask : kind) {
            if (mask != 0) {
                return true;
            }
        }
    }
    return false;
}

// Everything that talks to the device stops the streams first.
void StopForDeviceChange(STREAM_ENGINE* se, bool resetBuffers) {
    if (resetBuffers) {
        ResetBuffers(se);
    }
    StopStreams(se);
    ClearRunningWhenNoStream(se);
}

// Rate tables, alternates and start, the common tail of every restart.
NTSTATUS Restart(STREAM_ENGINE* se) {
    StreamUsbReapplyMode(se->usb);
    ResetStreamState(se);
    StreamUsbSelectAlternates(se->usb);
    return StartStreams(se);
}

NTSTATUS SaveSettings(STREAM_ENGINE* se) {
    return SaveSettingsRecord(se->engine->physicalDeviceObject, &se->engine->settings,
                              sizeof(kalix::SettingsRecord));
}

// ---- ENGINE_STREAM_OPS ----
NTSTATUS OpStartStreams(ENGINE_CONTEXT* engine) {
    return StartStreams(FromEngine(engine));
}
NTSTATUS OpStopStreams(ENGINE_CONTEXT* engine) {
    return EngineStop(FromEngine(engine));
}
NTSTATUS OpResetBuffers(ENGINE_CONTEXT* engine) {
    return ResetBuffers(FromEngine(engine));
}
void OpResetStreamState(ENGINE_CONTEXT* engine) {
    ResetStreamState(FromEngine(engine));
}
NTSTATUS OpSetSampleRate(ENGINE_CONTEXT* engine, ULONG rate) {
    return EngineSetSampleRate(FromEngine(engine), rate);
}
NTSTATUS OpSetIrpBuffers(ENGINE_CONTEXT* engine, ULONG count) {
    return EngineSetIrpBuffer(FromEngine(engine), count);
}
NTSTATUS OpSendRate(ENGINE_CONTEXT* engine, ULONG rate) {
    return StreamUsbSendRate(FromEngine(engine)->usb, rate);
}
NTSTATUS OpReapplyMode(ENGINE_CONTEXT* engine) {
    return StreamUsbReapplyMode(FromEngine(engine)->usb);
}
NTSTATUS OpSelectAlternates(ENGINE_CONTEXT* engine) {
    return StreamUsbSelectAlternates(FromEngine(engine)->usb);
}

} // namespace

const ENGINE_STREAM_OPS StreamEngineOps = {
    OpStartStreams,  OpStopStreams, OpResetBuffers, OpResetStreamState, OpSetSampleRate,
    OpSetIrpBuffers, OpSendRate,    OpReapplyMode,  OpSelectAlternates,
};

void StreamUsbStop(STREAM_ENGINE* se) {
    EngineStop(se);
}
void StreamUsbResetBuffers(STREAM_ENGINE* se) {
    ResetBuffers(se);
}
void StreamUsbResetStreamState(STREAM_ENGINE* se) {
    ResetStreamState(se);
}
NTSTATUS StreamUsbStart(STREAM_ENGINE* se) {
    return StartStreams(se);
}
BOOLEAN StreamUsbStreamsExist(STREAM_ENGINE* se) {
    return StreamObjectsExist(se);
}
NTSTATUS StreamUsbSaveSettings(STREAM_ENGINE* se) {
    return SaveSettings(se);
}

void ResetStreamState(STREAM_ENGINE* se) {
    ENGINE_CONTEXT* engine = se->engine;
    const kalix::RateStreamParameters* parameters =
        kalix::FindRateStreamParameters(engine->settings.sampleRate);
    if (parameters == nullptr) {
        parameters = kalix::FindRateStreamParameters(kalix::kDefaultSampleRate);
    }
    // Also called while the streams run (a reset request, a failed rate change): the
    // locks of all three completions keep it between their periods.
    ENGINE_LOCKS locks;
    EngineCoreLockPeriods(engine, TRUE, &locks);
    se->midiOutSlots = parameters->midiOutSlots;
    se->midiOutSlotCount = parameters->midiOutSlotCount;
    se->midiInBytesPerTransfer = parameters->midiInBytesPerTransfer;
    se->midiOutSlotPosition = 0;
    EngineCoreResetStreamState(engine);
    EngineCoreUnlockPeriods(engine, &locks);
}

NTSTATUS ResetBuffers(STREAM_ENGINE* se) {
    ENGINE_CONTEXT* engine = se->engine;
    // The OUT stream runs: under the output lock no completion packs a buffer or mixes
    // (a MIDI or codec byte it just placed is kept), and the stream object stays alive
    // (a stop unpublishes it under this lock before freeing it).
    ENGINE_LOCKS locks;
    EngineCoreLockPeriods(engine, FALSE, &locks);
    const ENGINE_STREAM* out = engine->outStream;
    if (out == nullptr) {
        EngineCoreUnlockPeriods(engine, &locks);
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < out->requestCount; ++i) {
        const STREAM_REQUEST* request = out->requests[i];
        if (request == nullptr) {
            continue;
        }
        for (ULONG offset = 0; offset + STREAM_OUT_PACKET_BYTES <= request->length;
             offset += STREAM_OUT_PACKET_BYTES) {
            SilenceQueuedOutPacketAudio(request->buffer + offset);
        }
    }
    EngineCoreResetMixState(engine);
    EngineCoreUnlockPeriods(engine, &locks);
    return STATUS_SUCCESS;
}

NTSTATUS EngineSetSampleRate(STREAM_ENGINE* se, ULONG rate) {
    ENGINE_CONTEXT* engine = se->engine;
    if (!kalix::IsSupportedRate(rate)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (rate == engine->settings.sampleRate) {
        return STATUS_SUCCESS;
    }
    if (engine->running) {
        StopForDeviceChange(se, true);
    }
    // The new rate is made current before the stream state is reset, so the slot table
    // and MIDI IN byte count are those of the rate the device is about to run at.
    engine->settings.sampleRate = rate;
    engine->statusBlock->sampleRate = rate;
    ResetStreamState(se);
    StreamUsbSendRate(se->usb, rate);
    StreamUsbReapplyMode(se->usb);
    StreamUsbSelectAlternates(se->usb);
    StartStreams(se);
    return STATUS_SUCCESS;
}

NTSTATUS EngineSetIrpBuffer(STREAM_ENGINE* se, ULONG count) {
    ENGINE_CONTEXT* engine = se->engine;
    if (engine->statusBlock == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (count < STREAM_MIN_REQUESTS || count > STREAM_MAX_REQUESTS) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AnyChannelActive(engine) || kalix::LoadShared(engine->activeMidiPorts) != 0 || engine->running) {
        StopForDeviceChange(se, false);
        engine->statusBlock->irpBuffers = count;
        engine->settings.irpBuffers = count;
        Restart(se);
    } else {
        engine->statusBlock->irpBuffers = count;
        engine->settings.irpBuffers = count;
    }
    return STATUS_SUCCESS;
}

void EngineSetLatency(STREAM_ENGINE* se, ULONG frames) {
    ENGINE_CONTEXT* engine = se->engine;
    if (engine->running) {
        StopForDeviceChange(se, true);
    }
    engine->statusBlock->latency = frames;
    kalix::StoreShared(engine->settings.latency, frames);
    Restart(se);
    SaveSettings(se);
}

NTSTATUS EngineResyncRate(STREAM_ENGINE* se) {
    ENGINE_CONTEXT* engine = se->engine;
    if (AnyChannelActive(engine) || engine->running) {
        StopForDeviceChange(se, false);
    }
    ULONG rate = engine->statusBlock->sampleRate;
    if (NT_SUCCESS(StreamUsbReadRate(se->usb, &rate)) && kalix::IsSupportedRate(rate)) {
        engine->statusBlock->sampleRate = rate;
        engine->settings.sampleRate = rate;
    }
    StreamUsbSendRate(se->usb, engine->statusBlock->sampleRate);
    ResetStreamState(se);
    StreamUsbSelectAlternates(se->usb);
    return StartStreams(se);
}

NTSTATUS EngineStop(STREAM_ENGINE* se) {
    const NTSTATUS status = StopStreams(se);
    ClearRunningWhenNoStream(se);
    return status;
}

void EngineResetOrStop(STREAM_ENGINE* se, ULONG flag) {
    if (flag == 1) {
        ResetStreamState(se);
    } else {
        StopForDeviceChange(se, true);
    }
    // With flag 1 the streams still run: between two output periods, so a period that
    // staged a bank still zeroes it.
    ENGINE_CONTEXT* engine = se->engine;
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    kalix::StoreShared(engine->bankConsumed, 0);
    KeReleaseSpinLock(&engine->outputLock, irql);
}
