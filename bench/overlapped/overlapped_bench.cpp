// Overlapped device control as a program makes it, against the pending-request test
// driver (tests/support/pending_io_driver.h), in both worlds: the embedded machine
// (argument 0) and kalix16d's server on the machine in this process with the daemon
// transport (argument 1), whose buffers bounce through the daemon.
//
// BM_OverlappedSubmitToCompletion: one buffered request from DeviceIoControl (it stays
// pending) through the driver's completion at DISPATCH_LEVEL to GetOverlappedResult
// returning its bytes: the submit-to-completion time.
// BM_OverlappedLockedStream4KiB: a stream of METHOD_OUT_DIRECT requests with locked 4 KiB
// buffers, 8 kept pending: each step completes the oldest (the driver fills its 4 KiB
// through the MDL), waits for its result and submits it again; bytes/s is the stream's
// throughput.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/daemon/daemon_server.h"
#include "host/embedded_transport.h"
#include "host/machine.h"
#include "platform/win32/daemon_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_events.h"
#include "tests/support/pending_io_driver.h"

namespace {

// Owns one booted machine with the pending-request test driver and an open handle to its device,
// reached either through an embedded transport scope or through a daemon server on a Unix socket
// in a temporary folder, plus the event of each OVERLAPPED it hands out. Start must succeed before
// File or NewOverlapped are used; the destructor undoes whatever Start got through, so a
// half-started world is still torn down.
class OverlappedWorld {
public:
    // Handles go first while the transport can still close them; then the transport, the machine
    // and the folder, each only if Start got that far.
    ~OverlappedWorld() {
        for (HANDLE event : events_) {
            CloseHandle(event);
        }
        if (file_ != nullptr) {
            CloseHandle(file_);
        }
        embedded_.reset();
        if (server_ != nullptr) {
            // The daemon client stops being the kernel transport before the server is stopped, so
            // no later call goes to a server that is gone.
            KxSetKernelTransport(nullptr);
            client_.reset();
            server_->RequestStop();
            // The runner is joined after RequestStop and before Stop, so Stop and the reset never
            // overlap the thread still inside Run.
            if (runner_.joinable()) {
                runner_.join();
            }
            server_->Stop();
            server_.reset();
        }
        if (machine_) {
            machine_->Shutdown();
        }
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    // Returns false with error set on any failure, leaving whatever parts were built for the
    // destructor. Each call makes a new temporary folder.
    bool Start(bool daemon, std::string& error) {
        char pattern[] = "/tmp/kalix16-overlapped-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary folder";
            return false;
        }
        folder_ = pattern;
        // Each benchmark builds a fresh world, so the driver's pending-request state is reset
        // before boot.
        kalix::test::ResetPendingIo();
        kalix::host::MachineConfig config;
        config.stateFolder = folder_;
        config.pacing = kalix::host::Pacing::Stepped;
        config.clock = KxClockKind::Virtual;
        config.drivers.push_back(kalix::host::MachineDriver{
            &kalix::test::kPendingIoModule, {"USB\\VID_4B58&PID_0016"}, kalix::test::kPendingIoClass});
        machine_ = kalix::host::Machine::Boot(config, error);
        if (machine_ == nullptr) {
            return false;
        }
        // Argument 0 makes the embedded scope the kernel transport for the world's lifetime;
        // argument 1 goes through the daemon.
        if (!daemon) {
            embedded_ = std::make_unique<kalix::host::EmbeddedTransportScope>(nullptr, "overlapped bench");
        } else {
            server_ = std::make_unique<kalix::host::daemon::DaemonServer>(*machine_);
            const std::string socket = folder_ + "/kalix16d.sock";
            if (!server_->Listen(socket, &error)) {
                return false;
            }
            // The server thread runs until stop_ signals it; the client connects only after Listen
            // succeeded, so the socket exists.
            runner_ = std::thread([this] { server_->Run(stop_.Get()); });
            client_ = kalix::win32::DaemonTransport::Connect(socket);
            if (client_ == nullptr) {
                error = "no daemon connection";
                return false;
            }
            // From here KxCurrentKernelTransport returns the daemon client, so the enumeration and
            // open below go through the socket.
            KxSetKernelTransport(client_);
        }
        std::vector<std::u16string> links;
        std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
        // Opens the first interface link the driver registered; no link at all counts as failure.
        if (!NT_SUCCESS(transport->EnumerateInterfaces(kalix::test::kPendingIoInterface, &links)) ||
            links.empty() ||
            !NT_SUCCESS(transport->OpenDevice(links.front(), GENERIC_READ | GENERIC_WRITE, 0, &file_))) {
            error = "no device of the test driver";
            return false;
        }
        return true;
    }

