/*
 * Starts and stops kalix16d for the tool. StartDaemon first checks whether a daemon already
 * answers, then finds the program and makes the state folder. It forks and execs the daemon with
 * stdin on /dev/null and stdout and stderr on a pipe. The parent reads the pipe until every writer
 * has closed it or kStartBound passes, reaps the child and checks that the daemon answers.
 * StopDaemon sends "shutdown" and polls every kPollInterval until the socket is gone and the pid
 * file no longer names a live process, within kStopBound.
 */
#include "tools/kalix16/daemon_control.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/win32/daemon_admin.h"
#include "platform/win32/kernel_transport.h"
#include "platform/wire/state_folder.h"

namespace kalix::tool {

namespace {

using Clock = std::chrono::steady_clock;

// A loaded machine boots eight devices in well under this; beyond it something is wrong.
constexpr auto kStartBound = std::chrono::seconds(60);
// Limit on StopDaemon's wait after the daemon accepted the shutdown command.
constexpr auto kStopBound = std::chrono::seconds(60);
// Pause between StopDaemon's checks of the socket and the pid file.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Only a regular file the caller may execute counts; a directory named kalix16d or a file without
// the execute bit is passed over.
bool IsExecutable(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// True only when the "status" command reaches a daemon and its reply status is 0.
bool DaemonAnswers() {
    int status = 0;
    std::string text;
    std::string error;
    return KxDaemonAdminCommand({"status"}, &status, &text, &error) && status == 0;
}

// Turns a waitpid status into words, e.g. "exit status 1", or "signal" followed by strsignal's
// description.
std::string ExitText(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    }
    if (WIFSIGNALED(waitStatus)) {
        return std::string("signal ") + strsignal(WTERMSIG(waitStatus));
    }
    return "status " + std::to_string(waitStatus);
}

// The child side of the start: kalix16d detaches by itself once it serves (or says why
// it cannot) and then exits; its words come back through `outputFd`.
[[noreturn]] void ExecDaemon(const std::string& program, const std::vector<std::string>& args, int outputFd) {
    // Runs in the child after fork, before exec.
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd >= 0) {
        // If /dev/null cannot be opened, stdin stays as inherited.
        dup2(nullFd, STDIN_FILENO);
    }
    // dup2 leaves the new descriptors without close-on-exec, so stdout and stderr outlive execv,
    // while the pipe's own O_CLOEXEC ends are closed by it.
    dup2(outputFd, STDOUT_FILENO);
    dup2(outputFd, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; the message goes down the pipe, and the parent shows it with
    // the exit status.
    const std::string failure = "cannot run " + program + ": " + std::strerror(errno) + "\n";
    if (write(STDERR_FILENO, failure.data(), failure.size()) < 0) {
        // nothing more to tell anyone
    }
    // _exit skips the atexit handlers and stdio flushing of the forked copy of the parent; 127 is
    // the usual status for a program that could not be run.
    _exit(127);
}

// Reads what the starting daemon says until it closes its end or the deadline passes;
// false on the deadline.
bool ReadUntilClosed(int fd, Clock::time_point deadline, std::string* said) {
    for (;;) {
        // Recomputing what is left on each pass keeps an interrupted poll from stretching the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A zero from poll is the timeout and gives false; any other poll error ends the read as
        // if the pipe had closed.
        if (ready <= 0) {
            return ready == 0 ? false : true;
        }
        char chunk[512];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means every write end is closed; a read error ends the same way.
        if (got <= 0) {
            return true;
        }
        said->append(chunk, static_cast<size_t>(got));
    }
}

// 0 when the file is missing, unreadable or holds no positive number.
pid_t ReadPid(const std::string& path) {
    std::ifstream file(path);
    long pid = 0;
    return file >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// While the pid file is there and names a live process; a daemon that died without
// removing it does not count.
bool DaemonProcessRemains(const std::string& pidPath, pid_t pid) {
    if (access(pidPath.c_str(), F_OK) != 0) {
        return false;
    }
    // Signal 0 only probes the process; EPERM means it exists under another user, so it still
    // counts. A pid of 0 never counts, so no probe goes to the process group.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Drops trailing newlines and spaces so the daemon's words fit on the message's line.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

std::string FindDaemonProgram() {
    std::error_code ec;
    // Looks beside the running program first through the Linux link /proc/self/exe; if it cannot
    // be read, only PATH is searched.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::string beside = (self.parent_path() / "kalix16d").string();
        if (IsExecutable(beside)) {
            return beside;
        }
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    size_t start = 0;
    // `<=` lets the piece after the last colon be tried: "/a::/b" tries /a, skips the empty piece,
    // then tries /b. An unset PATH gives one empty piece, so nothing is found.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && IsExecutable(folder + "/kalix16d")) {
            return folder + "/kalix16d";
        }
        start = end + 1;
    }
    return {};
}

bool DaemonSocketExists() {
    struct stat info {};
    // lstat looks at the socket file itself without connecting, so a socket left behind by a dead
    // daemon still counts.
    return lstat(KxDaemonSocketPath().c_str(), &info) == 0;
}

DaemonOutcome StartDaemon(const DaemonLaunch& launch, std::string* message) {
    if (DaemonAnswers()) {
        *message = "kalix16d is already running (state folder " + launch.stateFolder + ")";
        return DaemonOutcome::AlreadyThere;
    }
    const std::string program = FindDaemonProgram();
    if (program.empty()) {
        *message = "cannot find kalix16d next to this program or on PATH";
        return DaemonOutcome::Failed;
    }
    std::error_code ec;
    // Whether the folder existed decides below whether its permissions are set.
    const bool existed = std::filesystem::is_directory(launch.stateFolder, ec);
    std::filesystem::create_directories(launch.stateFolder, ec);
    if (ec) {
        *message = "cannot create the state folder " + launch.stateFolder + ": " + ec.message();
        return DaemonOutcome::Failed;
    }
    if (!existed) {
        // Ours alone whatever the umask: kalix16d refuses a folder others may write to.
        std::filesystem::permissions(launch.stateFolder, std::filesystem::perms::owner_all, ec);
    }
    const std::vector<std::string> args = {
        program,    "--state",    launch.stateFolder, "--devices", std::to_string(launch.devices),
        "--pacing", launch.pacing};
    int output[2];
    // O_CLOEXEC on both ends keeps them out of programs started later; the child's dup2 copies are
    // the ones the daemon keeps.
    if (pipe2(output, O_CLOEXEC) != 0) {
        *message = std::string("cannot start kalix16d: ") + std::strerror(errno);
        return DaemonOutcome::Failed;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(output[0]);
        close(output[1]);
        *message = std::string("cannot start kalix16d: ") + std::strerror(errno);
        return DaemonOutcome::Failed;
    }
    if (pid == 0) {
        // ExecDaemon never returns, so the code below runs only in the parent.
        ExecDaemon(program, args, output[1]);
    }
    // The parent's write end must close at once, or the read below could never see end of file.
    close(output[1]);
    std::string said;
    const bool ended = ReadUntilClosed(output[0], Clock::now() + kStartBound, &said);
    close(output[0]);
    if (!ended) {
        // On the deadline the child is sent SIGTERM before the waitpid below reaps it.
        kill(pid, SIGTERM);
    }
    int waitStatus = 0;
    // The started process is reaped on every path, success included.
    waitpid(pid, &waitStatus, 0);
    const std::string bound =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartBound).count());
    if (!ended) {
        *message = "kalix16d did not start within " + bound + " s; see " + launch.stateFolder + "/kernel.log";
        return DaemonOutcome::Failed;
    }
    // A nonzero exit or a signal becomes the message, with the daemon's trimmed words when it said
    // any.
    if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
        // Another start may have won the race to the same folder: that daemon counts.
        if (DaemonAnswers()) {
            *message = "kalix16d is already running (state folder " + launch.stateFolder + ")";
            return DaemonOutcome::AlreadyThere;
        }
        *message = "kalix16d did not start (" + ExitText(waitStatus) + ")" +
                   (said.empty() ? std::string() : ": " + Trimmed(said));
        return DaemonOutcome::Failed;
    }
    // Even after a clean exit, "up" reports success only once the daemon answers.
    if (!DaemonAnswers()) {
        *message = "kalix16d started but does not answer on " + KxDaemonSocketPath();
        return DaemonOutcome::Failed;
    }
    *message = "kalix16d is running (state folder " + launch.stateFolder + ", " +
               std::to_string(launch.devices) + " device(s), pacing " + launch.pacing + ")";
    return DaemonOutcome::Done;
}

