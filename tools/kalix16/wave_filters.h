// The audio driver's wave and topology filters as a kernel-streaming client sees them:
// found by category through SetupAPI, then asked for their pins, data ranges and
// physical connections.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/win_types.h"

namespace kalix::tool {

struct WaveRange {
    std::string subtype; // "pcm", "analog" or the GUID
    unsigned maxChannels = 0;
    unsigned minBits = 0;
    unsigned maxBits = 0;
    unsigned minRate = 0;
    unsigned maxRate = 0;
};

struct WavePin {
    unsigned id = 0;
    std::string dataflow;      // "in" or "out"
    std::string communication; // "none", "sink", "source", "both"
    std::vector<WaveRange> ranges;
    bool connected = false; // a physical connection to another filter
    std::string connectedFilter;
    unsigned connectedPin = 0;
};

struct WaveFilter {
    std::string name;     // the reference string: QEL_Wave1, QEL_Mixer1, ...
    std::string kind;     // "wave" or "topology"
    std::string endpoint; // "render", "capture", "render+capture" or "" (topology)
    std::string device;   // the device instance it belongs to ("QEL\KALIX16_01\0001")
    std::string path;     // the device path to open
    std::vector<WavePin> pins;
};

// Every filter of the audio category, sorted by name. False with *error when the
// machine cannot be reached or a filter does not answer.
bool ListWaveFilters(std::vector<WaveFilter>* filters, std::string* error);

// The reference string at the end of a device path ("QEL_Wave1").
std::string FilterNameOf(const std::u16string& path);

} // namespace kalix::tool
