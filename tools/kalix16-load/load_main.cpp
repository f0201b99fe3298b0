// kalix16-load: starts N client processes that each send M control requests to the
// first Kalix16 of a running kalix16d, one after the other, and reports the requests per
// second of the whole run and the median and 99th percentile round trip.
//
// Each client is this program again ("--client"), started with the same state folder;
// it writes its round trips (nanoseconds, u64 each) to its stdout.
//
// --request echo measures the floor the daemon's round trip is compared with: each
// client sends 128 bytes over a Unix socket to an echo process (this program again,
// "--echo-server", one thread per connection as kalix16d has) and waits for them back.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_io.h"
#include "platform/wire/state_folder.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "shared/settings_record.h"

// Handed to posix_spawn so the clients and the echo process inherit this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// main parses these; afterwards state holds the resolved folder and is passed on to every client.
struct Options {
    long clients = 4;
    long requests = 10000;
    std::string request = "version";
    std::string state;
    // Empty unless --request echo; the clients then receive "-" in its place.
    std::string echo; // the echo server's socket (--request echo)
};

// Each echo round trip sends and receives exactly this many bytes.
constexpr size_t kEchoBytes = 128;

void PrintUsage() {
    std::printf(
        "usage: kalix16-load [--clients N] [--requests M] [--request version|settings|echo] [--state DIR]\n"
        "  --clients   client processes started at once (1..64, default 4)\n"
        "  --requests  control requests each client sends (1..10000000, default 10000)\n"
        "  --request   version: QueryInterfaceVersion (the block only); settings:\n"
        "              GetSettings (the kernel also writes the caller's 1884-byte record);\n"
        "              echo: 128 bytes to an echo process and back (no daemon)\n"
        "  --state     the daemon's state folder (default %s)\n",
        KxStateFolder().c_str());
}

// Takes interface index 0 of the Kalix16 class among present devices. Every failure returns
// INVALID_HANDLE_VALUE. Because the open shares read and write access, all clients can hold the
// same device at once.
HANDLE OpenFirstDevice() {
    HDEVINFO set = SetupDiGetClassDevsW(&kalix::kDeviceInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    SP_DEVICE_INTERFACE_DATA member{};
    member.cbSize = sizeof member;
    // A fixed 1024-byte buffer for the detail data; a device path too long for it makes the detail
    // call fail and counts as not found.
    std::vector<char> storage(1024);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    detail->cbSize = 8;
    DWORD needed = 0;
    // The && short-circuits, so the detail data is only fetched when an interface at index 0
    // exists.
    const bool found = SetupDiEnumDeviceInterfaces(set, nullptr, &kalix::kDeviceInterfaceClass, 0, &member) &&
                       SetupDiGetDeviceInterfaceDetailW(set, &member, detail,
                                                        static_cast<DWORD>(storage.size()), &needed, nullptr);
    // DevicePath lives in storage, not in the set, so it stays valid after the list is destroyed.
    SetupDiDestroyDeviceInfoList(set);
    if (!found) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Writes the round trips as raw native u64 values and loops over partial writes. The parent is the
// same binary on the same machine, so it reads them back with the same layout. It returns false on
// a write error or a zero-byte write.
bool WriteTrips(const std::vector<uint64_t>& trips) {
    const auto* bytes = reinterpret_cast<const char*>(trips.data());
    size_t left = trips.size() * sizeof(uint64_t);
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, bytes, left);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Moves exactly kEchoBytes, looping over partial transfers. Returns false on an error or when the
// peer closes (0 bytes). MSG_NOSIGNAL turns a send to a closed peer into an error instead of a
// SIGPIPE that would end the process.
bool Transfer(int socket, char* bytes, bool out) {
    size_t done = 0;
    while (done < kEchoBytes) {
        const ssize_t moved = out ? send(socket, bytes + done, kEchoBytes - done, MSG_NOSIGNAL)
                                  : recv(socket, bytes + done, kEchoBytes - done, 0);
        if (moved <= 0) {
            return false;
        }
        done += static_cast<size_t>(moved);
    }
    return true;
}

sockaddr_un EchoAddress(const std::string& path, bool* fits) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    *fits = path.size() < sizeof address.sun_path;
    if (*fits) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    }
    return address;
}

