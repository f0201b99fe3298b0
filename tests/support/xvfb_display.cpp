// Starting and stopping the X11 system tests' own X server.
#include "tests/support/xvfb_display.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kalix::test {
namespace {

// How long StartXvfb waits for a launched server's socket to appear before it stops that server
// and tries the next display number.
constexpr auto kPatience = std::chrono::seconds(15);

} // namespace

pid_t StartXvfb(int first, int end) {
    using Clock = std::chrono::steady_clock;
    // A display whose socket or lock file already exists belongs to another server, live or left
    // behind, so it is skipped. For example, with X0 present, the range [0, 3) tries :1 next.
    for (int number = first; number < end; ++number) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) {
            continue;
        }
        const std::string display = ":" + std::to_string(number);
        const pid_t child = fork();
        // In the child, execlp replaces the process. _exit(127) runs only when Xvfb could not be
        // executed, and it leaves the forked copy without running the parent's exit handlers.
        if (child == 0) {
            execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (child < 0) {
            return 0;
        }
        // Polls every 20 ms until the server has created its socket or the 15 s have passed.
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline && !std::filesystem::exists(socket)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A server that never made its socket is terminated and reaped, and the loop goes on to
        // the next number.
        if (!std::filesystem::exists(socket)) {
            StopXvfb(child);
            continue;
        }
        // Sets DISPLAY in this process's environment, so X clients started from here on connect to
        // this server.
        setenv("DISPLAY", display.c_str(), 1);
        return child;
    }
    return 0;
}

void StopXvfb(pid_t server) {
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
}

std::string MakeStateFolder(std::string pattern) {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        return {};
    }
    // KALIX16_STATE is set only once the folder exists, so a failed mkdtemp leaves the environment
    // as it was.
    setenv("KALIX16_STATE", name.data(), 1);
    return name.data();
}

void RemoveStateFolder(const std::string& folder) {
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

bool Installed(const char* program) {
    // command -v exits 0 only when the shell finds the program, and its output is discarded.
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Shell(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    return output;
}

} // namespace kalix::test
