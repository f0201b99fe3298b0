// kalix16d: runs one machine with the system's drivers and serves it to programs on
// kalix16d.sock in its state folder, until SIGTERM, SIGINT or the admin verb "shutdown".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/asio_installation.h"
#include "host/daemon/daemon_instance.h"
#include "host/daemon/daemon_server.h"
#include "host/machine.h"
#include "host/standard_drivers.h"
#include "platform/nt/kernel.h"
#include "platform/wire/state_folder.h"

namespace {

using kalix::host::daemon::DaemonInstance;
using kalix::host::daemon::DaemonServer;

struct Options {
    // Filled by ParseOptions and handed to Machine::Boot.
    kalix::host::MachineConfig machine;
    bool foreground = false;
};

void PrintUsage() {
    std::printf("usage: kalix16d [--state DIR] [--devices N] [--pacing realtime|fast]\n"
                "                [--windows MAJOR.MINOR[.BUILD]] [--foreground]\n"
                "  --state       state folder (registry.db, kernel.log, kalix16d.sock); default %s\n"
                "  --devices     simulated Kalix16 devices plugged in at start (0..8, default 1)\n"
                "  --pacing      how the devices complete transfers (default realtime)\n"
                "  --windows     Windows version the kernel reports (default 10.0.19045)\n"
                "  --foreground  stay in the foreground (default: detach once the socket accepts)\n",
                KxStateFolder().c_str());
}

// 0: go on; otherwise the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
    // Defaults are set first so the flags below override them.
    options->machine.stateFolder = KxStateFolder();
    // The install's ASIO driver, registered as an installer would.
    options->machine.asioModulePath = kalix::host::InstalledAsioModulePath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            // -1 means the usage was printed, and main turns that into exit 0.
            return -1;
        }
        if (arg == "--foreground") {
            options->foreground = true;
            continue;
        }
        if (arg != "--state" && arg != "--devices" && arg != "--pacing" && arg != "--windows") {
            std::fprintf(stderr, "kalix16d: unknown option %s\n", arg.c_str());
            PrintUsage();
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kalix16d: %s needs a value\n", arg.c_str());
            return 2;
        }
        // Each of the four value options takes the next argument.
        const std::string value = argv[++i];
        bool ok = true;
        if (arg == "--state") {
            ok = !value.empty();
            options->machine.stateFolder = value;
        } else if (arg == "--devices") {
            char* end = nullptr;
            const long count = std::strtol(value.c_str(), &end, 10);
            // The whole value must be decimal in 0..8. "3x" fails because strtol stops at 'x', and
            // "9" fails the range.
            ok = !value.empty() && *end == '\0' && count >= 0 && count <= 8;
            options->machine.deviceCount = static_cast<int>(count);
        } else if (arg == "--pacing") {
            ok = value == "realtime" || value == "fast";
            options->machine.pacing =
                value == "fast" ? kalix::host::Pacing::Fast : kalix::host::Pacing::RealTime;
        } else {
            ok = kalix::host::ParseWindowsVersion(value, options->machine);
        }
        if (!ok) {
            std::fprintf(stderr, "kalix16d: bad value for %s: %s\n", arg.c_str(), value.c_str());
            return 2;
        }
    }
    return 0;
}

// Tells whoever waits for the start (the parent of a detached daemon, or the terminal)
// how it went.
class StartReport {
public:
    // A pipe of -1 means foreground, where messages go to stderr. Otherwise exactly one message,
    // "R" or "E" followed by the reason, is written and the pipe is closed, giving the parent its
    // end of file.
    explicit StartReport(int pipe) : pipe_(pipe) {}

    void Ready(const std::string& socketPath) {
        if (pipe_ >= 0) {
            Write("R");
            close(pipe_);
            pipe_ = -1;
        } else {
            std::fprintf(stderr, "kalix16d: serving on %s\n", socketPath.c_str());
        }
    }

    int Fail(const std::string& message) {
        if (pipe_ >= 0) {
            Write("E" + message);
            close(pipe_);
            pipe_ = -1;
        } else {
            std::fprintf(stderr, "kalix16d: %s\n", message.c_str());
        }
        return 1;
    }

private:
    // Loops over partial writes and gives up on an error or a zero-byte write.
    void Write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = write(pipe_, text.data() + done, text.size() - done);
            if (written <= 0) {
                return;
            }
            done += static_cast<size_t>(written);
        }
    }

    int pipe_;
};

