// The wave streams' work per engine period at latency 256 and 96 kHz (a period of
// 2.667 ms): the render fill (client mappings of one page into the ring) and the capture
// drain (the engine's period into the ring, then into client mappings), for stereo 16-bit
// and 8-channel 32-bit. "period%" is the time per period over the period's duration.
// The conversion loops run against the library's memcpy of the ring-side bytes (what the
// loop writes on render and reads on capture).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/memcpy_baseline.h"
#include "wdm/ring_transfer.h"
#include "wdm/sample_conversion.h"

namespace {

constexpr uint32_t kLatency = 256;
constexpr double kPeriodSeconds = 256.0 / 96000.0;
constexpr int32_t kRingElements = 16384;
constexpr uint32_t kPageBytes = 4096;
constexpr size_t kClientBytes = 256 * 1024;

struct StreamSide {
    StreamSide(uint32_t channelCount, uint32_t sampleBytes)
        : channels(channelCount), bps(sampleBytes), storage(kRingElements), client(kClientBytes),
          staging(channelCount * kLatency) {
        kalix::RingInit(&ring, 4, kRingElements, storage.data(), static_cast<int32_t>(channels), 4);
        std::mt19937 random(0x57444D53u);
        for (uint8_t& byte : client) {
            byte = static_cast<uint8_t>(random());
        }
        for (int32_t& word : staging) {
            word = static_cast<int32_t>(random());
        }
    }
    uint32_t PeriodBytes() const { return kLatency * channels * bps; }
    // The next page-sized piece of the client's buffer, wrapping around.
    WDM_MAPPING_CURSOR NextMapping() {
        if (at + kPageBytes > client.size()) {
            at = 0;
        }
        WDM_MAPPING_CURSOR mapping{client.data() + at, kPageBytes};
        at += kPageBytes;
        return mapping;
    }

    uint32_t channels;
    uint32_t bps;
    kalix::RingBuffer ring{};
    std::vector<int32_t> storage;
    std::vector<uint8_t> client;
    std::vector<int32_t> staging;
    WDM_SAMPLE_CARRY carry{};
    WDM_MAPPING_CURSOR mapping{nullptr, 0};
    size_t at = 0;
};

// Percent of the period's duration spent per period (CPU time).
void SharePerPeriod(benchmark::State& state) {
    state.counters["period%"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPeriodSeconds / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RenderFill(benchmark::State& state, uint32_t channels, uint32_t bps) {
    StreamSide side(channels, bps);
    for (auto _ : state) {
        uint32_t moved = 0;
        while (moved < side.PeriodBytes()) {
            if (side.mapping.bytes == 0) {
                side.mapping = side.NextMapping();
            }
            moved += WdmRenderFromMapping(&side.ring, &side.mapping, &side.carry, bps);
            if (kalix::RingWriteAvailable(&side.ring) == 0) {
                break;
            }
        }
        // The engine plays the period.
        kalix::RingAdvanceRead(&side.ring, static_cast<int32_t>(kLatency * channels));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * side.PeriodBytes());
    SharePerPeriod(state);
}

void CaptureDrain(benchmark::State& state, uint32_t channels, uint32_t bps) {
    StreamSide side(channels, bps);
    for (auto _ : state) {
        (void)kalix::RingWrite(&side.ring, side.staging.data(), static_cast<int32_t>(kLatency * channels));
        while (kalix::RingReadAvailable(&side.ring) > 0) {
            if (side.mapping.bytes == 0) {
                side.mapping = side.NextMapping();
            }
            (void)WdmCaptureIntoMapping(&side.ring, &side.mapping, &side.carry, bps);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * side.PeriodBytes());
    SharePerPeriod(state);
}

void BM_RenderFillStereo16(benchmark::State& state) {
    RenderFill(state, 2, 2);
}
void BM_RenderFill8Channels32(benchmark::State& state) {
    RenderFill(state, 8, 4);
}
void BM_CaptureDrainStereo16(benchmark::State& state) {
    CaptureDrain(state, 2, 2);
}
void BM_CaptureDrain8Channels32(benchmark::State& state) {
    CaptureDrain(state, 8, 4);
}
BENCHMARK(BM_RenderFillStereo16);
BENCHMARK(BM_RenderFill8Channels32);
BENCHMARK(BM_CaptureDrainStereo16);
BENCHMARK(BM_CaptureDrain8Channels32);

// The conversion loops over one 8-channel period's samples (2048), against memcpy of the
// 8192 ring-side bytes.
constexpr size_t kSamples = 8 * kLatency;

struct ConversionBuffers {
    ConversionBuffers() : client(kSamples * 4), elements(kSamples) {
        std::mt19937 random(0x434F4E56u);
        for (uint8_t& byte : client) {
            byte = static_cast<uint8_t>(random());
        }
        for (int32_t& word : elements) {
            word = static_cast<int32_t>(random());
        }
    }
    std::vector<uint8_t> client;
    std::vector<int32_t> elements;
};

void ToElements(benchmark::State& state, uint32_t bps) {
    ConversionBuffers buffers;
    for (auto _ : state) {
        WdmClientToElements(buffers.client.data(), buffers.elements.data(), kSamples, bps);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSamples * 4);
}

void ToClient(benchmark::State& state, uint32_t bps) {
    ConversionBuffers buffers;
    for (auto _ : state) {
        WdmElementsToClient(buffers.elements.data(), buffers.client.data(), kSamples, bps);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSamples * 4);
}

void BM_Convert16ToElements(benchmark::State& state) {
    ToElements(state, 2);
}
void BM_Convert24ToElements(benchmark::State& state) {
    ToElements(state, 3);
}
void BM_ConvertElementsTo16(benchmark::State& state) {
    ToClient(state, 2);
}
void BM_ConvertElementsTo24(benchmark::State& state) {
    ToClient(state, 3);
}
void BM_MemcpyElementBytes(benchmark::State& state) {
    ConversionBuffers buffers;
    std::vector<int32_t> target(kSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffers.elements.data());
        kalix::bench::BaselineMemcpy(target.data(), buffers.elements.data(), kSamples * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSamples * 4);
}
BENCHMARK(BM_Convert16ToElements);
BENCHMARK(BM_Convert24ToElements);
BENCHMARK(BM_ConvertElementsTo16);
BENCHMARK(BM_ConvertElementsTo24);
BENCHMARK(BM_MemcpyElementBytes);

} // namespace
