// The status block: 96 little-endian bytes inside the engine's shared audio area, written
// by the engine (from start, settings changes and every input and output period, at
// DISPATCH_LEVEL) and mapped read-mostly into client processes (MapStatusBlock,
// MapStatusBlockB). The ASIO client also writes its liveness counter.
//
// Every access from either side may race with the other side: use LoadShared /
// StoreShared (shared_access.h) on its fields, never plain reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/little_endian.h"

namespace kalix {

struct StatusBlock {
    uint32_t latency;       // frames per input period
    uint32_t deliveredHalf; // buffer half just delivered to clients, 0 or 1; written before the period event
    uint32_t sampleRate;    // current sample rate
    uint32_t reserved12;    // 0, written at start
    uint32_t asioLiveness;  // liveness counter of the ASIO client; 0 when streaming starts
    uint32_t irpBuffers;
    uint8_t unused24[16];
    uint32_t lastRateRequest; // the value passed with the last rate request of a client
    uint32_t unused44;
    alignas(8) uint64_t selfAddress; // kernel address of the block itself
    uint8_t unused56[8];
    uint8_t outputPeak[16]; // 0..127 per output port (0..7 used), every output period
    uint8_t inputPeak[16];  // 0..127 per input port, every input period
};

inline constexpr std::size_t kStatusBlockSize = 96;

static_assert(sizeof(StatusBlock) == kStatusBlockSize);
static_assert(offsetof(StatusBlock, latency) == 0);
static_assert(offsetof(StatusBlock, deliveredHalf) == 4);
static_assert(offsetof(StatusBlock, sampleRate) == 8);
static_assert(offsetof(StatusBlock, reserved12) == 12);
static_assert(offsetof(StatusBlock, asioLiveness) == 16);
static_assert(offsetof(StatusBlock, irpBuffers) == 20);
static_assert(offsetof(StatusBlock, unused24) == 24);
static_assert(offsetof(StatusBlock, lastRateRequest) == 40);
static_assert(offsetof(StatusBlock, selfAddress) == 48);
static_assert(offsetof(StatusBlock, unused56) == 56);
static_assert(offsetof(StatusBlock, outputPeak) == 64);
static_assert(offsetof(StatusBlock, inputPeak) == 80);

} // namespace kalix