int Serve(Options& options, StartReport& report) {
    // Signals are read from a descriptor by the controlling thread; every thread made
    // from here on inherits the mask.
    sigset_t stopSignals;
    // The mask is set before Boot starts any thread, so the signals reach only the signalfd passed
    // to server.Run.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writes to a client that went away then fail with EPIPE instead of killing the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    kalix::wire::UniqueFd stop(signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!stop.Valid()) {
        return report.Fail(std::string("cannot receive signals: ") + std::strerror(errno));
    }

    // Every program's connections and events are descriptors of the daemon: it takes all
    // the system lets it have (the per-program and per-user quotas keep any one program
    // from taking them all).
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Raises only the soft limit, up to the hard one.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::string error;
    // The folder is claimed before the machine boots, so a second daemon fails without booting.
    std::unique_ptr<DaemonInstance> instance = DaemonInstance::Claim(options.machine.stateFolder, &error);
    if (instance == nullptr) {
        return report.Fail(error);
    }
    options.machine.drivers = kalix::host::StandardDrivers();
    std::unique_ptr<kalix::host::Machine> machine = kalix::host::Machine::Boot(options.machine, error);
    if (machine == nullptr) {
        return report.Fail(error);
    }
    DaemonServer server(*machine);
    // The pid is written only after the socket listens. On failure the server stops and the
    // machine shuts down before the reason is reported.
    if (!server.Listen(instance->SocketPath(), &error) || !instance->WritePid(&error)) {
        server.Stop();
        machine->Shutdown();
        return report.Fail(error);
    }
    KxKernelLog("kalix16d: serving on " + instance->SocketPath());
    report.Ready(instance->SocketPath());

    server.Run(stop.Get());
    KxKernelLog("kalix16d: stopping");
    server.Stop();
    // Shutdown returns the count of leftover pool allocations. The log path is copied before the
    // machine goes, and resetting the instance last removes the pid file and releases the lock.
    const SIZE_T leaks = machine->Shutdown();
    const std::string logPath = machine->KernelLogPath();
    machine.reset();
    instance.reset();
    if (leaks != 0) {
        if (options.foreground) {
            std::fprintf(stderr, "kalix16d: %zu pool allocations were left behind (see %s)\n", leaks,
                         logPath.c_str());
        }
        return 1;
    }
    if (options.foreground) {
        std::fprintf(stderr, "kalix16d: stopped cleanly\n");
    }
    return 0;
}

// The parent of a detached daemon: exits 0 once the daemon serves, 1 with its reason.
int AwaitStart(int pipe, const std::string& folder) {
    std::string said;
    char chunk[256];
    for (;;) {
        // Reads until end of file, which comes when the child closes its end in Ready or Fail, or
        // exits.
        const ssize_t got = read(pipe, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        said.append(chunk, static_cast<size_t>(got));
    }
    // Decided by the first byte: "R" gives 0, "E" prints the rest, and nothing at all means the
    // child died before reporting.
    if (said.rfind('R', 0) == 0) {
        return 0;
    }
    if (said.rfind('E', 0) == 0) {
        std::fprintf(stderr, "kalix16d: %s\n", said.c_str() + 1);
    } else {
        std::fprintf(stderr, "kalix16d: the daemon ended while starting (see %s/kernel.log)\n",
                     folder.c_str());
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed != 0) {
        // Help exits 0; option errors exit 2.
        return parsed < 0 ? 0 : parsed;
    }
    if (options.foreground) {
        StartReport report(-1);
        return Serve(options, report);
    }
    int readiness[2];
    // O_CLOEXEC keeps both ends from being inherited across an exec.
    if (pipe2(readiness, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "kalix16d: cannot detach: %s\n", std::strerror(errno));
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "kalix16d: cannot detach: %s\n", std::strerror(errno));
        return 1;
    }
    if (child > 0) {
        // The parent drops its write end so its read sees end of file once the child closes its
        // end.
        close(readiness[1]);
        return AwaitStart(readiness[0], options.machine.stateFolder);
    }
    close(readiness[0]);
    // The child starts a new session, leaving the terminal's, and points its standard streams at
    // /dev/null. The extra /dev/null descriptor is closed when it is not itself one of those
    // three.
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) {
            close(null);
        }
    }
    StartReport report(readiness[1]);
    return Serve(options, report);
}
