// kalix16-machine: boots an embedded machine, shows its kernel log as it is written,
// and shuts it down cleanly on Ctrl-C (or after --seconds), reporting what drivers
// left behind.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/machine.h"

namespace {

std::atomic<bool> g_stopRequested{false};

void OnSignal(int) {
    g_stopRequested = true;
}

void PrintUsage() {
    std::printf("usage: kalix16-machine [--state DIR] [--devices N] [--windows MAJOR.MINOR.BUILD]\n"
                "                       [--pacing realtime|stepped|fast] [--seconds S]\n"
                "  --state    state folder (registry.db, kernel.log); default %s\n"
                "  --devices  simulated Kalix16 devices to plug in (0..8, default 1)\n"
                "  --windows  Windows version the kernel reports (default 10.0.19045)\n"
                "  --pacing   how the devices complete transfers (default realtime)\n"
                "  --seconds  run this long, then shut down (default: until Ctrl-C)\n",
                kalix::host::DefaultStateFolder().c_str());
}

bool ParseWindowsVersion(const std::string& text, kalix::host::MachineConfig& config) {
    unsigned major = 0, minor = 0, build = 0;
    int fields = std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build);
    if (fields < 2) {
        return false;
    }
    config.osMajor = major;
    config.osMinor = minor;
    if (fields == 3) {
        config.osBuild = build;
    }
    return true;
}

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

bool ParseCount(const std::string& text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= low && value <= high;
}

} // namespace

int main(int argc, char** argv) {
    kalix::host::MachineConfig config;
    config.stateFolder = kalix::host::DefaultStateFolder();
    long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        }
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
            ok = ParseWindowsVersion(value, config);
        } else if (arg == "--pacing") {
            ok = ParsePacing(value, config.pacing);
        } else if (arg == "--seconds") {
            ok = ParseCount(value, 1, 86400, seconds);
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

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    config.echoLogToStderr = true;
    std::string error;
    auto machine = kalix::host::Machine::Boot(config, error);
    if (!machine) {
        std::fprintf(stderr, "kalix16-machine: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "kalix16-machine: running; Ctrl-C shuts the machine down\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stopRequested && (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    SIZE_T leaks = machine->Shutdown();
    if (leaks != 0) {
        std::fprintf(stderr, "kalix16-machine: %zu pool allocations were left behind (see %s)\n", leaks,
                     machine->KernelLogPath().c_str());
        return 1;
    }
    std::fprintf(stderr, "kalix16-machine: shut down cleanly\n");
    return 0;
}
