// The drivers of the Kalix16 system that a machine carries, and what the machine itself
// may ask of the engine driver for its reports (kalix16-machine, figures in tests),
// through the exports of the driver's module.
//
// The engine calls run at PASSIVE_LEVEL on the controlling thread of the machine, which
// is also the only thread that plugs and unplugs devices, so the engine they reach
// cannot go away under them.
#pragma once

#include <vector>

#include "host/machine.h"
#include "shared/engine_figures.h"

namespace kalix::host {

// Kalix16Drv for the Kalix16's USB id, Kalix16Wdm for the child device Kalix16Drv makes.
std::vector<MachineDriver> StandardDrivers();

// The figures of the Kalix16Drv engine on `pdo`; false when Kalix16Drv has not started
// one there.
bool ReadEngineFigures(PDEVICE_OBJECT pdo, EngineFigures* figures);
// Sets that engine's sample rate and then its transfer depth (0: kept), as a control
// request would. STATUS_NO_SUCH_DEVICE without an engine there.
NTSTATUS SetEngineStreamFormat(PDEVICE_OBJECT pdo, ULONG sampleRate, ULONG irpBuffers);

} // namespace kalix::host
