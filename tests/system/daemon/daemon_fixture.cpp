/*
 * Runs kalix16d and its test clients as real child processes and gives the tests line-based access
 * to them. ChildProcess::Start spawns a program with pipes on stdin and stdout, stderr appended to
 * a file and KALIX16_STATE set to the test's folder. Ask writes one command line and reads one
 * answer line through a buffer that keeps any further bytes already read. DaemonTest creates a
 * fresh temporary folder per test, points the test process at it, starts the daemon and waits
 * until its socket accepts. TearDown stops the daemon when daemon_ is still set and removes the
 * folder only when the test passed.
 */
#include "daemon_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/win32/daemon_admin.h"
#include "platform/win32/kernel_transport.h"
#include "platform/wire/daemon_socket.h"
#include "platform/wire/state_folder.h"

// The process's environment, copied into each child so that it inherits everything but
// KALIX16_STATE.
extern char** environ;

namespace kalix::daemon_testing {

namespace {

// Guards only against a process that stopped talking: answers come at once.
constexpr int kLineGuardMs = 60'000;
// Bounds on waiting for something that happens without us (a daemon starting, a
// client's end processed); they fail a broken test instead of hanging it.
constexpr auto kStartGuard = std::chrono::seconds(60);
// With the 10 ms pause after each miss, AskUntil gives up after about 30 seconds plus the time of
// the 3000 round trips.
constexpr int kAskUntilTries = 3000;

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::string& stateFolder,
                                                  const std::string& stderrPath) {
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these ends out of the child; the dup2 actions below give the child its stdin
    // and stdout as copies that stay open across exec.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // Appending lets several children share one stderr file, as all clients do with client.err.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The test's folder goes first and any inherited KALIX16_STATE is dropped, so the child never
    // sees two.
    std::vector<std::string> environment{"KALIX16_STATE=" + stateFolder};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KALIX16_STATE=", 14) != 0) {
            environment.emplace_back(*entry);
        }
    }
    // envp and argp point into environment and args, which must stay alive until posix_spawn
    // returns; args is a copy because argv's strings are const.
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that end of file reaches ReadLine once the child
    // exits, and reaches the child once in_ is closed.
    close(toChild[0]);
    close(fromChild[1]);
    if (spawned != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, toChild[1], fromChild[0]));
}

ChildProcess::~ChildProcess() {
    // Kills and reaps a child that nobody waited for, so no process outlives the test.
    if (running_) {
        kill(pid_, SIGKILL);
        Wait();
    }
    close(in_);
    close(out_);
}

std::string ChildProcess::ReadLine() {
    for (;;) {
        // buffer_ keeps bytes past the first newline: after a read of "ok\nok 1 0\n" this returns
        // "ok", and the next call returns "ok 1 0" without reading.
        if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        pollfd readable{out_, POLLIN, 0};
        // A timeout or poll error gives an empty line; a partial line already buffered stays for
        // the next call.
        if (poll(&readable, 1, kLineGuardMs) <= 0) {
            return {};
        }
        char chunk[256];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) {
            return {};
        }
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

void ChildProcess::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    // ASSERT_EQ in a void helper ends only this function and marks the test failed; the caller
    // carries on.
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string ChildProcess::Ask(const std::string& command) {
    WriteLine(command);
    return ReadLine();
}

void ChildProcess::Signal(int signal) {
    kill(pid_, signal);
}

int ChildProcess::Wait() {
    int status = 0;
    // Retries when a signal interrupts waitpid.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    running_ = false;
    // Follows the shell convention, so a death by SIGKILL (9) returns 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DaemonTest::SetUp() {
    char pattern[] = "/tmp/kx-daemon-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern, which then names the new folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Set before the daemon starts, so the test process's own calls reach the same folder as the
    // daemon.
    KxSetStateFolder(folder_);
    StartDaemon();
}

void DaemonTest::TearDown() {
    KxSetKernelTransport(nullptr);
    // daemon_ is null when a test already stopped or shut down the daemon itself.
    if (daemon_ != nullptr) {
        EXPECT_EQ(StopDaemon(), 0) << KernelLog();
    }
    KxSetStateFolder("");
    // A failed test keeps its folder, with kernel.log and the stderr files, for inspection.
    if (!HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

void DaemonTest::StartDaemon() {
    // --foreground keeps the spawned process as the daemon itself, so StopDaemon's Wait reports
    // the daemon's own exit code.
    daemon_ = ChildProcess::Start({KX_DAEMON, "--foreground", "--pacing", "fast", "--state", folder_},
                                  folder_, folder_ + "/daemon.err");
    ASSERT_NE(daemon_, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
    for (;;) {
        int error = 0;
        // A successful connect means the daemon serves; the UniqueFd closes the probe connection
        // at once.
        wire::UniqueFd socket(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
        if (socket.Valid()) {
            return;
        }
        // ASSERT_LT returns from StartDaemon with a failure once the 60 s guard passes; until then
        // the socket is retried every 20 ms.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "kalix16d did not start: " << KernelLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int DaemonTest::StopDaemon() {
    daemon_->Signal(SIGTERM);
    const int code = daemon_->Wait();
    // Resetting closes the pipes; the destructor sends no kill because Wait already cleared
    // running_.
    daemon_.reset();
    return code;
}

std::unique_ptr<ChildProcess> DaemonTest::StartClient() {
    return ChildProcess::Start({KX_DAEMON_CLIENT}, folder_, folder_ + "/client.err");
}

std::unique_ptr<ChildProcess> DaemonTest::OpenClient() {
    auto client = StartClient();
    if (client != nullptr) {
        // EXPECT rather than ASSERT: a client whose open failed is still returned, and its later
        // answers show the failure.
        EXPECT_EQ(client->Ask("open"), "ok");
    }
    return client;
}

std::string DaemonTest::Admin(const std::vector<std::string>& args) {
    int status = 0;
    std::string text;
    std::string error;
    if (!KxDaemonAdminCommand(args, &status, &text, &error)) {
        // The prefix sets an unreached daemon apart from its answers, which start with a number:
        // status 0 and text "kalix16d: shutting down" give "0 kalix16d: shutting down".
        return "unreachable " + error;
    }
    return std::to_string(status) + " " + text;
}

std::string DaemonTest::AskUntil(ChildProcess& client, const std::string& command,
                                 const std::string& expected) {
    std::string answer;
    for (int i = 0; i < kAskUntilTries; ++i) {
        answer = client.Ask(command);
        if (answer == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last answer, matching or not, so a failed expectation prints what the client said.
    return answer;
}

std::string DaemonTest::KernelLog() const {
    // Joins kernel.log and the daemon's stderr into one text for failure messages.
    std::ifstream log(folder_ + "/kernel.log");
    std::ostringstream text;
    text << log.rdbuf();
    std::ifstream err(folder_ + "/daemon.err");
    text << "\n--- daemon stderr ---\n" << err.rdbuf();
    return text.str();
}

} // namespace kalix::daemon_testing