// Keeps one connection for all requests. Each trip times a full send of 128 bytes plus the wait
// for all of them to come back.
int RunEchoClient(const Options& options) {
    bool fits = false;
    const sockaddr_un address = EchoAddress(options.echo, &fits);
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fits || connection < 0 ||
        connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "kalix16-load: client %d: no echo process at %s\n", getpid(),
                     options.echo.c_str());
        return 1;
    }
    // Sized up front so the timed loop never allocates.
    std::vector<uint64_t> trips(static_cast<size_t>(options.requests));
    char bytes[kEchoBytes] = {};
    for (uint64_t& trip : trips) {
        const auto start = Clock::now();
        // The same buffer goes out and is received back into; its contents never matter.
        if (!Transfer(connection, bytes, true) || !Transfer(connection, bytes, false)) {
            std::fprintf(stderr, "kalix16-load: client %d: the echo broke\n", getpid());
            return 1;
        }
        trip = static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count());
    }
    close(connection);
    return WriteTrips(trips) ? 0 : 1;
}

// Serves every connection on a thread of its own until it closes; ends when the
// parent kills it.
int RunEchoServer(const std::string& path) {
    bool fits = false;
    const sockaddr_un address = EchoAddress(path, &fits);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Removes a leftover socket file first; otherwise bind would fail with the address in use.
    unlink(path.c_str());
    if (!fits || listener < 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        return 1;
    }
    // Ready: the parent waits for this byte before it starts the clients.
    const char ready = 1;
    // The byte goes down the pipe that Spawn put on stdout, after listen, so no client connects
    // before the socket accepts.
    if (write(STDOUT_FILENO, &ready, 1) != 1) {
        return 1;
    }
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // A failed accept is simply retried; the loop only ends when the parent kills the
            // process.
            continue;
        }
        // The thread gets its own copy of the descriptor. It echoes 128-byte blocks until a
        // receive or send fails, for example when the client closes after its last request.
        std::thread([connection] {
            char bytes[kEchoBytes];
            while (Transfer(connection, bytes, false) && Transfer(connection, bytes, true)) {
            }
            close(connection);
        }).detach();
    }
}

int RunClient(const Options& options) {
    if (options.request == "echo") {
        return RunEchoClient(options);
    }
    // Every client opens its own handle, so requests from different processes travel on separate
    // handles.
    HANDLE device = OpenFirstDevice();
    if (device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "kalix16-load: client %d: no Kalix16 to open (error %u)\n", getpid(),
                     GetLastError());
        return 1;
    }
    std::vector<uint64_t> trips(static_cast<size_t>(options.requests));
    // One record buffer, allocated once and reused by every request.
    std::vector<uint8_t> record(kalix::kSettingsRecordSize);
    const bool settings = options.request == "settings";
    for (uint64_t& trip : trips) {
        // Rebuilt on every pass because the same block is both the input and the output buffer of
        // DeviceIoControl, so the reply overwrites it.
        kalix::ControlRequestBlock block =
            settings ? kalix::NewControlRequest(kalix::SettingsCommand::GetSettings)
                     : kalix::NewControlRequest(kalix::DeviceCommand::QueryInterfaceVersion);
        // The record's address goes into the block for both request kinds; per the usage text,
        // only GetSettings has the kernel write the record.
        block.Set(kalix::control_request::kSettingsAddress, reinterpret_cast<uint64_t>(record.data()));
        DWORD returned = 0;
        // The clock starts after the block is built, so a trip measures only the DeviceIoControl
        // call.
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
    return WriteTrips(trips) ? 0 : 1;
}

// pid and out are filled by Spawn; out is the read end of the child's stdout pipe, and trips are
// filled by Collect.
struct Client {
    pid_t pid = 0;
    int out = -1;
    std::vector<uint64_t> trips;
};

