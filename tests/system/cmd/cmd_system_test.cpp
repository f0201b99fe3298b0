// The built Kalix16Cmd against kalix16d (fast pacing) in a temporary state folder: the
// volume reaches the simulated device as the daemon reports it, settings documents and
// snapshots round-trip, and every failure ends with its exit status.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/win32/daemon_admin.h"
#include "platform/wire/admin_json.h"
#include "platform/wire/state_folder.h"

// The POSIX process environment, copied by EnvironmentWith for each child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Guards against a process that stopped answering; nothing expected takes this long.
constexpr int kGuardMs = 30'000;

// Holds what a spawned program ended with and everything it wrote on its two pipes.
struct ProcessResult {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Retries waitpid when a signal interrupts it. An exit with 4 gives 4, and a kill by SIGTERM (15)
// gives 143.
int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's environment is KALIX16_STATE set to stateFolder first, then every parent entry
// except an inherited KALIX16_STATE, so the child never sees two. 14 is the length of
// "KALIX16_STATE=".
std::vector<std::string> EnvironmentWith(const std::string& stateFolder) {
    std::vector<std::string> environment{"KALIX16_STATE=" + stateFolder};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KALIX16_STATE=", 14) != 0) {
            environment.emplace_back(*entry);
        }
    }
    return environment;
}

// Starts `program` with `args` in the state folder, its output and errors on pipes.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& stateFolder,
            int* out, int* err) {
    // The pipes are close-on-exec, so the child keeps only the ends dup2'd onto its standard
    // output and errors, because dup2 clears the flag on the new descriptor.
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // envp and argv point into environment and words, which stay alive until posix_spawn has
    // returned.
    std::vector<std::string> environment = EnvironmentWith(stateFolder);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends at once, so reading sees end of file when the child, the
    // last holder, exits.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return -1;
    }
    *out = outPipe[0];
    *err = errPipe[0];
    return pid;
}

