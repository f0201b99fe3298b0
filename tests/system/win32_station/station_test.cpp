// The window station between real processes: this test process and a peer process
// (station_peer.cpp) that owns a window like the control panel's message window.
#include "station_peer_protocol.h"

#include "platform/wire/state_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process's own environment, which is copied into the peer's with KALIX16_STATE replaced.
extern char** environ;

namespace kalix::win32::testing {
namespace {

namespace fs = std::filesystem;

// Only a guard against a peer that stopped talking: every expected line comes at once.
constexpr int kLineTimeoutMs = 30'000;

// A running peer process joined by two pipes: in_ feeds its standard input, and out_ reads its
// standard output, which is buffered line by line in buffer_. The object owns both descriptors and
// the child. If Wait was never called, destruction kills and reaps the child.
class Peer {
public:
    static std::unique_ptr<Peer> Start(const std::string& stateFolder) {
        int toPeer[2];
        int fromPeer[2];
        // O_CLOEXEC keeps the pipe ends out of the child, except where the dup2 actions place them
        // on its standard input and output.
        if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0) {
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], STDOUT_FILENO);
        // The test's state folder is put first and any inherited KALIX16_STATE is dropped. The
        // peer therefore sees exactly one value and joins this test's station.
        std::vector<std::string> environment{"KALIX16_STATE=" + stateFolder};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "KALIX16_STATE=", 14) != 0) {
                environment.emplace_back(*entry);
            }
        }
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        // Writable copies, because posix_spawn takes char* arguments.
        char program[] = KX_STATION_PEER;
        char* argv[] = {program, nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends right away. If the parent kept its own copy of the
        // write end open, ReadLine would never see end of file when the peer exits.
        close(toPeer[0]);
        close(fromPeer[1]);
        if (spawned != 0) {
            close(toPeer[1]);
            close(fromPeer[0]);
            return nullptr;
        }
        auto peer = std::unique_ptr<Peer>(new Peer(pid, toPeer[1], fromPeer[0]));
        // The peer's first line must be "ready <hex handle>", and the handle after the 6-character
        // prefix is parsed in base 16. Returning nullptr here destroys peer, which kills and reaps
        // the child.
        const std::string ready = peer->ReadLine();
        if (ready.rfind("ready ", 0) != 0) {
            ADD_FAILURE() << "the peer said \"" << ready << "\" instead of ready";
            return nullptr;
        }
        peer->window = reinterpret_cast<HWND>(std::stoull(ready.substr(6), nullptr, 16));
        return peer;
    }

    // Kills only a child that has not been reaped yet, then closes both pipe ends.
    ~Peer() {
        if (running_) {
            kill(pid, SIGKILL);
            Wait();
        }
        close(in_);
        close(out_);
    }

    // The next line the peer wrote, without its line end; empty when it wrote nothing
    // more (ended, or silent past the guard time).
    std::string ReadLine() {
        // Returns a line already in the buffer first. Otherwise it waits up to kLineTimeoutMs for
        // data, reads up to 256 bytes and looks again. An empty line from the peer cannot be told
        // apart from a timeout or end of file.
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd readable{out_, POLLIN, 0};
            if (poll(&readable, 1, kLineTimeoutMs) <= 0) {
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

    // Writes the whole line in one write, and a short write fails the test.
    void WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The exit code, or 128 + the signal that ended it.
    int Wait() {
        int status = 0;
        // Retries only when a signal interrupted the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        running_ = false;
        // Example: a peer ended by SIGKILL gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid;
    HWND window = nullptr;

private:
    // Only Start builds a Peer, and only after the spawn succeeded.
    Peer(pid_t child, int in, int out) : pid(child), in_(in), out_(out) {}

    int in_;
    int out_;
    bool running_ = true;
    std::string buffer_;
};

// This process and the peer share one temporary state folder: KxSetStateFolder points this process
// at it, and Start passes it to the peer. Both therefore meet in the same window station.
class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kx-station-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        stateFolder_ = pattern;
        KxSetStateFolder(stateFolder_);
        peer_ = Peer::Start(stateFolder_);
        ASSERT_NE(peer_, nullptr);
    }

    void TearDown() override {
        // The peer is ended before the state folder is cleared and removed, so no live process
        // still uses it. Errors from the removal are ignored.
        peer_.reset();
        KxSetStateFolder("");
        std::error_code ignored;
        fs::remove_all(stateFolder_, ignored);
    }

    std::string stateFolder_;
    std::unique_ptr<Peer> peer_;
};