// Runs this program with `arguments` (after its own path), its stdout to a pipe we read.
bool Spawn(std::vector<std::string> arguments, Client* client) {
    // The pipe is made without close-on-exec; see the close of the write end below.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the write end becomes stdout and the read end is closed, so only this process
    // reads the pipe.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // /proc/self/exe runs this same binary again on Linux. arguments is a by-value copy, so this
    // insert leaves the caller's list untouched, and argv points into its strings, which outlive
    // posix_spawn.
    arguments.insert(arguments.begin(), "/proc/self/exe");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&client->pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closed right after the spawn, success or not. Otherwise read would never see end of file,
    // and clients spawned later would inherit this write end and hold the pipe open.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return false;
    }
    client->out = pipeFds[0];
    return true;
}

bool StartClient(const Options& options, Client* client) {
    // --state carries the already resolved folder, so every client uses the parent's folder. "-"
    // takes the place of an empty echo path, which only echo clients use.
    return Spawn({"--client", "--requests", std::to_string(options.requests), "--request", options.request,
                  "--state", options.state, "--echo", options.echo.empty() ? "-" : options.echo},
                 client);
}

// Reads to end of file before waitpid. 10,000 trips are 80,000 bytes, more than a default 64 KiB
// Linux pipe holds, so waiting first could deadlock on a blocked child. A trailing partial value
// is dropped by the integer division. Returns true only for a normal exit with status 0.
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

// The whole text must be a base-10 number within low..high. "" fails because *text is NUL and
// "12x" fails because end stops at x. An overflow clamps to LONG_MAX, which is above every high
// used.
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
        // --echo-server returns straight away; the rest of the command line is ignored.
        if (arg == "--echo-server" && i + 1 < argc) {
            return RunEchoServer(argv[i + 1]);
        }
        // Every option below takes a value; --help and --client are handled above without one.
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
            ok = options.request == "version" || options.request == "settings" || options.request == "echo";
        } else if (arg == "--echo") {
            options.echo = value;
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
    Client echoServer;
    if (options.request == "echo") {
        // The parent's pid makes the socket path unique to this run.
        options.echo = "/tmp/kalix16-load-echo-" + std::to_string(getpid()) + ".sock";
        char ready = 0;
        // Blocks until the echo process has written its ready byte, so no client tries to connect
        // before it listens.
        if (!Spawn({"--echo-server", options.echo}, &echoServer) || read(echoServer.out, &ready, 1) != 1) {
            std::fprintf(stderr, "kalix16-load: the echo process did not start\n");
            return 1;
        }
    }
    std::vector<Client> clients(static_cast<size_t>(options.clients));
    // The clock starts before the spawns, so the requests per second include process startup.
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
        // Collect is called first so every client is reaped and read even after one has failed.
        allDone = Collect(&c) && allDone;
        trips.insert(trips.end(), c.trips.begin(), c.trips.end());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // pid is only set when the echo process was spawned. It loops forever, so SIGKILL is the way
    // it ends, and its socket file is then removed.
    if (echoServer.pid > 0) {
        kill(echoServer.pid, SIGKILL);
        close(echoServer.out);
        waitpid(echoServer.pid, nullptr, 0);
        unlink(options.echo.c_str());
    }
    if (!allDone || trips.empty()) {
        std::fprintf(stderr, "kalix16-load: a client failed (is kalix16d running on %s?)\n",
                     options.state.c_str());
        return 1;
    }
    std::sort(trips.begin(), trips.end());
    // Takes the sorted value at index p*(n-1), truncated, and converts ns to µs. With 4 clients of
    // 10,000 trips, n=40,000: the median is index 19,999 and p99 is 0.99*39,999 = 39,599.01, which
    // truncates to index 39,599.
    const auto percentile = [&](double p) {
        return static_cast<double>(trips[static_cast<size_t>(p * static_cast<double>(trips.size() - 1))]) /
               1000.0;
    };
    // Requests per second count every collected trip over the whole wall time of the run.
    std::printf(
        "kalix16-load: %ld clients x %ld %s requests in %.2f s: %.0f requests/s, round trip median %.1f us, "
        "p99 %.1f us, max %.1f us\n",
        options.clients, options.requests, options.request.c_str(), seconds,
        static_cast<double>(trips.size()) / seconds, percentile(0.5), percentile(0.99),
        static_cast<double>(trips.back()) / 1000.0);
    return 0;
}
