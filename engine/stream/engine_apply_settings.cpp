// Applying a whole settings record with the streams stopped around the routing change.
#include "engine/core/settings_application.h"
#include "engine/core/settings_persistence.h"
#include "engine/stream/stream_internal.h"

namespace {

constexpr ULONG kStopAttempts = 500; // of 10 ms: another device's stop may be running
constexpr LONGLONG kStopRetry100ns = 100000;

// The routing and port rings change under the completions otherwise.
NTSTATUS StopForApplication(STREAM_ENGINE* se) {
    for (ULONG attempt = 0; attempt < kStopAttempts; ++attempt) {
        if (EngineStop(se) != STATUS_PENDING) {
            return STATUS_SUCCESS;
        }
        LARGE_INTEGER interval;
        interval.QuadPart = -kStopRetry100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return STATUS_DEVICE_BUSY;
}

void RestartStreams(STREAM_ENGINE* se) {
    StreamUsbReapplyMode(se->usb);
    ResetStreamState(se);
    StreamUsbSelectAlternates(se->usb);
    StartStreams(se);
}

} // namespace

NTSTATUS EngineApplySettings(STREAM_ENGINE* se, const kalix::SettingsRecord* record) {
    KxAssertPassive();
    if (se == nullptr || record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ENGINE_CONTEXT* engine = se->engine;
    const bool wasRunning = engine->running != FALSE;
    const NTSTATUS stopped = StopForApplication(se);
    if (!NT_SUCCESS(stopped)) {
        return stopped;
    }

    // Rate and depth changes restart the streams themselves: they come after the routing.
    kalix::SettingsRecord& staged = engine->applyingSettings;
    staged = *record;
    staged.irpBuffers = engine->settings.irpBuffers;
    staged.sampleRate = engine->settings.sampleRate;
    ApplySettingsRecord(engine, &staged);

    bool changedAfterSave = false;
    if (record->irpBuffers != engine->settings.irpBuffers &&
        NT_SUCCESS(EngineSetIrpBuffer(se, record->irpBuffers))) {
        changedAfterSave = true;
    }
    if (record->sampleRate != engine->settings.sampleRate &&
        NT_SUCCESS(EngineSetSampleRate(se, record->sampleRate))) {
        changedAfterSave = true;
    }
    if (wasRunning && !engine->running) {
        RestartStreams(se);
    }
    if (changedAfterSave) {
        SaveSettingsRecord(engine->physicalDeviceObject, &engine->settings, sizeof(kalix::SettingsRecord));
    }
    return STATUS_SUCCESS;
}
