// kalix16-machine: boots an embedded machine with the system's drivers installed, shows
// its kernel log as it is written and what each device's engine is doing, and shuts it
// down cleanly on Ctrl-C (or after --seconds), reporting what drivers left behind.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/asio_installation.h"
#include "host/machine.h"
#include "host/standard_drivers.h"
#include "sim/kalix16_descriptors.h"

namespace {

// Set by the signal handler and polled by the main loop every 100 ms, so a Ctrl-C or SIGTERM takes
// effect within about one sleep.
std::atomic<bool> g_stopRequested{false};

void OnSignal(int) {
    g_stopRequested = true;
}

void PrintUsage() {
    std::printf("usage: kalix16-machine [--state DIR] [--devices N] [--windows MAJOR.MINOR.BUILD]\n"
                "                       [--pacing realtime|stepped|fast] [--seconds S] [--report S]\n"
                "                       [--rate HZ] [--irp-buffers N]\n"
                "  --state        state folder (registry.db, kernel.log); default %s\n"
                "  --devices      simulated Kalix16 devices to plug in (0..8, default 1)\n"
                "  --windows      Windows version the kernel reports (default 10.0.19045)\n"
                "  --pacing       how the devices complete transfers (default realtime)\n"
                "  --seconds      run this long, then shut down (default: until Ctrl-C)\n"
                "  --report       print each device's streaming figures every S seconds (default 5)\n"
                "  --rate         switch every engine to this sample rate after start\n"
                "                 (44100, 48000, 88200, 96000)\n"
                "  --irp-buffers  switch every engine to N transfers in flight after start (2..5)\n",
                kalix::host::DefaultStateFolder().c_str());
}

// Leaves `pacing` untouched and returns false for any word other than the three listed.
bool ParsePacing(const std::string& text, kalix::host::Pacing& pacing) {
    if (text == "realtime") {
        pacing = kalix::host::Pacing::RealTime;
    } else if (text == "stepped") {
        pacing = kalix::host::Pacing::Stepped;
    } else if (text == "fast") {
        pacing = kalix::host::Pacing::Fast;
    } else {
        return false;
    }
    return true;
}

// Accepts only a whole decimal number within [low, high]: "3x" fails because end stops at 'x', ""
// fails by the empty check, and an overflowing value saturates to LONG_MAX and fails the range
// test. `value` is written even when the answer is false.
bool ParseCount(const std::string& text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= low && value <= high;
}

// The range check in main already bounds the rate; this keeps it to the four listed rates, so
// 50000 passes the range but fails here.
bool IsRate(long value) {
    return value == 44100 || value == 48000 || value == 88200 || value == 96000;
}

// What a device had done when the run proper began (after a rate or depth switch, whose
// stop and restart are not gaps of the run).
struct DeviceCounters {
    // Completed transfers on the audio OUT endpoint at baseline time.
    ULONGLONG out = 0;
    ULONGLONG in = 0;
    // Gap counts and gap time in 100 ns units, as the bus reports them per endpoint.
    KxUsbEndpointGaps outGaps;
    KxUsbEndpointGaps inGaps;
    // The engine's own completion counts and time spent, used for the per-transfer cost.
    kalix::EngineFigures figures{};
};

// Takes the engine figures from the caller so that the same snapshot is used for both the baseline
// and a report.
DeviceCounters ReadCounters(kalix::sim::Kalix16OnBus& device, const kalix::EngineFigures& figures) {
    DeviceCounters counters;
    counters.out = device.CompletedTransfers(kalix::sim::kAudioOutEndpoint);
    counters.in = device.CompletedTransfers(kalix::sim::kAudioInEndpoint);
    counters.outGaps = KxUsbEndpointGapStatistics(device.Usb(), kalix::sim::kAudioOutEndpoint);
    counters.inGaps = KxUsbEndpointGapStatistics(device.Usb(), kalix::sim::kAudioInEndpoint);
    counters.figures = figures;
    return counters;
}

// Average cost of one completion in microseconds, 0 when none happened: 0.002 s over 4000
// completions gives 0.5 us.
double PerTransferMicroseconds(double seconds, ULONGLONG transfers) {
    return transfers == 0 ? 0.0 : seconds * 1e6 / static_cast<double>(transfers);
}

// One line per device: what Plug and Play made of it and what its engine did since the
// run began.
void Report(kalix::host::Machine& machine, double elapsedSeconds,
            const std::vector<DeviceCounters>& baseline) {
    // Unplugged devices and devices without an engine get a one-line note instead of figures.
    for (int i = 0; i < machine.DeviceCount(); ++i) {
        kalix::sim::Kalix16OnBus& device = machine.Device(i);
        if (!device.Connected()) {
            std::fprintf(stderr, "device #%d: unplugged\n", i);
            continue;
        }
        kalix::EngineFigures figures;
        if (!kalix::host::ReadEngineFigures(device.Pdo(), &figures)) {
            std::fprintf(stderr, "device #%d: no engine running\n", i);
            continue;
        }
        const DeviceCounters now = ReadCounters(device, figures);
        // A device without a baseline entry is measured from zeroed counters.
        const DeviceCounters base = static_cast<size_t>(i) < baseline.size() ? baseline[i] : DeviceCounters{};
        const kalix::EngineFigures& c = now.figures;
        const kalix::EngineFigures& b = base.figures;
        // Every figure is a difference from the baseline; gap time is in 100 ns units, so dividing
        // by 1e4 gives milliseconds, e.g. 25000 units print as 2.500 ms.
        std::fprintf(
            stderr,
            "device #%d at %.0f s: %s, %u Hz, irpBuffers %u, latency %u; transfers OUT %llu IN %llu; "
            "gaps OUT %llu (%.3f ms) IN %llu (%.3f ms); completion cost OUT %.2f us IN %.2f us\n",
            i, elapsedSeconds, figures.streaming ? "streaming" : "stopped", figures.sampleRate,
            figures.irpBuffers, figures.latency, static_cast<unsigned long long>(now.out - base.out),
            static_cast<unsigned long long>(now.in - base.in),
            static_cast<unsigned long long>(now.outGaps.gaps - base.outGaps.gaps),
            static_cast<double>(now.outGaps.time100ns - base.outGaps.time100ns) / 1e4,
            static_cast<unsigned long long>(now.inGaps.gaps - base.inGaps.gaps),
            static_cast<double>(now.inGaps.time100ns - base.inGaps.time100ns) / 1e4,
            PerTransferMicroseconds(c.outSeconds - b.outSeconds, c.outCompletions - b.outCompletions),
            PerTransferMicroseconds(c.inSeconds - b.inSeconds, c.inCompletions - b.inCompletions));
    }
}

} // namespace

