// The four sample rates the system runs at, and the stream parameters that depend on
// the rate (set whenever the engine resets its stream state for a rate).
#pragma once

#include <cstdint>

namespace kalix {

inline constexpr uint32_t kSupportedRates[] = {44100, 48000, 88200, 96000};
inline constexpr uint32_t kDefaultSampleRate = 44100;

constexpr bool IsSupportedRate(uint32_t rate) {
    for (uint32_t supported : kSupportedRates) {
        if (rate == supported) {
            return true;
        }
    }
    return false;
}

struct RateStreamParameters {
    uint32_t rate;
    // MIDI OUT slot table: one entry per OUT packet in turn, 0 for a packet without a
    // MIDI OUT byte.
    const uint8_t* midiOutSlots;
    int32_t midiOutSlotCount;
    // MIDI IN bytes examined per completed MIDI IN transfer.
    int32_t midiInBytesPerTransfer;
    // The ASIO client hears silence until it has submitted more halves than this.
    int32_t asioPreRollLimit;
};

inline constexpr uint8_t kMidiOutSlots44100[] = {1, 2, 0, 3, 4, 5, 0};
inline constexpr uint8_t kMidiOutSlots48000[] = {1, 2, 0, 3, 4, 0, 5, 6, 0, 7, 0};
inline constexpr uint8_t kMidiOutSlots88200[] = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0};
inline constexpr uint8_t kMidiOutSlots96000[] = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0,
                                                 0, 5, 0, 0, 6, 0, 0, 7, 0, 0, 0};

inline constexpr RateStreamParameters kRateStreamParameters[] = {
    {44100, kMidiOutSlots44100, 7, 4, 1},
    {48000, kMidiOutSlots48000, 11, 4, 1},
    {88200, kMidiOutSlots88200, 14, 2, 2},
    {96000, kMidiOutSlots96000, 22, 2, 2},
};

static_assert(sizeof(kMidiOutSlots44100) == 7 && sizeof(kMidiOutSlots48000) == 11 &&
              sizeof(kMidiOutSlots88200) == 14 && sizeof(kMidiOutSlots96000) == 22);

// The parameters of a supported rate; null for any other rate.
constexpr const RateStreamParameters* FindRateStreamParameters(uint32_t rate) {
    for (const RateStreamParameters& entry : kRateStreamParameters) {
        if (entry.rate == rate) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace kalix
