// Ring throughput against a plain copy of the same bytes, and the cost of the region
// queries and advances the engine's mixers use to work in place. One thread plays both
// sides, so the figures are the operations' own cost without cross-processor traffic.
#include "shared/ring_buffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using kalix::RingBuffer;

constexpr int32_t kRingElements = 4096;
// 1000 elements per round: does not divide the capacity, so the rounds hit the wrap.
constexpr int32_t kChunk = 1000;

struct RingFixture {
    explicit RingFixture(int32_t elementSize)
        : storage(static_cast<size_t>(kRingElements) * elementSize),
          in(static_cast<size_t>(kChunk) * elementSize, 0x5A),
          out(static_cast<size_t>(kChunk) * elementSize) {
        kalix::RingInit(&ring, elementSize, kRingElements, storage.data(), 1, elementSize);
    }
    RingBuffer ring{};
    std::vector<uint8_t> storage;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
};

// Arg: element size in bytes. Items are elements written and read back.
void BM_RingWriteRead(benchmark::State& state) {
    const auto elementSize = static_cast<int32_t>(state.range(0));
    RingFixture f(elementSize);
    for (auto _ : state) {
        int32_t written = kalix::RingWrite(&f.ring, f.in.data(), kChunk);
        int32_t read = kalix::RingRead(&f.ring, f.out.data(), kChunk);
        benchmark::DoNotOptimize(written + read);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kChunk);
    state.SetBytesProcessed(state.iterations() * kChunk * elementSize);
}
BENCHMARK(BM_RingWriteRead)->Arg(1)->Arg(4);

// The same bytes moved in and out with two memcpy calls and no ring.
void BM_RingMemcpyBaseline(benchmark::State& state) {
    const auto elementSize = static_cast<int32_t>(state.range(0));
    RingFixture f(elementSize);
    const size_t bytes = static_cast<size_t>(kChunk) * elementSize;
    size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(f.storage.data() + offset, f.in.data(), bytes);
        std::memcpy(f.out.data(), f.storage.data() + offset, bytes);
        offset = (offset + bytes) % (f.storage.size() - bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kChunk);
    state.SetBytesProcessed(state.iterations() * kChunk * elementSize);
}
BENCHMARK(BM_RingMemcpyBaseline)->Arg(1)->Arg(4);

// One output period's bookkeeping for a sample ring: write regions, advance, read
// regions, advance, with no data touched. Arg: elements per period. Items are periods.
void BM_RingRegions(benchmark::State& state) {
    const auto period = static_cast<int32_t>(state.range(0));
    RingFixture f(4);
    kalix::RingRegions regions;
    for (auto _ : state) {
        int32_t granted = kalix::RingGetWriteRegions(&f.ring, period, &regions);
        benchmark::DoNotOptimize(regions);
        kalix::RingAdvanceWrite(&f.ring, granted);
        granted = kalix::RingGetReadRegionsAt(&f.ring, period, 4, &regions);
        benchmark::DoNotOptimize(regions);
        kalix::RingAdvanceRead(&f.ring, granted);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingRegions)->Arg(320)->Arg(800);

} // namespace
