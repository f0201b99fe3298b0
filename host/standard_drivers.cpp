/*
 * Supplies the two drivers every machine installs, each under the media class, and forwards the
 * machine's engine queries to the engine driver's exported functions, turning its FALSE-or-not
 * result into bool.
 */
#include "host/standard_drivers.h"

#include "engine/driver/driver_module.h"
#include "shared/device_interface.h"
#include "wdm/driver_module.h"

namespace kalix::host {

namespace {

// The class the Kalix16's driver key lives under (media devices).
constexpr GUID kMediaClassGuid{0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

} // namespace

std::vector<MachineDriver> StandardDrivers() {
    return {MachineDriver{&kKalix16DrvModule, {"USB\\VID_4B58&PID_0016"}, kMediaClassGuid},
            MachineDriver{&kKalix16WdmModule, {kKalix16WdmHardwareId}, kMediaClassGuid}};
}

bool ReadEngineFigures(PDEVICE_OBJECT pdo, EngineFigures* figures) {
    return Kalix16DrvQueryEngineFigures(pdo, figures) != FALSE;
}

NTSTATUS SetEngineStreamFormat(PDEVICE_OBJECT pdo, ULONG sampleRate, ULONG irpBuffers) {
    return Kalix16DrvSetStreamFormat(pdo, sampleRate, irpBuffers);
}

} // namespace kalix::host