// Everything a finished process wrote on both pipes (closes them).
void Drain(int out, int err, std::string* outText, std::string* errText) {
    // A descriptor of -1 is ignored by poll, and open counts the pipes given. The loop ends when
    // both reach end of file or fail, or when 30 s pass with nothing readable; any pipe still open
    // is then closed below.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[2] = {outText, errText};
    int open = (out >= 0 ? 1 : 0) + (err >= 0 ? 1 : 0);
    while (open > 0 && poll(fds, 2, kGuardMs) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
}

class CmdSystemTest : public ::testing::Test {
protected:
    // Starts the daemon at fast pacing with its standard output closed at once. Its errors are
    // read until "serving on" appears, and the search runs on the collected text because a chunk
    // may split the phrase.
    void SetUp() override {
        char pattern[] = "/tmp/kx-cmd-system-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        KxSetStateFolder(folder_);
        int out = -1;
        daemon_ = Spawn(KX_DAEMON_PROGRAM, {"--foreground", "--pacing", "fast"}, folder_, &out, &daemonErr_);
        ASSERT_GT(daemon_, 0);
        close(out);
        // Foreground, the daemon says on its errors when it serves.
        std::string said;
        pollfd readable{daemonErr_, POLLIN, 0};
        while (said.find("serving on") == std::string::npos && poll(&readable, 1, kGuardMs) > 0) {
            char chunk[256];
            const ssize_t got = read(daemonErr_, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            said.append(chunk, static_cast<size_t>(got));
        }
        ASSERT_NE(said.find("serving on"), std::string::npos) << said;
    }

    // Sends SIGTERM and drains the daemon's errors to end of file, then requires exit 0 with the
    // drained text as the failure message. The process's state folder setting is cleared before
    // the folder is removed.
    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            std::string rest;
            std::string ignored;
            Drain(-1, daemonErr_, &ignored, &rest);
            EXPECT_EQ(WaitFor(daemon_), 0) << rest;
        }
        KxSetStateFolder("");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Runs the command in this test's state folder unless another folder is given, and one with no
    // daemon lets a test see the no-device path.
    ProcessResult RunCmd(const std::vector<std::string>& args, const std::string& stateFolder = {}) {
        ProcessResult result;
        int out = -1;
        int err = -1;
        const pid_t pid =
            Spawn(KX_CMD_PROGRAM, args, stateFolder.empty() ? folder_ : stateFolder, &out, &err);
        if (pid < 0) {
            ADD_FAILURE() << "cannot start " << KX_CMD_PROGRAM;
            return result;
        }
        Drain(out, err, &result.out, &result.err);
        result.status = WaitFor(pid);
        return result;
    }

    // Output gains of device 0 as the daemon reports them; empty when it cannot say.
    std::vector<int> OutputGains() {
        int status = -1;
        std::string text;
        std::string error;
        if (!KxDaemonAdminCommand({"status"}, &status, &text, &error) || status != 0) {
            ADD_FAILURE() << "status: " << error << text;
            return {};
        }
        const std::optional<kalix::wire::JsonValue> json = kalix::wire::ParseJson(text, &error);
        const kalix::wire::JsonValue* devices = json ? json->Find("devices") : nullptr;
        if (devices == nullptr || devices->Items().empty()) {
            ADD_FAILURE() << "no device in " << text;
            return {};
        }
        const kalix::wire::JsonValue* gains = devices->Items()[0].Find("output_gain");
        std::vector<int> values;
        if (gains != nullptr) {
            for (const kalix::wire::JsonValue& gain : gains->Items()) {
                values.push_back(static_cast<int>(gain.AsNumber(-1)));
            }
        }
        return values;
    }

    // The gain of `port` once the device has played the frame that sets it to `gain`
    // (the frame travels in OUT packets after the command has ended); the last gain
    // seen when it never does.
    int GainOnceSet(unsigned port, int gain) {
        int seen = -1;
        // Makes up to 3000 tries 10 ms apart, about 30 s in all. It returns -1 at once when the
        // daemon reports no gain for the port.
        for (int attempt = 0; attempt < kGuardMs / 10; ++attempt) {
            const std::vector<int> gains = OutputGains();
            if (gains.size() <= port) {
                return -1;
            }
            seen = gains[port];
            if (seen == gain) {
                break;
            }
            usleep(10'000);
        }
        return seen;
    }

    std::string ReadText(const std::string& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string folder_;
    pid_t daemon_ = -1;
    int daemonErr_ = -1;
};

// Command-line port 3 is gains[2]. Ports count from 1 on the command line and from 0 in the
// status.
TEST_F(CmdSystemTest, VolumeReachesTheDevicesGain) {
    ProcessResult result = RunCmd({"VOL", "3", "50"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The command prints the new volume as "VOLUME <port> - <value>".
    EXPECT_EQ(result.out, "VOLUME 3 - 50\n");
    EXPECT_EQ(GainOnceSet(2, 50), 50);

    result = RunCmd({"vol", "3", "0"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(GainOnceSet(2, 0), 0);
    const std::vector<int> gains = OutputGains();
    // The device reports 8 output gains, and port 1 is still 127, so only port 3 changed.
    ASSERT_EQ(gains.size(), 8u);
    EXPECT_EQ(gains[0], 127) << "another port changed";
}

// The document and the registry snapshot must each restore routing exactly: changed routing is
// reloaded and saved again, and the text must equal the first save.
TEST_F(CmdSystemTest, SettingsRoundTripThroughADocumentAndASnapshot) {
    const std::string first = folder_ + "/first.xml";
    const std::string second = folder_ + "/second.xml";
    ASSERT_EQ(RunCmd({"ROUT", "4", "7"}).status, 0);
    ProcessResult result = RunCmd({"SAVE", "XML", first});
    EXPECT_EQ(result.status, 0) << result.err;
    // XML_PARSE_NONET stops libxml2 from network access while it checks that the document is
    // well-formed.
    xmlDocPtr document = xmlReadFile(first.c_str(), nullptr, XML_PARSE_NONET);
    EXPECT_NE(document, nullptr) << "not well-formed";
    xmlFreeDoc(document);
    // ROUT 4 7 shows in the document as port 3 with source 6, its 0-based form.
    EXPECT_NE(ReadText(first).find("<port id=\"3\" source_port_id=\"6\""), std::string::npos)
        << ReadText(first);

    result = RunCmd({"SAVE", "REG", "system"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Successfull created: Software\\QEL\\KALIX16_CMD\\SYSTEM regkey\n");

    ASSERT_EQ(RunCmd({"ROUT", "4", "1"}).status, 0);
    result = RunCmd({"LOAD", "XML", first});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(RunCmd({"SAVE", "XML", second}).status, 0);
    EXPECT_EQ(ReadText(second), ReadText(first));

    ASSERT_EQ(RunCmd({"ROUT", "4", "2"}).status, 0);
    // Saved as "system" and loaded as "System": the command's output shows the key upper-cased
    // either way.
    result = RunCmd({"LOAD", "REG", "System"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Successfull read from : Software\\QEL\\KALIX16_CMD\\SYSTEM\\Mixer regkey\n");
    ASSERT_EQ(RunCmd({"SAVE", "XML", second}).status, 0);
    EXPECT_EQ(ReadText(second), ReadText(first));
}

// Status 1 goes with bad usage, 3 with an out-of-range or invalid value, 4 with a file or registry
// failure, and 2 with no device. outStart is the required start of standard output, and "" accepts
// any.
TEST_F(CmdSystemTest, FailuresEndWithTheirExitStatus) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* outStart;
    } cases[] = {
        {{"VOL", "1"}, 1, "KALIX16 CMD interface Version 0.9\n"},
        {{"PLAY", "1", "2"}, 1, "Wrong option\n"},
        {{"SAVE", "TXT", "x"}, 1, ""},
        {{"VOL", "9", "1"}, 3, "Value out of range ( 1,8) Value: 9\n"},
        {{"ROUT", "1", "x5"}, 3, "Invalid argument: X5\n"},
        {{"LOAD", "XML", "/nonexistent/kalix16.xml"}, 4, "Path not found !\n"},
        {{"LOAD", "REG", "never-saved"},
         4,
         "Reading Software\\QEL\\KALIX16_CMD\\NEVER-SAVED\\Mixer failed\n"},
        {{"SAVE", "XML", "/nonexistent/kalix16.xml"}, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ProcessResult result = RunCmd(c.args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // rfind(prefix, 0) == 0 holds exactly when the output starts with the prefix.
        EXPECT_EQ(result.out.rfind(c.outStart, 0), 0u) << result.out;
    }

    // A state folder without a daemon has no device.
    const std::string empty = folder_ + "/elsewhere";
    // The new folder has no daemon socket, so the command finds no device.
    fs::create_directory(empty);
    const ProcessResult result = RunCmd({"VOL", "1", "5"}, empty);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out.rfind("No device found\nKALIX16 CMD interface Version 0.9\n", 0), 0u) << result.out;
}

TEST_F(CmdSystemTest, SaveThatFailsPartWayLeavesThePreviousDocumentWhole) {
    const std::string path = folder_ + "/s.xml";
    ASSERT_EQ(RunCmd({"SAVE", "XML", path}).status, 0);
    const std::string before = ReadText(path);
    ASSERT_EQ(RunCmd({"ROUT", "2", "5"}).status, 0);

    // No file may grow (as on a full disk); the signal that would say so is ignored, and
    // both are inherited by the command.
    rlimit saved{};
    // A file-size limit of 0 makes any write that grows a file fail. With SIGXFSZ ignored, the
    // command sees a write error instead of being killed, and both settings pass through
    // posix_spawn.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const sighandler_t oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    const ProcessResult result = RunCmd({"SAVE", "XML", path});
    // Restored right after the run, so the test itself can read and the daemon's later work is
    // unaffected.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(result.status, 4) << result.out << result.err;
    EXPECT_EQ(ReadText(path), before);
    // No temporary "s.xml." file may be left beside the document.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().filename().string().find("s.xml."), std::string::npos)
            << "left behind: " << entry.path();
    }
}

TEST_F(CmdSystemTest, LoadReadsAFifoOnceWithTheSameResultAsTheFile) {
    const std::string file = folder_ + "/s.xml";
    const std::string fifo = folder_ + "/s.fifo";
    ASSERT_EQ(RunCmd({"ROUT", "3", "6"}).status, 0);
    ASSERT_EQ(RunCmd({"SAVE", "XML", file}).status, 0);
    const std::string document = ReadText(file);
    const ProcessResult fromFile = RunCmd({"LOAD", "XML", file});
    ASSERT_EQ(fromFile.status, 0) << fromFile.out << fromFile.err;

    // Loads the same document through a FIFO, which can be read only once, and expects the same
    // output as from the file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    // Writes the document once; should the command open the FIFO again, it gets empty
    // documents (and fails) instead of waiting for a writer for ever.
    std::thread writer([&] {
        bool first = true;
        while (!done) {
            // The first open blocks until the command opens the FIFO for reading. Later
            // non-blocking opens fail while nobody reads and are retried every 10 ms, and one that
            // succeeds closes at once, giving any reader an empty document.
            const int fd = open(fifo.c_str(), first ? O_WRONLY : O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                usleep(10'000);
                continue;
            }
            if (first) {
                EXPECT_EQ(write(fd, document.data(), document.size()), static_cast<ssize_t>(document.size()));
                first = false;
            }
            close(fd);
        }
    });
    const ProcessResult fromFifo = RunCmd({"LOAD", "XML", fifo});
    // The writer thread stops only after the command has ended, and is joined before the results
    // are checked.
    done = true;
    writer.join();
    EXPECT_EQ(fromFifo.status, 0) << fromFifo.out << fromFifo.err;
    EXPECT_EQ(fromFifo.out, fromFile.out);
}

// Four VOL commands run at once in each round, each with its own value c * 20 + round. Round 2 for
// channel 3 gives 62, which must appear as port 2 with source 2 and volume 62.
TEST_F(CmdSystemTest, ConcurrentVolumeChangesAreNotLost) {
    constexpr int kRounds = 3;
    constexpr int kChannels = 4;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        struct Running {
            pid_t pid;
            int out;
            int err;
        } running[kChannels];
        // All four children are started before any is read, so their requests overlap.
        for (int c = 1; c <= kChannels; ++c) {
            Running& run = running[c - 1];
            run.pid = Spawn(KX_CMD_PROGRAM, {"VOL", std::to_string(c), std::to_string(c * 20 + round)},
                            folder_, &run.out, &run.err);
            ASSERT_GT(run.pid, 0);
        }
        // Each child's pipes are drained before it is waited for, so a child never blocks on a
        // full pipe.
        for (Running& run : running) {
            ProcessResult result;
            Drain(run.out, run.err, &result.out, &result.err);
            EXPECT_EQ(WaitFor(run.pid), 0) << result.out << result.err;
        }
        const std::string saved = folder_ + "/v.xml";
        // The saved document is where every channel's volume must show, so a change lost to a
        // concurrent one would be missing.
        ASSERT_EQ(RunCmd({"SAVE", "XML", saved}).status, 0);
        const std::string document = ReadText(saved);
        for (int c = 1; c <= kChannels; ++c) {
            const int volume = c * 20 + round;
            EXPECT_NE(document.find("<port id=\"" + std::to_string(c - 1) + "\" source_port_id=\"" +
                                    std::to_string(c - 1) + "\" volume=\"" + std::to_string(volume) + "\""),
                      std::string::npos)
                << "channel " << c << " in the record:\n"
                << document;
        }
    }
}

} // namespace