DaemonOutcome StopDaemon(std::string* message) {
    const std::string socketPath = KxDaemonSocketPath();
    // Without a socket there is nothing to shut down, and "down" fails rather than succeeding
    // quietly.
    if (!DaemonSocketExists()) {
        *message = "kalix16d is not running (no socket at " + socketPath + ")";
        return DaemonOutcome::Failed;
    }
    // The daemon drops its socket first and removes its pid file last, after the
    // machine has shut down: only then may another daemon take the folder.
    const std::string pidPath = KxStateFolder() + "/kalix16d.pid";
    // The pid is read before the shutdown, since the daemon removes the file as it finishes.
    const pid_t pid = ReadPid(pidPath);
    int status = 0;
    std::string text;
    std::string error;
    if (!KxDaemonAdminCommand({"shutdown"}, &status, &text, &error)) {
        *message = "kalix16d is not running (" + error + ")";
        return DaemonOutcome::Failed;
    }
    if (status != 0) {
        *message = "kalix16d refused to shut down: " + text;
        return DaemonOutcome::Failed;
    }
    const auto deadline = Clock::now() + kStopBound;
    // Waiting goes on while either remains: with the socket gone but the pid file still naming a
    // live process, it checks again every 50 ms.
    while (DaemonSocketExists() || DaemonProcessRemains(pidPath, pid)) {
        if (Clock::now() >= deadline) {
            *message = "kalix16d did not stop within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count()) +
                       " s (see " + KxStateFolder() + "/kernel.log)";
            return DaemonOutcome::Failed;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    *message = "kalix16d stopped";
    return DaemonOutcome::Done;
}

} // namespace kalix::tool
