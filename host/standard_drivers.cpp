#include "host/standard_drivers.h"

#include "engine/driver/device_extension.h"
#include "engine/driver/driver_module.h"
#include "shared/device_interface.h"

namespace kalix::host {

namespace {

// The class the Kalix16's driver key lives under (media devices).
constexpr GUID kMediaClassGuid{0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

} // namespace

std::vector<MachineDriver> StandardDrivers() {
    return {MachineDriver{&kKalix16DrvModule, {"USB\\VID_4B58&PID_0016"}, kMediaClassGuid}};
}

STREAM_ENGINE* FindEngine(PDEVICE_OBJECT pdo) {
    for (PDEVICE_OBJECT device = pdo == nullptr ? nullptr : pdo->AttachedDevice; device != nullptr;
         device = device->AttachedDevice) {
        if (KxDriverModuleOf(device->DriverObject) != &kKalix16DrvModule) {
            continue;
        }
        auto* extension = static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension);
        if (extension->childFlag != 0 || extension->engineState == nullptr) {
            return nullptr;
        }
        return static_cast<STREAM_ENGINE*>(extension->engineState->engine);
    }
    return nullptr;
}

bool ReadEngineFigures(PDEVICE_OBJECT pdo, EngineFigures* figures) {
    STREAM_ENGINE* se = FindEngine(pdo);
    if (se == nullptr) {
        return false;
    }
    const ENGINE_CONTEXT* engine = se->engine;
    figures->sampleRate = engine->settings.sampleRate;
    figures->irpBuffers = engine->settings.irpBuffers;
    figures->latency = engine->settings.latency;
    figures->streaming = StreamObjectsExist(se) != FALSE;
    StreamCompletionStatistics(se, &figures->completions);
    return true;
}

} // namespace kalix::host
