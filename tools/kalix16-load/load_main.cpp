// kalix16-load: starts N client processes that each send M control requests to the
// first Kalix16 of a running kalix16d, one after the other, and reports the requests per
// second of the whole run and the median and 99th percentile round trip.
//
// Each client is this program again ("--client"), started with the same state folder;
// it writes its round trips (nanoseconds, u64 each) to its stdout.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_io.h"
#include "platform/wire/state_folder.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "shared/settings_record.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long clients = 4;
    long requests = 10000;
    std::string request = "version";
    std::string state;
};

void PrintUsage() {
    std::printf(
        "usage: kalix16-load [--clients N] [--requests M] [--request version|settings] [--state DIR]\n"
        "  --clients   client processes started at once (1..64, default 4)\n"
        "  --requests  control requests each client sends (1..10000000, default 10000)\n"
        "  --request   version: QueryInterfaceVersion (the block only); settings:\n"
        "              GetSettings (the kernel also writes the caller's 1884-byte record)\n"
        "  --state     the daemon's state folder (default %s)\n",
        KxStateFolder().c_str());
}

HANDLE OpenFirstDevice() {
    HDEVINFO set = SetupDiGetClassDevsW(&kalix::kDeviceInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    SP_DEVICE_INTERFACE_DATA member{};
    member.cbSize = sizeof member;
    std::vector<char> storage(1024);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    detail->cbSize = 8;
    DWORD needed = 0;
    const bool found = SetupDiEnumDeviceInterfaces(set, nullptr, &kalix::kDeviceInterfaceClass, 0, &member) &&
                       SetupDiGetDeviceInterfaceDetailW(set, &member, detail,
                                                        static_cast<DWORD>(storage.size()), &needed, nullptr);
    SetupDiDestroyDeviceInfoList(set);
    if (!found) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

int RunClient(const Options& options) {
    HANDLE device = OpenFirstDevice();
    if (device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "kalix16-load: client %d: no Kalix16 to open (error %u)\n", getpid(),
                     GetLastError());
        return 1;
    }
    std::vector<uint64_t> trips(static_cast<size_t>(options.requests));
    std::vector<uint8_t> record(kalix::kSettingsRecordSize);
    const bool settings = options.request == "settings";
    for (uint64_t& trip : trips) {
        kalix::ControlRequestBlock block =
            settings ? kalix::NewControlRequest(kalix::SettingsCommand::GetSettings)
                     : kalix::NewControlRequest(kalix::DeviceCommand::QueryInterfaceVersion);
        block.Set(kalix::control_request::kSettingsAddress, reinterpret_cast<uint64_t>(record.data()));
        DWORD returned = 0;
        const auto start = Clock::now();
        if (!DeviceIoControl(device, kalix::kControlRequestCode, &block, sizeof block, &block, sizeof block,
                             &returned, nullptr)) {
            std::fprintf(stderr, "kalix16-load: client %d: request failed (error %u)\n", getpid(),
                         GetLastError());
            return 1;
        }
        trip = static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count());
    }
    CloseHandle(device);
    const auto* bytes = reinterpret_cast<const char*>(trips.data());
    size_t left = trips.size() * sizeof(uint64_t);
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, bytes, left);
        if (written <= 0) {
            return 1;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return 0;
}

struct Client {
    pid_t pid = 0;
    int out = -1;
    std::vector<uint64_t> trips;
};

bool StartClient(const Options& options, Client* client) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string self = "/proc/self/exe";
    std::string flag = "--client";
    std::string requests = std::to_string(options.requests);
    std::string requestsFlag = "--requests";
    std::string requestFlag = "--request";
    std::string request = options.request;
    std::string stateFlag = "--state";
    std::string state = options.state;
    char* argv[] = {self.data(),      flag.data(),        requestsFlag.data(),
                    requests.data(),  requestFlag.data(), request.data(),
                    stateFlag.data(), state.data(),       nullptr};
    const int spawned = posix_spawn(&client->pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return false;
    }
    client->out = pipeFds[0];
    return true;
}

bool Collect(Client* client) {
    std::vector<char> bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(client->out, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(client->out);
    int status = 0;
    waitpid(client->pid, &status, 0);
    client->trips.resize(bytes.size() / sizeof(uint64_t));
    std::memcpy(client->trips.data(), bytes.data(), client->trips.size() * sizeof(uint64_t));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ParseNumber(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    *value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool client = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        }
        if (arg == "--client") {
            client = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kalix16-load: %s needs a value\n", arg.c_str());
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--clients") {
            ok = ParseNumber(value, 1, 64, &options.clients);
        } else if (arg == "--requests") {
            ok = ParseNumber(value, 1, 10'000'000, &options.requests);
        } else if (arg == "--request") {
            options.request = value;
            ok = options.request == "version" || options.request == "settings";
        } else if (arg == "--state") {
            options.state = value;
            ok = !options.state.empty();
        } else {
            std::fprintf(stderr, "kalix16-load: unknown option %s\n", arg.c_str());
            PrintUsage();
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "kalix16-load: bad value for %s: %s\n", arg.c_str(), value);
            return 2;
        }
    }
    if (!options.state.empty()) {
        KxSetStateFolder(options.state);
    }
    options.state = KxStateFolder();
    if (client) {
        return RunClient(options);
    }
    std::vector<Client> clients(static_cast<size_t>(options.clients));
    const auto started = Clock::now();
    for (Client& c : clients) {
        if (!StartClient(options, &c)) {
            std::fprintf(stderr, "kalix16-load: cannot start a client: %s\n", std::strerror(errno));
            return 1;
        }
    }
    bool allDone = true;
    std::vector<uint64_t> trips;
    for (Client& c : clients) {
        allDone = Collect(&c) && allDone;
        trips.insert(trips.end(), c.trips.begin(), c.trips.end());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!allDone || trips.empty()) {
        std::fprintf(stderr, "kalix16-load: a client failed (is kalix16d running on %s?)\n",
                     options.state.c_str());
        return 1;
    }
    std::sort(trips.begin(), trips.end());
    const auto percentile = [&](double p) {
        return static_cast<double>(trips[static_cast<size_t>(p * static_cast<double>(trips.size() - 1))]) /
               1000.0;
    };
    std::printf(
        "kalix16-load: %ld clients x %ld %s requests in %.2f s: %.0f requests/s, round trip median %.1f us, "
        "p99 %.1f us, max %.1f us\n",
        options.clients, options.requests, options.request.c_str(), seconds,
        static_cast<double>(trips.size()) / seconds, percentile(0.5), percentile(0.99),
        static_cast<double>(trips.back()) / 1000.0);
    return 0;
}
