// Device start and stop of the engine: the engine state object's engine operations over
// the streaming engine, the shared audio area's layout, and the period hooks that call
// the child's callbacks and set the client's period event.
#include "engine/driver/engine_binding.h"

#include "engine/child/child_interface.h"
#include "engine/core/settings_persistence.h"
#include "engine/stream/stream_engine.h"

namespace {

// The shared audio area: five OUT transfer buffers, five IN transfer buffers, the two
// output banks, a region reserved for input banks, and the status block at the end.
constexpr ULONG kOutBuffersOffset = 0;
constexpr ULONG kInBuffersOffset = kOutBuffersOffset + STREAM_MAX_REQUESTS * STREAM_OUT_BUFFER_BYTES;
constexpr ULONG kOutputBanksOffset = kInBuffersOffset + STREAM_MAX_REQUESTS * STREAM_IN_BUFFER_BYTES;
constexpr ULONG kReservedInputBanksOffset = kOutputBanksOffset + 2 * OUTPUT_BANK_BYTES;
constexpr ULONG kReservedInputBanksBytes = 128 * 1024;
static_assert(kReservedInputBanksOffset + kReservedInputBanksBytes == kEngineStatusBlockOffset);

void PlaybackPeriodHook(ENGINE_CONTEXT*, PVOID context) {
    EngineStateCallPeriodCallbacks(static_cast<ENGINE_STATE*>(context), DIRECTION_PLAYBACK);
}

// Input lock held: the callbacks come before the client's period event.
void CapturePeriodHook(ENGINE_CONTEXT*, PVOID context) {
    auto* state = static_cast<ENGINE_STATE*>(context);
    EngineStateCallPeriodCallbacks(state, DIRECTION_CAPTURE);
    EngineStateSignalPeriodEvent(state);
}

NTSTATUS StartEngine(void* engineContext, ENGINE_STATE* state, UCHAR* sharedArea,
                     kalix::StatusBlock* statusBlock, STREAM_ENGINE** engine) {
    auto* extension = static_cast<MAIN_DEVICE_EXTENSION*>(engineContext);
    STREAM_ENGINE_SETUP setup{};
    setup.deviceObject = extension->self;
    setup.lowerDevice = extension->lowerDevice;
    setup.physicalDeviceObject = extension->physicalDevice;
    setup.poolType = state->poolType;
    setup.statusBlock = statusBlock;
    for (ULONG bank = 0; bank < 2; ++bank) {
        setup.outputBanks[bank] =
            reinterpret_cast<SampleWord*>(sharedArea + kOutputBanksOffset + bank * OUTPUT_BANK_BYTES);
    }
    for (ULONG i = 0; i < STREAM_MAX_REQUESTS; ++i) {
        setup.outBuffers[i] = sharedArea + kOutBuffersOffset + i * STREAM_OUT_BUFFER_BYTES;
        setup.inBuffers[i] = sharedArea + kInBuffersOffset + i * STREAM_IN_BUFFER_BYTES;
    }
    setup.hooks.PlaybackPeriod = PlaybackPeriodHook;
    setup.hooks.CapturePeriod = CapturePeriodHook;
    setup.hooks.context = state;
    setup.hooks.clientPeriodEvent = nullptr;
    STREAM_ENGINE* streamEngine = nullptr;
    const NTSTATUS status = EngineStart(&setup, &streamEngine);
    *engine = streamEngine;
    return status;
}

void SaveEngineSettings(STREAM_ENGINE* engine) {
    ENGINE_CONTEXT* core = static_cast<STREAM_ENGINE*>(engine)->engine;
    SaveSettingsRecord(core->physicalDeviceObject, &core->settings, sizeof(kalix::SettingsRecord));
}

void StopAndClearEngine(STREAM_ENGINE* engine) {
    EngineResetOrStop(static_cast<STREAM_ENGINE*>(engine), 0);
}

void TeardownEngine(STREAM_ENGINE* engine) {
    EngineTeardown(static_cast<STREAM_ENGINE*>(engine));
}

// The capture hook runs under the input lock: taking it once waits out a running one.
void QuiesceEnginePeriods(STREAM_ENGINE* engine) {
    ENGINE_CONTEXT* core = static_cast<STREAM_ENGINE*>(engine)->engine;
    KIRQL irql;
    KeAcquireSpinLock(&core->inputLock, &irql);
    KeReleaseSpinLock(&core->inputLock, irql);
}

constexpr ENGINE_STATE_ENGINE_OPS kStreamEngineStateOps{
    StartEngine, SaveEngineSettings, StopAndClearEngine, TeardownEngine, QuiesceEnginePeriods,
};

} // namespace

NTSTATUS EngineBindingCreate(MAIN_DEVICE_EXTENSION* extension, POOL_TYPE poolType, ULONG mappingPriorityFlags,
                             ENGINE_STATE** state) {
    ENGINE_STATE_SETUP setup{};
    setup.engineOps = &kStreamEngineStateOps;
    setup.engineContext = extension;
    setup.poolType = poolType;
    setup.mappingPriorityFlags = mappingPriorityFlags;
    const NTSTATUS status = EngineStateCreate(&setup, state);
    return NT_SUCCESS(status) ? status : STATUS_INSUFFICIENT_RESOURCES;
}

void EngineBindingRelease(ENGINE_STATE* state) {
    if (state == nullptr) {
        return;
    }
    EngineStateStopNotification(state);
    DirectCallWaitForReapply(state);
    EngineStateDestroy(state);
}
