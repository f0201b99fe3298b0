// Cost of one streaming transfer as the engine handles it: the device completes the next
// transfer of an endpoint (stepped pacing) and the completion routine runs the period,
// packs or unpacks the packets and resubmits. The time includes the bus's hand-over to
// its worker thread, so it is an upper bound of the completion routine's own cost.
// "period_us" is the audio time one transfer stands for at 96 kHz with depth 4.
//
// BM_StreamOutTransfer: OUT completion (output period, packing, control bytes).
// BM_StreamInTransfer: IN completion (unpacking, input periods).
#include <benchmark/benchmark.h>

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
        config.clock = KxClockKind::Virtual;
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

void BM_StreamOutTransfer(benchmark::State& state) {
    BenchStreaming streaming;
    std::string error;
    if (!streaming.Start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (streaming.Device().StepOut() != STATUS_SUCCESS) {
            state.SkipWithError("OUT step failed");
            break;
        }
    }
    state.counters["period_us"] = 4 * 20 * 1e6 / 96000.0;
}
BENCHMARK(BM_StreamOutTransfer);

void BM_StreamInTransfer(benchmark::State& state) {
    BenchStreaming streaming;
    std::string error;
    if (!streaming.Start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (streaming.Device().StepIn() != STATUS_SUCCESS) {
            state.SkipWithError("IN step failed");
            break;
        }
    }
    state.counters["period_us"] = 4 * 16 * 1e6 / 96000.0;
}
BENCHMARK(BM_StreamInTransfer);

} // namespace
