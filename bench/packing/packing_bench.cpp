// Packing cost per packet against a plain copy of 1024 bytes, all in one run so the ratios
// hold: pack = one 964-byte OUT packet from 640 source bytes, unpack = one whole 1024-byte
// IN packet (both 512-byte halves). Bytes processed are counted on the packet side.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>

#include "bench/memcpy_baseline.h"
#include "engine/packing/packing_variants.h"

namespace {

struct Buffers {
    Buffers() {
        std::mt19937 random(0x42454E43u);
        for (uint32_t& word : words) {
            word = random();
        }
        for (uint8_t& byte : inPacket) {
            byte = static_cast<uint8_t>(random());
        }
    }
    alignas(64) std::array<uint32_t, OUT_SOURCE_BYTES / 4> words{};
    alignas(64) std::array<uint8_t, OUT_PACKET_BYTES> outPacket{};
    alignas(64) std::array<uint8_t, IN_PACKET_BYTES> inPacket{};
    alignas(64) std::array<uint32_t, 2 * IN_BLOCK_SAMPLE_WORDS> inWords{};
};

void PackPacket(benchmark::State& state, PACKING_ROUTINE pack) {
    Buffers buffers;
    PACKING_PARAMETERS parameters{buffers.words.data(), buffers.outPacket.data(), {}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pack(&parameters));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * OUT_PACKET_BYTES);
}

void UnpackPacket(benchmark::State& state, PACKING_ROUTINE unpack) {
    Buffers buffers;
    PACKING_PARAMETERS first{buffers.inPacket.data(), buffers.inWords.data(), {}};
    PACKING_PARAMETERS second{
        buffers.inPacket.data() + IN_BLOCK_BYTES, buffers.inWords.data() + IN_BLOCK_SAMPLE_WORDS, {}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(unpack(&first));
        benchmark::DoNotOptimize(unpack(&second));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IN_PACKET_BYTES);
}

void BM_PackVector(benchmark::State& state) {
    PackPacket(state, PackOutputPacketVector);
}
void BM_PackScalar(benchmark::State& state) {
    PackPacket(state, PackOutputPacketScalar);
}
void BM_PackReference(benchmark::State& state) {
    PackPacket(state, PackOutputPacketReference);
}
void BM_UnpackVector(benchmark::State& state) {
    UnpackPacket(state, UnpackInputBlockVector);
}
void BM_UnpackScalar(benchmark::State& state) {
    UnpackPacket(state, UnpackInputBlockScalar);
}
void BM_UnpackReference(benchmark::State& state) {
    UnpackPacket(state, UnpackInputBlockReference);
}

// The yardstick: copying one IN packet's bytes with the library's memcpy
// (bench/memcpy_baseline.h), between buffers aligned as the unpacker's are.
void BM_MemcpyPacket(benchmark::State& state) {
    Buffers buffers;
    alignas(64) std::array<uint8_t, IN_PACKET_BYTES> target{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffers.inPacket.data());
        kalix::bench::BaselineMemcpy(target.data(), buffers.inPacket.data(), IN_PACKET_BYTES);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IN_PACKET_BYTES);
}

// The per-transfer cost the vector variant adds in kernel context.
void BM_PackVectorStateSaveRestore(benchmark::State& state) {
    alignas(16) std::array<uint8_t, VECTOR_STATE_AREA_BYTES> area{};
    PACKING_PARAMETERS parameters{area.data(), nullptr, {}};
    for (auto _ : state) {
        SaveVectorStateFxsave(&parameters);
        RestoreVectorStateFxrstor(&parameters);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_PackVector);
BENCHMARK(BM_PackScalar);
BENCHMARK(BM_PackReference);
BENCHMARK(BM_UnpackVector);
BENCHMARK(BM_UnpackScalar);
BENCHMARK(BM_UnpackReference);
BENCHMARK(BM_MemcpyPacket);
BENCHMARK(BM_PackVectorStateSaveRestore);
