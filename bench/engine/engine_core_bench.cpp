// Cost of the engine's periods against their real-time duration, and of the ring against
// a plain copy of the same bytes. Each benchmark reports "period_us" where it has one
// (the audio time one iteration stands for), so the share of a core is time / period.
//
// BM_MixerOutputPeriod: one output period of F = 100 frames (transfer depth 5) with MME,
// DOLBY and ASIO all playing 8 channels and 8 LinkWEAVE sends, staging included.
// BM_MixerInputPeriod: one input period of 1024 frames to 16 ASIO and 16 MME channels.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <unistd.h>
#include <vector>

#include "bench/memcpy_baseline.h"
#include "engine/core/engine_context.h"
#include "engine/core/engine_periods.h"
#include "engine/core/mix_kernels.h"
#include "engine/core/settings_application.h"
#include "host/machine.h"

namespace {

using kalix::SettingsRecord;

NTSTATUS Succeed(ENGINE_CONTEXT*) {
    return STATUS_SUCCESS;
}
NTSTATUS SucceedWith(ENGINE_CONTEXT*, ULONG) {
    return STATUS_SUCCESS;
}
void Nothing(ENGINE_CONTEXT*) {}

const ENGINE_STREAM_OPS kNoStreaming = {Succeed,     Succeed,     Succeed, Nothing, SucceedWith,
                                        SucceedWith, SucceedWith, Succeed, Succeed};

// A booted machine and an engine over bench-owned banks, torn down at the end.
class BenchEngine {
public:
    explicit BenchEngine(const MIX_KERNELS* kernels) {
        folder_ = (std::filesystem::temp_directory_path() / ("kx-engine-bench-" + std::to_string(::getpid())))
                      .string();
        kalix::host::MachineConfig config;
        config.stateFolder = folder_;
        config.clock = KxClockKind::Virtual;
        std::string error;
        machine_ = kalix::host::Machine::Boot(config, error);
        banks_[0].assign(OUTPUT_BANK_BYTES / sizeof(SampleWord), 0);
        banks_[1].assign(OUTPUT_BANK_BYTES / sizeof(SampleWord), 0);
        ENGINE_CORE_SETUP setup{};
        setup.poolType = NonPagedPoolNx;
        setup.streamOps = &kNoStreaming;
        setup.statusBlock = &status_;
        setup.outputBanks[0] = banks_[0].data();
        setup.outputBanks[1] = banks_[1].data();
        setup.kernels = kernels;
        if (machine_ == nullptr || EngineCoreCreate(&setup, &engine) != STATUS_SUCCESS) {
            engine = nullptr;
            return;
        }
        static int stream;
        engine->outStream = reinterpret_cast<ENGINE_STREAM*>(&stream);
        engine->inStream = reinterpret_cast<ENGINE_STREAM*>(&stream);
    }
    ~BenchEngine() {
        EngineCoreDestroy(engine);
        if (machine_ != nullptr) {
            machine_->Shutdown();
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    ENGINE_CONTEXT* engine = nullptr;

private:
    std::string folder_;
    std::unique_ptr<kalix::host::Machine> machine_;
    std::vector<SampleWord> banks_[2];
    kalix::StatusBlock status_{};
};

const MIX_KERNELS* Kernels(const benchmark::State& state) {
    return state.range(0) == 0 ? &MixKernelsPortable : &MixKernelsSse2;
}

void Randomize(std::vector<SampleWord>& samples, uint32_t seed) {
    std::mt19937 random(seed);
    for (auto& s : samples) {
        s = static_cast<SampleWord>(random());
    }
}

// In place of the OUT transfer: the packer's share only moves the ring's indices.
void TakeStagedSlots(ENGINE_CONTEXT* engine, PVOID) {
    RingBuffer* out = &engine->m_OutAudioRingBuffer;
    kalix::RingAdvanceRead(out, kalix::RingReadAvailable(out));
}

void BM_MixerOutputPeriod(benchmark::State& state) {
    BenchEngine bench(Kernels(state));
    ENGINE_CONTEXT* engine = bench.engine;
    if (engine == nullptr) {
        state.SkipWithError("engine start failed");
        return;
    }
    constexpr LONG kFrames = 100;
    SettingsRecord record = engine->settings;
    record.irpBuffers = 5;
    for (ULONG c = 0; c < 8; ++c) { // 8 sends: MME channels to ASIO ports, ASIO channels to MME ports
        kalix::LinkWeaveEntry& entry = record.linkWeave[(c < 4 ? KIND_MME : KIND_ASIO) * 16 + c];
        entry.sendEnable = 1;
        entry.targetKind = static_cast<int32_t>(c < 4 ? KIND_ASIO : KIND_MME);
        entry.targetPort = static_cast<int32_t>(c);
    }
    ApplySettingsRecord(engine, &record);

    std::vector<SampleWord> storage[2];
    RingBuffer rings[2];
    for (int k = 0; k < 2; ++k) { // MME and DOLBY: one 8-channel stream each
        storage[k].resize(8192);
        kalix::RingInit(&rings[k], sizeof(SampleWord), 8192, storage[k].data(), 8, sizeof(SampleWord));
        Randomize(storage[k], 7 + k);
        for (ULONG c = 0; c < 8; ++c) {
            engine->streamRings[k][DIRECTION_PLAYBACK][c] = &rings[k];
        }
    }
    for (ULONG kind : {KIND_MME, KIND_DOLBY, KIND_ASIO}) {
        engine->activeMasks[kind][DIRECTION_PLAYBACK] = 0xFF;
    }
    engine->preRollCounter = 5;
    RingBuffer* asio = &engine->m_AsioRingBuffer;
    engine->bankConsumed = 1;

    for (auto _ : state) {
        // The producers' share (WDM driver, ASIO submissions) and the consumers' (packer,
        // input distributor) only move indices here: their copies are not the mixer's cost.
        kalix::RingAdvanceWrite(&rings[0], 8 * kFrames);
        kalix::RingAdvanceWrite(&rings[1], 8 * kFrames);
        kalix::RingAdvanceWrite(asio, 8 * kFrames);
        KIRQL passive;
        KeRaiseIrql(DISPATCH_LEVEL, &passive);
        RunOutputCompletion(engine, TakeStagedSlots, nullptr);
        KeLowerIrql(passive);
        for (ULONG c = 0; c < 8; ++c) {
            RingBuffer* port = engine->linkPortRings[c < 4 ? KIND_ASIO : KIND_MME][c];
            kalix::RingAdvanceRead(port, kFrames);
        }
    }
    state.counters["period_us"] = 1e6 * kFrames / 96000.0;
}
BENCHMARK(BM_MixerOutputPeriod)->Arg(0)->Arg(1)->ArgName("sse2");

void BM_MixerInputPeriod(benchmark::State& state) {
    BenchEngine bench(Kernels(state));
    ENGINE_CONTEXT* engine = bench.engine;
    if (engine == nullptr) {
        state.SkipWithError("engine start failed");
        return;
    }
    constexpr ULONG kLatency = 1024;
    SettingsRecord record = engine->settings;
    record.latency = kLatency;
    ApplySettingsRecord(engine, &record);
    std::vector<SampleWord> buffers(2 * 16 * 2 * kLatency);
    for (ULONG p = 0; p < 16; ++p) {
        for (ULONG half = 0; half < 2; ++half) {
            engine->channelBuffers[KIND_ASIO][DIRECTION_CAPTURE][p][half] = {
                buffers.data() + ((p * 2 + half) * kLatency), 1};
        }
        engine->channelBuffers[KIND_MME][DIRECTION_CAPTURE][p][0] = {
            buffers.data() + ((32 + p * 2) * kLatency), 1};
    }
    engine->activeMasks[KIND_ASIO][DIRECTION_CAPTURE] = 0xFFFF;
    engine->activeMasks[KIND_MME][DIRECTION_CAPTURE] = 0xFFFF;
    RingBuffer* in = &engine->m_InAudioRingBuffer;
    std::vector<SampleWord> noise(in->size / sizeof(SampleWord));
    Randomize(noise, 3);
    std::memcpy(in->storage, noise.data(), static_cast<size_t>(in->size));

    for (auto _ : state) {
        kalix::RingAdvanceWrite(in,
                                static_cast<int32_t>(kLatency * INPUT_FRAME_BYTES)); // the unpacker's share
        KIRQL oldIrql;
        KeAcquireSpinLock(&engine->inputLock, &oldIrql);
        RunInputPeriods(engine);
        KeReleaseSpinLock(&engine->inputLock, oldIrql);
    }
    state.counters["period_us"] = 1e6 * kLatency / 96000.0;
}
BENCHMARK(BM_MixerInputPeriod)->Arg(0)->Arg(1)->ArgName("sse2");

// 1 KiB through a byte ring with RingWrite and RingRead, wrapping every few rounds,
// against memcpy of the same bytes in and out.
constexpr int32_t kRingBytes = 4096;
constexpr int32_t kChunkBytes = 1024;

void BM_RingWriteRead1K(benchmark::State& state) {
    std::vector<uint8_t> storage(kRingBytes), in(kChunkBytes, 0x5A), out(kChunkBytes);
    RingBuffer ring{};
    kalix::RingInit(&ring, 1, kRingBytes, storage.data(), 1, 1);
    kalix::RingAdvanceWrite(&ring, 100); // misalign so that some rounds wrap
    kalix::RingAdvanceRead(&ring, 100);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kalix::RingWrite(&ring, in.data(), kChunkBytes));
        benchmark::DoNotOptimize(kalix::RingRead(&ring, out.data(), kChunkBytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChunkBytes);
}
BENCHMARK(BM_RingWriteRead1K);

// The library's memcpy (bench/memcpy_baseline.h) at the ring's offsets, which stay 100
// bytes past a 16-byte boundary as RingWriteRead1K's do.
void BM_Memcpy1K(benchmark::State& state) {
    std::vector<uint8_t> storage(kRingBytes), in(kChunkBytes, 0x5A), out(kChunkBytes);
    size_t offset = 100;
    for (auto _ : state) {
        kalix::bench::BaselineMemcpy(storage.data() + offset, in.data(), kChunkBytes);
        kalix::bench::BaselineMemcpy(out.data(), storage.data() + offset, kChunkBytes);
        offset = (offset + kChunkBytes) % (kRingBytes - kChunkBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChunkBytes);
}
BENCHMARK(BM_Memcpy1K);

} // namespace
