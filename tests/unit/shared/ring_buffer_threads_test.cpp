// One producer thread and one consumer thread on a small ring: every element must arrive
// exactly once and in order, whichever mix of copy and in-place region operations the
// two sides use. Run under ThreadSanitizer, this also checks that each side publishes
// its index only after its copies and sees the other side's copies once it sees the
// index.
#include "shared/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kalix {
namespace {

constexpr int32_t kRingElements = 64;
constexpr uint32_t kElementsToSend = 200000;

// Element number s carries s in its first four bytes (or its low byte, for one-byte
// elements) and a pattern derived from s in the rest, so a stale, torn or misplaced
// element shows.
void FillElement(uint8_t* element, int32_t elementSize, uint32_t s) {
    for (int32_t j = 0; j < elementSize; ++j) {
        element[j] = static_cast<uint8_t>(s * 131u + static_cast<uint32_t>(j) * 7u);
    }
    if (elementSize >= 4) {
        std::memcpy(element, &s, sizeof s);
    }
}

bool ElementIs(const uint8_t* element, int32_t elementSize, uint32_t s) {
    std::vector<uint8_t> expected(static_cast<size_t>(elementSize));
    FillElement(expected.data(), elementSize, s);
    return std::memcmp(element, expected.data(), expected.size()) == 0;
}

// Deterministic chunk sizes 1..23, so the wrap point moves through every offset.
uint32_t NextChunk(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return 1 + (state >> 16) % 23;
}

class RingThreads : public ::testing::TestWithParam<int32_t> {};

TEST_P(RingThreads, EveryElementArrivesOnceInOrder) {
    const int32_t elementSize = GetParam();
    const size_t stride = static_cast<size_t>(elementSize);
    std::vector<uint8_t> storage(static_cast<size_t>(kRingElements * elementSize));
    RingBuffer ring;
    ASSERT_EQ(RingInit(&ring, elementSize, kRingElements, storage.data(), 1, 1), 0);

    std::thread producer([&] {
        std::vector<uint8_t> chunk(static_cast<size_t>(23 * elementSize));
        uint32_t state = 1;
        uint32_t sent = 0;
        bool useRegions = false;
        while (sent < kElementsToSend) {
            uint32_t want = std::min(NextChunk(state), kElementsToSend - sent);
            int32_t moved = 0;
            if (useRegions) {
                RingRegions regions;
                moved = RingGetWriteRegions(&ring, static_cast<int32_t>(want), &regions);
                for (int32_t i = 0; i < regions.firstCount; ++i) {
                    FillElement(static_cast<uint8_t*>(regions.first) + i * stride, elementSize, sent + i);
                }
                for (int32_t i = 0; i < regions.secondCount; ++i) {
                    FillElement(static_cast<uint8_t*>(regions.second) + i * stride, elementSize,
                                sent + regions.firstCount + i);
                }
                RingAdvanceWrite(&ring, moved);
            } else {
                for (uint32_t i = 0; i < want; ++i) {
                    FillElement(chunk.data() + i * stride, elementSize, sent + i);
                }
                moved = RingWrite(&ring, chunk.data(), static_cast<int32_t>(want));
            }
            sent += static_cast<uint32_t>(moved);
            useRegions = !useRegions;
            if (moved == 0) {
                std::this_thread::yield();
            }
        }
    });

    std::vector<uint8_t> chunk(static_cast<size_t>(23 * elementSize));
    uint32_t state = 7;
    uint32_t received = 0;
    uint32_t faults = 0;
    bool useRegions = true;
    while (received < kElementsToSend && faults == 0) {
        uint32_t want = NextChunk(state);
        int32_t moved = 0;
        if (useRegions) {
            RingRegions regions;
            moved = RingGetReadRegions(&ring, static_cast<int32_t>(want), &regions);
            for (int32_t i = 0; i < regions.firstCount; ++i) {
                faults +=
                    !ElementIs(static_cast<uint8_t*>(regions.first) + i * stride, elementSize, received + i);
            }
            for (int32_t i = 0; i < regions.secondCount; ++i) {
                faults += !ElementIs(static_cast<uint8_t*>(regions.second) + i * stride, elementSize,
                                     received + regions.firstCount + i);
            }
            RingAdvanceRead(&ring, moved);
        } else {
            moved = RingRead(&ring, chunk.data(), static_cast<int32_t>(want));
            for (int32_t i = 0; i < moved; ++i) {
                faults += !ElementIs(chunk.data() + i * stride, elementSize, received + i);
            }
        }
        EXPECT_LE(moved, kRingElements);
        received += static_cast<uint32_t>(moved);
        useRegions = !useRegions;
        if (moved == 0) {
            std::this_thread::yield();
        }
    }
    if (faults != 0) {
        // Let the producer finish so that the thread can be joined.
        while (RingReadAvailable(&ring) > 0 || received < kElementsToSend) {
            int32_t moved = RingRead(&ring, chunk.data(), 23);
            received += static_cast<uint32_t>(moved);
            if (moved == 0) {
                std::this_thread::yield();
            }
        }
    }
    producer.join();

    EXPECT_EQ(faults, 0u) << "an element arrived out of order, twice or damaged near element " << received;
    EXPECT_EQ(received, kElementsToSend);
    EXPECT_EQ(RingReadAvailable(&ring), 0);
}

INSTANTIATE_TEST_SUITE_P(ElementSizes, RingThreads, ::testing::Values(1, 4, 12),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

} // namespace
} // namespace kalix
