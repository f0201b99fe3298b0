// The drivers of the Kalix16 system that a machine carries, and what the machine itself
// may read of the engine driver for its reports (kalix16-machine, figures in tests).
//
// The engine calls run at PASSIVE_LEVEL on the controlling thread of the machine, which
// is also the only thread that plugs and unplugs devices, so the engine they reach
// cannot go away under them.
#pragma once

#include <vector>

#include "engine/stream/stream_engine.h"
#include "host/machine.h"

namespace kalix::host {

// Kalix16Drv for the Kalix16's USB id.
std::vector<MachineDriver> StandardDrivers();

struct EngineFigures {
    ULONG sampleRate = 0;
    ULONG irpBuffers = 0;
    ULONG latency = 0;
    bool streaming = false;
    STREAM_COMPLETION_STATISTICS completions{};
};

// The streaming engine of the Kalix16Drv device on `pdo`, or null when Kalix16Drv has
// not started one there.
STREAM_ENGINE* FindEngine(PDEVICE_OBJECT pdo);
bool ReadEngineFigures(PDEVICE_OBJECT pdo, EngineFigures* figures);

} // namespace kalix::host
