// Ring throughput against a plain copy of the same bytes, and the cost of the region
// queries and advances the engine's mixers use to work in place. One thread plays both
// sides, so the figures are the operations' own cost without cross-processor traffic.
#include "shared/ring_buffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/memcpy_baseline.h"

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

// The same bytes moved in and out with the library's memcpy (bench/memcpy_baseline.h) at
// the ring's own positions, split at the wrap as the ring splits them, and no ring logic.
void CopyAt(uint8_t* storage, size_t capacity, size_t offset, uint8_t* outside, size_t bytes, bool in) {
    const size_t first = std::min(bytes, capacity - offset);
    if (in) {
        kalix::bench::BaselineMemcpy(storage + offset, outside, first);
        if (first < bytes) {
            kalix::bench::BaselineMemcpy(storage, outside + first, bytes - first);
        }
    } else {
        kalix::bench::BaselineMemcpy(outside, storage + offset, first);
        if (first < bytes) {
            kalix::bench::BaselineMemcpy(outside + first, storage, bytes - first);
        }
    }
}

void BM_RingMemcpyBaseline(benchmark::State& state) {
    const auto elementSize = static_cast<int32_t>(state.range(0));
    RingFixture f(elementSize);
    const size_t bytes = static_cast<size_t>(kChunk) * elementSize;
    const size_t capacity = f.storage.size();
    size_t offset = 0;
    for (auto _ : state) {
        CopyAt(f.storage.data(), capacity, offset, f.in.data(), bytes, true);
        CopyAt(f.storage.data(), capacity, offset, f.out.data(), bytes, false);
        offset = (offset + bytes) % capacity;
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
