// EngineStart and EngineTeardown: the streaming engine from device start to device stop.
#include "engine/core/settings_persistence.h"
#include "engine/packing/packing_routines.h"
#include "engine/stream/stream_internal.h"
#include "shared/shared_access.h"

namespace {

// 500 attempts, each followed by a 100000 × 100 ns wait (10 ms), give up to about 5 seconds. The
// negative interval makes each wait relative.
constexpr ULONG kTeardownStopAttempts = 500; // of 10 ms: another device's stop may be running
constexpr LONGLONG kTeardownStopRetry100ns = 100000;

// Used by teardown and by the EngineStart failure paths after the core exists. The IRP and MIDI IN
// fields are checked for null because a partly built engine may not have them yet.
void FreeStreamEngine(STREAM_ENGINE* se) {
    for (auto& direction : se->irps) {
        for (PIRP& irp : direction) {
            if (irp != nullptr) {
                IoFreeIrp(irp);
                irp = nullptr;
            }
        }
    }
    if (se->midiInIrp != nullptr) {
        IoFreeIrp(se->midiInIrp);
    }
    if (se->midiInBuffer != nullptr) {
        ExFreePoolWithTag(se->midiInBuffer, ENGINE_BUFFER_TAG);
    }
    StreamUsbDestroy(se->usb);
    EngineCoreDestroy(se->engine);
    ExFreePoolWithTag(se, ENGINE_BUFFER_TAG);
}

// Rejects the setup if any required pointer is null, including either output bank or any one of
// the STREAM_MAX_REQUESTS OUT and IN buffers.
bool SetupComplete(const STREAM_ENGINE_SETUP* setup) {
    if (setup == nullptr || setup->deviceObject == nullptr || setup->lowerDevice == nullptr ||
        setup->statusBlock == nullptr || setup->outputBanks[0] == nullptr ||
        setup->outputBanks[1] == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < STREAM_MAX_REQUESTS; ++i) {
        if (setup->outBuffers[i] == nullptr || setup->inBuffers[i] == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

NTSTATUS EngineStart(const STREAM_ENGINE_SETUP* setup, STREAM_ENGINE** streamEngine) {
    KxAssertPassive();
    // From here on, every failure leaves *streamEngine null and frees what was allocated.
    if (streamEngine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *streamEngine = nullptr;
    if (!SetupComplete(setup)) {
        return STATUS_INVALID_PARAMETER;
    }
    InitializePackingRoutines();
    auto* se = static_cast<STREAM_ENGINE*>(
        ExAllocatePoolWithTag(setup->poolType, sizeof(STREAM_ENGINE), ENGINE_BUFFER_TAG));
    if (se == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing makes every pointer null, so the free path skips whatever was never created.
    RtlZeroMemory(se, sizeof *se);
    se->deviceObject = setup->deviceObject;
    se->lowerDevice = setup->lowerDevice;
    se->poolType = setup->poolType;
    for (ULONG i = 0; i < STREAM_MAX_REQUESTS; ++i) {
        se->outBuffers[i] = setup->outBuffers[i];
        se->inBuffers[i] = setup->inBuffers[i];
    }

    ENGINE_CORE_SETUP core{};
    core.poolType = setup->poolType;
    core.streamOps = &StreamEngineOps;
    core.streamEngine = se;
    core.physicalDeviceObject = setup->physicalDeviceObject;
    core.statusBlock = setup->statusBlock;
    core.outputBanks[0] = setup->outputBanks[0];
    core.outputBanks[1] = setup->outputBanks[1];
    NTSTATUS status = EngineCoreCreate(&core, &se->engine);
    if (!NT_SUCCESS(status)) {
        // The core was not created, so only the block is freed, not the whole FreeStreamEngine
        // path.
        ExFreePoolWithTag(se, ENGINE_BUFFER_TAG);
        return status;
    }
    ENGINE_CONTEXT* engine = se->engine;
    engine->hooks = setup->hooks;
    se->usb = StreamUsbCreate(setup->lowerDevice, setup->poolType, &engine->settings, setup->statusBlock, se);
    se->midiInBuffer = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(setup->poolType, MIDI_IN_TRANSFER_BYTES, ENGINE_BUFFER_TAG));
    // A single check covers both allocations. Whichever one succeeded is released by
    // FreeStreamEngine.
    if (se->usb == nullptr || se->midiInBuffer == nullptr) {
        FreeStreamEngine(se);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(se->midiInBuffer, MIDI_IN_TRANSFER_BYTES);

    status = StreamUsbConfigure(se->usb);
    if (!NT_SUCCESS(status)) {
        FreeStreamEngine(se);
        return status;
    }
    // The status block is seeded from the loaded settings, and selfAddress holds the block's own
    // kernel address.
    EngineCoreLoadSettings(engine);
    kalix::StatusBlock* block = setup->statusBlock;
    block->latency = engine->settings.latency;
    block->sampleRate = engine->settings.sampleRate;
    block->irpBuffers = engine->settings.irpBuffers;
    block->deliveredHalf = 0;
    block->asioLiveness = 0;
    block->selfAddress = reinterpret_cast<uint64_t>(block);

    const NTSTATUS versionStatus = StreamUsbReadVersion(se->usb);
    block->reserved12 = 0;
    StreamUsbReadModeRegister(se->usb);
    StreamUsbSendRate(se->usb, engine->settings.sampleRate);
    kalix::StoreShared(engine->settings.latency, block->latency);
    engine->settings.irpBuffers = block->irpBuffers;

    // The streams are stopped and marked not running before the mode, stream state and alternates
    // are set and the streams started. This is the same order a restart uses.
    StopStreams(se);
    SetRunning(se, FALSE);
    StreamUsbReapplyMode(se->usb);
    ResetStreamState(se);
    StreamUsbSelectAlternates(se->usb);
    StartStreams(se);
    *streamEngine = se;
    (void)versionStatus; // a device that does not answer keeps the previous version bytes
    return STATUS_SUCCESS;
}

// A null engine is ignored.
void EngineTeardown(STREAM_ENGINE* se) {
    if (se == nullptr) {
        return;
    }
    KxAssertPassive();
    // The streams must be gone before the IRPs are freed: wait out another device's stop.
    for (ULONG attempt = 0; attempt < kTeardownStopAttempts; ++attempt) {
        // STATUS_PENDING means a stop is still in progress, so the call is retried after 10 ms.
        // Any other result ends the loop.
        if (StopStreams(se) != STATUS_PENDING) {
            break;
        }
        LARGE_INTEGER interval;
        interval.QuadPart = -kTeardownStopRetry100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    SetRunning(se, FALSE);
    // The settings are saved before FreeStreamEngine destroys the core that holds them.
    SaveSettingsRecord(se->engine->physicalDeviceObject, &se->engine->settings,
                       sizeof(kalix::SettingsRecord));
    FreeStreamEngine(se);
}