int main(int argc, char** argv) {
    kalix::host::MachineConfig config;
    // Defaults that the options below may override.
    config.stateFolder = kalix::host::DefaultStateFolder();
    // The install's ASIO driver, registered as an installer would.
    config.asioModulePath = kalix::host::InstalledAsioModulePath();
    long seconds = 0;
    long reportSeconds = 5;
    long rate = 0;
    long irpBuffers = 0;
    // Every option but --help takes one value in the next argument.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        }
        // An option given as the last argument has no value and ends the run with exit code 2.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kalix16-machine: %s needs a value\n", arg.c_str());
            return 2;
        }
        std::string value = argv[++i];
        long number = 0;
        bool ok = true;
        if (arg == "--state") {
            config.stateFolder = value;
        } else if (arg == "--devices") {
            ok = ParseCount(value, 0, 8, number);
            config.deviceCount = static_cast<int>(number);
        } else if (arg == "--windows") {
            ok = kalix::host::ParseWindowsVersion(value, config);
        } else if (arg == "--pacing") {
            ok = ParsePacing(value, config.pacing);
        } else if (arg == "--seconds") {
            ok = ParseCount(value, 1, 86400, seconds);
        } else if (arg == "--report") {
            ok = ParseCount(value, 1, 86400, reportSeconds);
        } else if (arg == "--rate") {
            // The range check runs first, and IsRate then keeps only the four allowed rates.
            ok = ParseCount(value, 44100, 96000, rate) && IsRate(rate);
        } else if (arg == "--irp-buffers") {
            ok = ParseCount(value, 2, 5, irpBuffers);
        } else {
            std::fprintf(stderr, "kalix16-machine: unknown option %s\n", arg.c_str());
            PrintUsage();
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "kalix16-machine: bad value for %s: %s\n", arg.c_str(), value.c_str());
            return 2;
        }
    }

    // Handlers go in before Boot, so a signal during a long run is always caught by the flag
    // rather than killing the process.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    config.echoLogToStderr = true;
    // Set after parsing, so no option can change the log echo or the driver list.
    config.drivers = kalix::host::StandardDrivers();
    std::string error;
    auto machine = kalix::host::Machine::Boot(config, error);
    if (!machine) {
        std::fprintf(stderr, "kalix16-machine: %s\n", error.c_str());
        return 1;
    }
    for (int i = 0; i < machine->DeviceCount(); ++i) {
        // As a control request would: the engine's own operations at PASSIVE_LEVEL.
        const NTSTATUS status = kalix::host::SetEngineStreamFormat(
            machine->Device(i).Pdo(), static_cast<ULONG>(rate), static_cast<ULONG>(irpBuffers));
        // STATUS_NO_SUCH_DEVICE means no engine runs on that device and is passed over silently;
        // any other failure is reported but the run goes on.
        if (!NT_SUCCESS(status) && status != STATUS_NO_SUCH_DEVICE) {
            std::fprintf(stderr, "kalix16-machine: device #%d refused the stream format (0x%08X)\n", i,
                         static_cast<unsigned>(status));
        }
    }
    // Taken after the stream format switch, so its stop and restart do not count as gaps of the
    // run.
    std::vector<DeviceCounters> baseline;
    for (int i = 0; i < machine->DeviceCount(); ++i) {
        kalix::EngineFigures figures;
        kalix::host::ReadEngineFigures(machine->Device(i).Pdo(), &figures);
        baseline.push_back(ReadCounters(machine->Device(i), figures));
    }
    std::fprintf(stderr, "kalix16-machine: running; Ctrl-C shuts the machine down\n");
    const auto started = std::chrono::steady_clock::now();
    // With seconds 0 the deadline equals the start, but the loop condition ignores it in that
    // case.
    auto deadline = started + std::chrono::seconds(seconds);
    auto nextReport = started + std::chrono::seconds(reportSeconds);
    while (!g_stopRequested && (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextReport) {
            Report(*machine, std::chrono::duration<double>(now - started).count(), baseline);
            // Advancing from the previous report time, not from now, keeps reports on a fixed grid
            // of reportSeconds.
            nextReport += std::chrono::seconds(reportSeconds);
        }
    }
    // One last report covers the time since the last periodic one.
    Report(*machine, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
           baseline);
    // Exit code 1 means leftover pool allocations, and the kernel log path is given to look them
    // up; 2 is a usage error and 0 a clean run.
    SIZE_T leaks = machine->Shutdown();
    if (leaks != 0) {
        std::fprintf(stderr, "kalix16-machine: %zu pool allocations were left behind (see %s)\n", leaks,
                     machine->KernelLogPath().c_str());
        return 1;
    }
    std::fprintf(stderr, "kalix16-machine: shut down cleanly\n");
    return 0;
}