    HANDLE File() const { return file_; }

    // Manual-reset, initially unsignalled event; the world closes it, so a returned OVERLAPPED
    // must not be used after the world is gone.
    OVERLAPPED NewOverlapped() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        events_.push_back(overlapped.hEvent);
        return overlapped;
    }

private:
    std::string folder_;
    std::unique_ptr<kalix::host::Machine> machine_;
    std::unique_ptr<kalix::host::EmbeddedTransportScope> embedded_;
    std::unique_ptr<kalix::host::daemon::DaemonServer> server_;
    kalix::wire::UniqueFd stop_{eventfd(0, EFD_CLOEXEC)};
    std::thread runner_;
    std::shared_ptr<kalix::win32::DaemonTransport> client_;
    HANDLE file_ = nullptr;
    std::vector<HANDLE> events_;
};

// True only when the request is left pending (FALSE with ERROR_IO_PENDING); an immediate
// completion counts as failure here.
bool Submit(HANDLE file, ULONG code, void* output, DWORD bytes, OVERLAPPED* overlapped) {
    UCHAR input[4] = {1, 2, 3, 4};
    return !DeviceIoControl(file, code, input, sizeof input, output, bytes, nullptr, overlapped) &&
           GetLastError() == ERROR_IO_PENDING;
}

void BM_OverlappedSubmitToCompletion(benchmark::State& state) {
    OverlappedWorld world;
    std::string error;
    if (!world.Start(state.range(0) != 0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    OVERLAPPED overlapped = world.NewOverlapped();
    UCHAR output[64];
    for (auto _ : state) {
        DWORD bytes = 0;
        // Each step submits, has the driver complete the pending request, then blocks for its
        // result; a byte count other than the 64-byte buffer ends the run.
        if (!Submit(world.File(), kalix::test::kPendingBuffered, output, sizeof output, &overlapped) ||
            !kalix::test::CompletePendingIo(0, STATUS_SUCCESS, 1) ||
            !GetOverlappedResult(world.File(), &overlapped, &bytes, TRUE) || bytes != sizeof output) {
            state.SkipWithError("the request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time, since the completion runs beyond the calling thread and its CPU time alone would miss
// it.
BENCHMARK(BM_OverlappedSubmitToCompletion)->Arg(0)->Arg(1)->UseRealTime();

void BM_OverlappedLockedStream4KiB(benchmark::State& state) {
    constexpr int kInFlight = 8;
    constexpr DWORD kBytes = 4096;
    OverlappedWorld world;
    std::string error;
    if (!world.Start(state.range(0) != 0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::vector<UCHAR>> buffers(kInFlight, std::vector<UCHAR>(kBytes));
    std::vector<OVERLAPPED> overlapped;
    overlapped.reserve(kInFlight); // their addresses name the requests
    // Fills the window before timing, so every timed step finds an oldest request to complete.
    for (int i = 0; i < kInFlight; ++i) {
        overlapped.push_back(world.NewOverlapped());
        Submit(world.File(), kalix::test::kPendingOutDirect, buffers[i].data(), kBytes, &overlapped[i]);
    }
    int oldest = 0;
    for (auto _ : state) {
        DWORD bytes = 0;
        if (!kalix::test::CompletePendingIo(0, STATUS_SUCCESS, 7) ||
            !GetOverlappedResult(world.File(), &overlapped[oldest], &bytes, TRUE) || bytes != kBytes ||
            !Submit(world.File(), kalix::test::kPendingOutDirect, buffers[oldest].data(), kBytes,
                    &overlapped[oldest])) {
            state.SkipWithError("the stream failed");
            break;
        }
        // The driver completes the oldest pending request, so the index walks 0 to 7 and wraps:
        // after overlapped[7] comes overlapped[0].
        oldest = (oldest + 1) % kInFlight;
    }
    // Cancels the 8 requests still pending and waits for each, so none writes a buffer or signals
    // an event after they are freed.
    CancelIo(world.File());
    for (OVERLAPPED& each : overlapped) {
        DWORD bytes = 0;
        GetOverlappedResult(world.File(), &each, &bytes, TRUE);
    }
    state.SetItemsProcessed(state.iterations());
    // 4096 bytes per step: 1000 iterations count as 4,096,000 bytes.
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_OverlappedLockedStream4KiB)->Arg(0)->Arg(1)->UseRealTime();

} // namespace
