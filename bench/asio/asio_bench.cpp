// One period's work of Kalix16Asio's worker as a share of the period, in both worlds:
// the embedded machine (first argument 0) and kalix16d's server on the machine in this
// process with the daemon transport (1), whose requests travel the daemon's socket.
//
// BM_AsioPeriodWork/WORLD/LATENCY/RATE: the driver loaded through COM, initialised,
// streaming (its worker waits; the device is stepped and never wakes it); each
// iteration does what the worker and the host's outputReady do every period: outputReady
// (SubmitOutputHalf of a half with two enabled outputs), the time stamp, the liveness
// word, the rate check, GetLatency and one 1884-byte GetSettings. period_pct is the
// iteration's wall time as a percentage of the period (LATENCY frames at RATE Hz).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "devctl/controller_model.h"
#include "devctl/device_link.h"
#include "host/daemon/daemon_server.h"
#include "host/embedded_transport.h"
#include "host/machine.h"
#include "host/standard_drivers.h"
#include "platform/asio/asio.h"
#include "platform/win32/com_activation.h"
#include "platform/win32/daemon_transport.h"
#include "platform/win32/win_time.h"
#include "platform/wire/state_folder.h"
#include "shared/shared_access.h"
#include "shared/status_block.h"

namespace {

// The driver's class id, also passed as the interface id when the driver is created.
constexpr CLSID kDriverClsid = {0xD6A21E30, 0xB70F, 0x4629, {0x88, 0x91, 0xFE, 0xF2, 0x64, 0x66, 0xB8, 0x0D}};

// The host callbacks do nothing: the device is stepped, so the worker is never woken to call them.
void NoSwitch(int32_t, ASIOBool) {}
int32_t NoMessage(int32_t, int32_t, void*, double*) {
    return 0;
}

// Boots a machine, opens the driver over one of the two transports and starts it streaming; the
// destructor undoes this in reverse.
class AsioWorld {
public:
    // Teardown order: the driver is stopped and released before the link closes and COM is
    // uninitialised, the transport is unset before its client is dropped, the runner thread is
    // joined before the server stops, and the state folder is unset before the folder is removed.
    ~AsioWorld() {
        if (asio_ != nullptr) {
            asio_->stop();
            asio_->disposeBuffers();
            asio_->Release();
        }
        link_.CloseAll();
        CoFreeUnusedLibraries();
        CoUninitialize();
        embedded_.reset();
        if (server_ != nullptr) {
            KxSetKernelTransport(nullptr);
            client_.reset();
            server_->RequestStop();
            if (runner_.joinable()) {
                runner_.join();
            }
            server_->Stop();
            server_.reset();
        }
        if (machine_) {
            machine_->Shutdown();
        }
        KxSetStateFolder("");
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    bool Start(bool daemon, uint32_t latency, uint32_t rate, std::string& error) {
        // mkdtemp replaces the six X's in place, so pattern then holds the created folder's path.
        char pattern[] = "/tmp/kalix16-asio-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary folder";
            return false;
        }
        folder_ = pattern;
        kalix::host::MachineConfig config;
        config.stateFolder = folder_;
        config.pacing = kalix::host::Pacing::Stepped;
        config.clock = KxClockKind::Virtual;
        config.drivers = kalix::host::StandardDrivers();
        config.asioModulePath = KX_ASIO_MODULE;
        machine_ = kalix::host::Machine::Boot(config, error);
        if (machine_ == nullptr) {
            return false;
        }
        KxSetStateFolder(folder_);
        // World 0 serves requests through an in-process transport; world 1 routes them through a
        // daemon server listening on a socket in the temporary folder.
        if (!daemon) {
            embedded_ = std::make_unique<kalix::host::EmbeddedTransportScope>(nullptr, "asio bench");
        } else {
            server_ = std::make_unique<kalix::host::daemon::DaemonServer>(*machine_);
            const std::string socket = folder_ + "/kalix16d.sock";
            if (!server_->Listen(socket, &error)) {
                return false;
            }
            // The server runs on its own thread, handed the stop_ descriptor; the client connects
            // only after Listen succeeded.
            runner_ = std::thread([this] { server_->Run(stop_.Get()); });
            client_ = kalix::win32::DaemonTransport::Connect(socket);
            if (client_ == nullptr) {
                error = "no daemon connection";
                return false;
            }
            // Set before the link opens, so every later device request, the benchmark's included,
            // travels the socket.
            KxSetKernelTransport(client_);
        }
        if (!link_.EnsureOpen()) {
            error = "no device";
            return false;
        }
        link_.Select(0);
        link_.SetLatency(latency, 1);
        link_.SetStreamSampleRate(rate);
        CoInitialize(nullptr);
        // Opening through COM makes the library's class factory create the driver; the driver must
        // also pass init before buffers are made.
        if (CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid,
                             reinterpret_cast<void**>(&asio_)) != S_OK ||
            asio_->init(nullptr) != ASIOTrue) {
            error = "the driver did not open";
            return false;
        }
        callbacks_.bufferSwitch = &NoSwitch;
        callbacks_.asioMessage = &NoMessage;
        // Two output channels (isInput false), numbers 0 and 1; createBuffers fills in their two
        // buffer pointers.
        infos_[0] = {ASIOFalse, 0, {nullptr, nullptr}};
        infos_[1] = {ASIOFalse, 1, {nullptr, nullptr}};
        // The buffer size asked for is the latency in frames; a latency the driver does not accept
        // skips the run.
        if (asio_->createBuffers(infos_, 2, static_cast<int32_t>(latency), &callbacks_) != ASE_OK ||
            asio_->start() != ASE_OK) {
            error = "no streaming at this latency";
            return false;
        }
        uint64_t address = 0;
        uint64_t mapping = 0;
        // The status block mapped into this process gives the liveness word and sample rate that
        // PeriodWork touches directly.
        if (!link_.MapStatusBlockB(1, address, mapping) || address == 0) {
            error = "no status block";
            return false;
        }
        status_ = reinterpret_cast<kalix::StatusBlock*>(static_cast<uintptr_t>(address));
        return true;
    }