TEST_F(StationTest, FindsTheOtherProcessesWindowAndTalksToIt) {
    const HWND window = FindWindowW(kPeerClass, nullptr);
    ASSERT_EQ(window, peer_->window);
    EXPECT_TRUE(IsWindow(window));
    char16_t title[32] = {};
    // 12 is the length of "Kalix16 peer". The uppercase title lookup below finds the same window,
    // so title matching here ignores case.
    EXPECT_EQ(GetWindowTextW(window, title, 32), 12);
    EXPECT_EQ(std::u16string(title), kPeerTitle);
    EXPECT_EQ(FindWindowW(nullptr, u"KALIX16 PEER"), window);
    EXPECT_EQ(FindWindowW(u"DeviceListener", nullptr), nullptr);

    // The peer computes 40 + 2 in its own process, and the answer comes back to the sender.
    EXPECT_EQ(SendMessageW(window, kPeerAdd, 40, 2), 42);
    EXPECT_EQ(SendMessageW(window, kPeerProcessId, 0, 0), peer_->pid);

    ASSERT_TRUE(PostMessageW(window, kPeerReport, 7, -9));
    // A posted message has no return value, so the peer's output line is the only proof it
    // arrived, with -9 intact as a signed value.
    EXPECT_EQ(peer_->ReadLine(), "posted 7 -9");
    // What a second panel and the ASIO driver post to bring the panel up.
    ASSERT_TRUE(PostMessageW(window, WM_SHOWWINDOW, 9, 0));
    EXPECT_EQ(peer_->ReadLine(), "show 9");
    EXPECT_TRUE(SetForegroundWindow(window));

    // Pointers other than WM_COPYDATA's do not travel.
    EXPECT_EQ(SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")), 0);
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
    COPYDATASTRUCT copy{2, 0, nullptr};
    EXPECT_FALSE(PostMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);

    // Closing the window ends the peer, which a later lookup sees.
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer_->Wait(), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(FindWindowW(kPeerClass, nullptr), nullptr);
}

TEST_F(StationTest, CopyDataArrivesIntactInTheReceiversMemory) {
    struct Case {
        ULONG_PTR tag;
        size_t size;
    };
    // The settings record the command-line tool hands to the panel, nothing, and a
    // payload far larger than a socket buffer.
    for (const Case& c : {Case{2, 1884}, Case{5, 0}, Case{3, 1u << 20}}) {
        std::vector<uint8_t> bytes(c.size);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
        }
        COPYDATASTRUCT copy{c.tag, static_cast<DWORD>(c.size), c.size == 0 ? nullptr : bytes.data()};
        const uint64_t hash = Fnv1a(bytes.data(), bytes.size());
        EXPECT_EQ(static_cast<uint64_t>(
                      SendMessageW(peer_->window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy))),
                  hash)
            << c.size;
        EXPECT_EQ(peer_->ReadLine(), "copydata " + std::to_string(c.tag) + " " + std::to_string(c.size) +
                                         " " + std::to_string(hash));
    }
    // A nonzero size with no data is rejected with 0 and ERROR_INVALID_PARAMETER instead of being
    // sent.
    COPYDATASTRUCT missing{2, 1884, nullptr};
    EXPECT_EQ(SendMessageW(peer_->window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&missing)), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A window procedure with no behavior of its own, used for the local window below.
