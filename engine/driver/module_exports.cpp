// The exports of Kalix16Drv's module (driver_module.h): the figures of a device's engine
// and its stream format, reached from the device's PDO.
#include "engine/driver/driver_module.h"
#include "engine/driver/engine_binding.h"
#include "engine/stream/stream_engine.h"

// Walks up from the PDO through the devices attached above it, with a null PDO giving null. The
// first device belonging to this driver module decides: a child, or a main device without an
// engine state, gives null rather than continuing upward.
STREAM_ENGINE* EngineBindingFindEngine(PDEVICE_OBJECT pdo) {
    for (PDEVICE_OBJECT device = pdo == nullptr ? nullptr : pdo->AttachedDevice; device != nullptr;
         device = device->AttachedDevice) {
        if (KxDriverModuleOf(device->DriverObject) != &kKalix16DrvModule) {
            continue;
        }
        auto* extension = static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension);
        // Read without the list lock; these exports run on the thread that also plugs and unplugs
        // devices.
        if (extension->childFlag != 0 || extension->engineState == nullptr) {
            return nullptr;
        }
        return extension->engineState->engine;
    }
    return nullptr;
}

// A null `figures` also returns FALSE with nothing written. Rate, depth and latency come from the
// engine's settings, and streaming means stream objects exist. Completion counts and seconds come
// from one statistics snapshot.
BOOLEAN Kalix16DrvQueryEngineFigures(PDEVICE_OBJECT pdo, kalix::EngineFigures* figures) {
    STREAM_ENGINE* se = EngineBindingFindEngine(pdo);
    if (se == nullptr || figures == nullptr) {
        return FALSE;
    }
    const ENGINE_CONTEXT* engine = se->engine;
    STREAM_COMPLETION_STATISTICS completions{};
    StreamCompletionStatistics(se, &completions);
    figures->sampleRate = engine->settings.sampleRate;
    figures->irpBuffers = engine->settings.irpBuffers;
    figures->latency = engine->settings.latency;
    figures->streaming = StreamObjectsExist(se) != FALSE;
    figures->outCompletions = completions.outCompletions;
    figures->outSeconds = completions.outSeconds;
    figures->inCompletions = completions.inCompletions;
    figures->inSeconds = completions.inSeconds;
    return TRUE;
}

// A zero keeps the current value. For example, if the rate change fails and the depth succeeds,
// the rate's status is returned; if the rate succeeds and the depth fails, the depth's status is
// returned.
NTSTATUS Kalix16DrvSetStreamFormat(PDEVICE_OBJECT pdo, ULONG sampleRate, ULONG irpBuffers) {
    STREAM_ENGINE* se = EngineBindingFindEngine(pdo);
    if (se == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Both changes are tried, as two control requests would be; the first failure is
    // what the caller hears.
    NTSTATUS status = STATUS_SUCCESS;
    if (sampleRate != 0) {
        status = EngineSetSampleRate(se, sampleRate);
    }
    if (irpBuffers != 0) {
        const NTSTATUS depth = EngineSetIrpBuffer(se, irpBuffers);
        if (NT_SUCCESS(status)) {
            status = depth;
        }
    }
    return status;
}
