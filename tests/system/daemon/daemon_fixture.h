// Real processes around kalix16d: the daemon started --foreground --pacing fast in a
// temporary state folder, and test clients (daemon_test_client.cpp) that speak one
// line per command. The test process itself also reaches the daemon through the Win32
// layer (KxSetStateFolder points it there).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kalix::daemon_testing {

// A child process with its stdin and stdout as pipes (stderr to a file).
class ChildProcess {
public:
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                               const std::string& stateFolder, const std::string& stderrPath);
    ~ChildProcess(); // kills (SIGKILL) what still runs

    // The next line it wrote, without its end; empty when it wrote nothing more (ended,
    // or silent for the guard time).
    std::string ReadLine();
    void WriteLine(const std::string& line);
    // Sends a command and returns its answer line.
    std::string Ask(const std::string& command);
    void Signal(int signal);
    // The exit code, or 128 + the signal that ended it.
    int Wait();

    pid_t Pid() const { return pid_; }

private:
    ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

    pid_t pid_;
    int in_;
    int out_;
    bool running_ = true;
    std::string buffer_;
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts kalix16d on the test's folder and waits until its socket answers.
    void StartDaemon();
    // SIGTERM, then the daemon's exit code.
    int StopDaemon();
    std::unique_ptr<ChildProcess> StartClient();
    // A client whose device is open.
    std::unique_ptr<ChildProcess> OpenClient();
    // The daemon's answer to an admin command: "<status> <text>".
    std::string Admin(const std::vector<std::string>& args);
    // Asks `client` `command` until it answers `expected` (the daemon acts on a client's
    // end asynchronously); the last answer.
    std::string AskUntil(ChildProcess& client, const std::string& command, const std::string& expected);
    std::string KernelLog() const;

    std::string folder_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace kalix::daemon_testing
