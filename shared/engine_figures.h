// What Kalix16Drv reports of a device's engine to the machine that carries it (status of
// the admin channel, the machine's run reports): a record the driver fills through an
// export of its module, so the machine never reads the driver's private structures.
// In-process only (never on a wire): plain fields, no byte layout.
#pragma once

#include <cstdint>

namespace kalix {

struct EngineFigures {
    uint32_t sampleRate = 0;
    uint32_t irpBuffers = 0; // transfers kept in flight per direction
    uint32_t latency = 0;    // frames per input period
    bool streaming = false;  // stream objects exist
    // What the OUT and IN completion routines cost so far: how many ran and their time
    // from entry to resubmission, in seconds.
    uint64_t outCompletions = 0;
    double outSeconds = 0;
    uint64_t inCompletions = 0;
    double inSeconds = 0;
};

} // namespace kalix
