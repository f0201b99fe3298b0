// The output gain controller: builds the serial frames that set the analogue volume of
// the eight hardware output ports and sends each through its port's sink.
#pragma once

#include "devctl/ptaj_port.h"

#include <cstdint>

namespace kalix {

// Bytes of one volume frame: 8 header bytes, 13 bits of two bytes each, the end byte.
inline constexpr uint32_t kVolumeFrameSize = 35;

class QELController : public PTAJPort {
public:
    ~QELController() override = default;

    // Builds the volume frame for output channel 0..7 and volume 0..127 (0 is the
    // device's quietest setting) and returns the result of Flush. FALSE without
    // touching the port for a channel above 7 or a volume above 127, and FALSE without
    // Flush when the frame does not fit.
    BOOL setOutVolume(uint32_t channel, uint32_t volume);
};

} // namespace kalix
