// Cost of one streaming transfer as the engine handles it: the device completes the next
// transfer of an endpoint (stepped pacing) on the bus's worker thread and the completion
// routine runs the period, packs or unpacks the packets and resubmits. The calling
// thread only asks for the step and waits, so the figures say where the time goes:
// - Time: wall time per transfer, the hand-over to the worker and back included;
// - CPU: CPU time of the calling thread per transfer (asking and waiting only);
// - "completion_us": the completion routine's own cost, from its entry to its
//   resubmission, as the engine measures it (the figure kalix16-machine reports);
// - "worker_cpu_us": CPU time per transfer of every thread but the calling one;
// - "period_us": the audio time one transfer stands for at 96 kHz with depth 4.
//
// BM_StreamOutTransfer: OUT completion (output period, packing, control bytes).
// BM_StreamInTransfer: IN completion (unpacking, input periods).
#include <benchmark/benchmark.h>

#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/stream/stream_engine.h"
#include "host/machine.h"
#include "platform/nt/driver_module.h"
#include "sim/kalix16_descriptors.h"

namespace {

NTSTATUS BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}
const KxDriverModule kBenchDriver{"StreamBenchDrv", "STREAMBENCH", BenchDriverEntry};

class BenchStreaming {
public:
    bool Start(std::string& error) {
        char pattern[] = "/tmp/kalix16-stream-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary folder";
            return false;
        }
        folder_ = pattern;
        kalix::host::MachineConfig config;
        config.stateFolder = folder_;
        config.pacing = kalix::host::Pacing::Stepped;
        // The engine times its completion routines with the performance counter, which a
        // virtual clock would hold still.
        config.clock = KxClockKind::Monotonic;
        machine_ = kalix::host::Machine::Boot(config, error);
        if (machine_ == nullptr || KxLoadDriver(&kBenchDriver, &driver_) != STATUS_SUCCESS ||
            IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_) != STATUS_SUCCESS) {
            error += " machine or driver";
            return false;
        }
        lower_ = IoAttachDeviceToDeviceStack(fdo_, machine_->Device(0).Pdo());
        STREAM_ENGINE_SETUP setup{};
        setup.deviceObject = fdo_;
        setup.lowerDevice = lower_;
        setup.poolType = NonPagedPoolNx;
        setup.statusBlock = &status_;
        for (int b = 0; b < 2; ++b) {
            banks_[b].assign(OUTPUT_BANK_BYTES / sizeof(SampleWord), 0);
            setup.outputBanks[b] = banks_[b].data();
        }
        for (ULONG i = 0; i < STREAM_MAX_REQUESTS; ++i) {
            out_[i].assign(STREAM_OUT_BUFFER_BYTES, 0);
            in_[i].assign(STREAM_IN_BUFFER_BYTES, 0);
            setup.outBuffers[i] = out_[i].data();
            setup.inBuffers[i] = in_[i].data();
        }
        if (EngineStart(&setup, &se_) != STATUS_SUCCESS ||
            EngineSetSampleRate(se_, 96000) != STATUS_SUCCESS) {
            error = "engine start";
            return false;
        }
        return true;
    }

    ~BenchStreaming() {
        EngineTeardown(se_);
        if (lower_ != nullptr) {
            IoDetachDevice(lower_);
        }
        if (fdo_ != nullptr) {
            IoDeleteDevice(fdo_);
        }
        if (driver_ != nullptr) {
            KxUnloadDriver(driver_, nullptr);
        }
        if (machine_ != nullptr) {
            machine_->Shutdown();
        }
        std::filesystem::remove_all(folder_);
    }

    kalix::sim::Kalix16OnBus& Device() { return machine_->Device(0); }
    STREAM_ENGINE* Engine() { return se_; }

private:
    std::string folder_;
    std::unique_ptr<kalix::host::Machine> machine_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    STREAM_ENGINE* se_ = nullptr;
    kalix::StatusBlock status_{};
    std::vector<SampleWord> banks_[2];
    std::vector<UCHAR> out_[STREAM_MAX_REQUESTS];
    std::vector<UCHAR> in_[STREAM_MAX_REQUESTS];
};

double CpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Steps one direction and reports the counters above. `out`: the OUT endpoint, else IN.
void StepTransfers(benchmark::State& state, bool out) {
    BenchStreaming streaming;
    std::string error;
    if (!streaming.Start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    STREAM_COMPLETION_STATISTICS before{};
    StreamCompletionStatistics(streaming.Engine(), &before);
    const double processBefore = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double threadBefore = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        if ((out ? streaming.Device().StepOut() : streaming.Device().StepIn()) != STATUS_SUCCESS) {
            state.SkipWithError(out ? "OUT step failed" : "IN step failed");
            break;
        }
    }
    const double others = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) -
                          (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore);
    STREAM_COMPLETION_STATISTICS after{};
    StreamCompletionStatistics(streaming.Engine(), &after);
    const double seconds = out ? after.outSeconds - before.outSeconds : after.inSeconds - before.inSeconds;
    const auto completions = static_cast<double>(out ? after.outCompletions - before.outCompletions
                                                     : after.inCompletions - before.inCompletions);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["completion_us"] = completions > 0 ? seconds * 1e6 / completions : 0.0;
    state.counters["worker_cpu_us"] = iterations > 0 ? others * 1e6 / iterations : 0.0;
    state.counters["period_us"] = 4 * (out ? 20 : 16) * 1e6 / 96000.0;
}

void BM_StreamOutTransfer(benchmark::State& state) {
    StepTransfers(state, true);
}
BENCHMARK(BM_StreamOutTransfer);

void BM_StreamInTransfer(benchmark::State& state) {
    StepTransfers(state, false);
}
BENCHMARK(BM_StreamInTransfer);

} // namespace
