// The clients of the engine's channel tables. Each kind has 16 channel slots per
// direction; tables are indexed [kind][direction][channel].
#pragma once

#include <cstdint>

namespace kalix {

enum class ClientKind : uint32_t {
    MME = 0,   // WDM audio driver, wave streams; plays, receives buffer half 0 only
    DOLBY = 1, // WDM audio driver, multichannel stream; plays only
    ASIO = 2,  // ASIO driver; plays, receives both buffer halves
    INPUT = 3, // no client: its LinkWEAVE entries describe hardware inputs as routing sources
};

inline constexpr uint32_t kClientKindCount = 4;
inline constexpr uint32_t kChannelSlotsPerKind = 16;

enum class Direction : uint32_t {
    Playback = 0, // host to device
    Capture = 1,  // device to host
};

inline constexpr uint32_t kDirectionCount = 2;

// "MME", "DOLBY", "ASIO", "INPUT"; null for a number outside 0..3.
constexpr const char* ClientKindName(uint32_t kind) {
    switch (kind) {
    case 0:
        return "MME";
    case 1:
        return "DOLBY";
    case 2:
        return "ASIO";
    case 3:
        return "INPUT";
    default:
        return nullptr;
    }
}

constexpr bool IsClientKind(uint32_t kind) {
    return kind < kClientKindCount;
}

} // namespace kalix