    // What one period costs the driver.
    bool PeriodWork(double believedRate) {
        const ASIOError submitted = asio_->outputReady();
        benchmark::DoNotOptimize(timeGetTime());
        kalix::StoreShared(status_->asioLiveness, 0u);
        // Compares the block's current rate with the rate the run was started at.
        const bool rateChanged = static_cast<double>(kalix::LoadShared(status_->sampleRate)) != believedRate;
        benchmark::DoNotOptimize(rateChanged);
        const uint32_t latency = link_.GetLatency();
        const uint32_t count = kalix::GetIrpBuffers(link_);
        // Any failed step stops the benchmark with an error; a zero latency or count counts as a
        // failure.
        return submitted == ASE_OK && latency != 0 && count != 0;
    }

private:
    std::string folder_;
    std::unique_ptr<kalix::host::Machine> machine_;
    std::unique_ptr<kalix::host::EmbeddedTransportScope> embedded_;
    std::unique_ptr<kalix::host::daemon::DaemonServer> server_;
    kalix::wire::UniqueFd stop_{eventfd(0, EFD_CLOEXEC)};
    std::thread runner_;
    std::shared_ptr<kalix::win32::DaemonTransport> client_;
    kalix::DeviceLink link_{};
    IASIO* asio_ = nullptr;
    ASIOCallbacks callbacks_{};
    ASIOBufferInfo infos_[2]{};
    kalix::StatusBlock* status_ = nullptr;
};

void BM_AsioPeriodWork(benchmark::State& state) {
    const bool daemon = state.range(0) != 0;
    const auto latency = static_cast<uint32_t>(state.range(1));
    const auto rate = static_cast<uint32_t>(state.range(2));
    AsioWorld world;
    std::string error;
    if (!world.Start(daemon, latency, rate, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Timed apart from the framework so the share of the period comes from total wall time.
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!world.PeriodWork(static_cast<double>(rate))) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    // Example: 64 frames at 48000 Hz is a period of 1.333 ms; 30,000 iterations in 1.2 s average
    // 40 µs each, so period_pct is 100 × 1.2 / (30,000 × 0.001333) ≈ 3.0.
    const double periodSeconds = static_cast<double>(latency) / static_cast<double>(rate);
    // A skipped run with no iterations would divide by zero.
    if (state.iterations() > 0) {
        state.counters["period_pct"] =
            100.0 * elapsed.count() / (static_cast<double>(state.iterations()) * periodSeconds);
    }
}
// Every combination of world, latency and rate, 2 × 3 × 2 = 12 runs, each measured in wall time.
BENCHMARK(BM_AsioPeriodWork)
    ->ArgNames({"daemon", "latency", "rate"})
    ->ArgsProduct({{0, 1}, {32, 64, 256}, {48000, 96000}})
    ->UseRealTime();

} // namespace
