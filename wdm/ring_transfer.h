// Moving samples between one mapping of a client's buffer and a stream's ring of sample
// words, with the partial sample a mapping may end inside. Render: client bytes become
// ring elements; capture: ring elements become client bytes. Each call moves what it can
// (the mapping runs out, or the ring is full / empty) and returns the mapping bytes it
// consumed or filled; at least one byte whenever the mapping has bytes and the ring room
// (render) or samples (capture), so a caller's loop always makes progress.
//
// The caller owns the ring's side it works on (render: the write side; capture: the read
// side) and keeps the carry between mappings of one stream.
#pragma once

#include <cstdint>

#include "shared/ring_buffer.h"

struct WDM_MAPPING_CURSOR {
    uint8_t* address;
    uint32_t bytes; // left in the mapping
};

// A sample split between two mappings: render holds the client bytes seen so far, capture
// the client bytes the next mapping still has to take.
struct WDM_SAMPLE_CARRY {
    uint8_t bytes[4];
    uint32_t count;
};

uint32_t WdmRenderFromMapping(kalix::RingBuffer* ring, WDM_MAPPING_CURSOR* mapping, WDM_SAMPLE_CARRY* carry,
                              uint32_t bytesPerSample);
uint32_t WdmCaptureIntoMapping(kalix::RingBuffer* ring, WDM_MAPPING_CURSOR* mapping, WDM_SAMPLE_CARRY* carry,
                               uint32_t bytesPerSample);