LRESULT CALLBACK LocalProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// Registers the peer's class name in this process too. The plain lookup returns the local window,
// and walking on from it with FindWindowExW reaches the peer's window and then nothing.
// ERROR_SUCCESS shows the walk ended rather than failed.
TEST_F(StationTest, WindowsOfThisProcessComeFirst) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = LocalProc;
    windowClass.lpszClassName = kPeerClass;
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    const HWND local = CreateWindowExW(0, kPeerClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(local, nullptr);

    EXPECT_EQ(FindWindowW(kPeerClass, nullptr), local);
    EXPECT_EQ(FindWindowExW(nullptr, local, kPeerClass, nullptr), peer_->window);
    EXPECT_EQ(FindWindowExW(nullptr, peer_->window, kPeerClass, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    // Both processes serve a station now; messages still reach the peer.
    EXPECT_EQ(SendMessageW(peer_->window, kPeerAdd, 1, 1), 2);
    // Destroying the window and unregistering the class leave this process with no window of the
    // peer's class.
    ASSERT_TRUE(DestroyWindow(local));
    EXPECT_TRUE(UnregisterClassW(kPeerClass, nullptr));
}

TEST_F(StationTest, AHungReceiverTimesTheSenderOut) {
    // From here the peer's window procedure blocks inside kPeerHang until a line arrives on its
    // standard input.
    ASSERT_TRUE(PostMessageW(peer_->window, kPeerHang, 0, 0));
    ASSERT_EQ(peer_->ReadLine(), "hanging");

    DWORD_PTR result = 0xBAD;
    // The send gives up after 200 ms and returns 0 with ERROR_TIMEOUT, leaving result unchanged.
    EXPECT_EQ(SendMessageTimeoutW(peer_->window, kPeerAdd, 20, 1, SMTO_ABORTIFHUNG, 200, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(result, 0xBADu);
    // A post is taken by the peer's station thread even now.
    EXPECT_TRUE(PostMessageW(peer_->window, kPeerReport, 1, 2));

    // Releasing the peer lets it finish the hung message, then handle the queued post, and only
    // then answer the send with 20 + 2.
    peer_->WriteLine("release");
    EXPECT_EQ(peer_->ReadLine(), "released");
    EXPECT_EQ(peer_->ReadLine(), "posted 1 2");
    EXPECT_EQ(SendMessageW(peer_->window, kPeerAdd, 20, 2), 22);
}

TEST_F(StationTest, ADeadProcessesRegistrationIsIgnoredAndRemoved) {
    // The peer registered itself as windows/<pid>.rec in the state folder, and that record
    // survives SIGKILL. The lookups below treat the window as gone and fail with
    // ERROR_INVALID_WINDOW_HANDLE. Afterwards the dead peer's .lock, .sock and .rec files must all
    // be gone.
    const HWND window = peer_->window;
    const fs::path folder = fs::path(stateFolder_) / "windows";
    const std::string pid = std::to_string(peer_->pid);
    ASSERT_TRUE(fs::exists(folder / (pid + ".rec")));
    kill(peer_->pid, SIGKILL);
    EXPECT_EQ(peer_->Wait(), 128 + SIGKILL);
    // Its files outlive it; its lock does not.
    ASSERT_TRUE(fs::exists(folder / (pid + ".rec")));

    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageW(window, kPeerReport, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(window, kPeerAdd, 1, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(FindWindowW(kPeerClass, nullptr), nullptr);
    for (const char* suffix : {".lock", ".sock", ".rec"}) {
        EXPECT_FALSE(fs::exists(folder / (pid + suffix))) << suffix;
    }

    // A new peer registers cleanly beside the remains.
    auto next = Peer::Start(stateFolder_);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(FindWindowW(kPeerClass, nullptr), next->window);
}

} // namespace
} // namespace kalix::win32::testing
