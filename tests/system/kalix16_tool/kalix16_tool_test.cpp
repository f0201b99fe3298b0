// The kalix16 program as people run it: its own process against a kalix16d it starts
// itself, on a state folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wire/admin_json.h"
#include "sim/wav_file.h"

namespace {

using kalix::wire::JsonValue;

// Exit status and captured streams of one tool run; exit stays -1 when the child did not end
// through exit, for example when a signal killed it.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as text; a file that cannot be opened gives an empty string rather than an
// error.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class Kalix16ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern names the newly made folder afterwards;
        // state_ is only a path under it, which SetUp does not create.
        char pattern[] = "/tmp/kalix16-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        state_ = folder_ + "/state";
    }

    void TearDown() override {
        // Whatever the test did, no daemon outlives it.
        if (std::filesystem::exists(state_ + "/kalix16d.sock")) {
            Run({"down"});
        }
        // Removal comes after down because the state folder and the out/err captures all live
        // under folder_.
        std::filesystem::remove_all(folder_);
    }

    // Runs kalix16 with `args` on the test's state folder and waits for it.
    Outcome Run(const std::vector<std::string>& args) {
        // Both capture files are reused and truncated on every Run, so each Outcome holds only its
        // own run's output.
        const std::string outPath = folder_ + "/out.txt";
        const std::string errPath = folder_ + "/err.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // The tool finds its state folder through KALIX16_STATE; the 1 overwrites any value
            // inherited from the test's environment.
            setenv("KALIX16_STATE", state_.c_str(), 1);
            // Working in the test folder makes relative paths given to the tool, such as take.wav,
            // land there; 126 keeps a failed chdir apart from 127, a failed exec.
            if (chdir(folder_.c_str()) != 0) {
                _exit(126);
            }
            // argv[0] is the tool's path; the pointers into args stay valid in the child until
            // execv replaces it.
            std::vector<char*> argv = {const_cast<char*>(KX_KALIX16_TOOL)};
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(KX_KALIX16_TOOL, argv.data());
            _exit(127);
        }
        Outcome outcome;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal reports -1, so no exit code check can pass by accident.
        outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
        return outcome;
    }

    JsonValue StatusJson() {
        const Outcome status = Run({"status", "--json"});
        EXPECT_EQ(status.exit, 0) << status.err;
        std::string error;
        std::optional<JsonValue> parsed = kalix::wire::ParseJson(status.out, &error);
        EXPECT_TRUE(parsed && parsed->IsObject()) << error << ": " << status.out;
        return parsed ? std::move(*parsed) : JsonValue();
    }

    // The static null value lets a missing devices array or an index past its end still return a
    // reference that stays valid.
    static const JsonValue& Device(const JsonValue& status, size_t index) {
        static const JsonValue kNull;
        const JsonValue* devices = status.Find("devices");
        return devices != nullptr && index < devices->Items().size() ? devices->Items()[index] : kNull;
    }

    std::string folder_;
    std::string state_;
};

TEST_F(Kalix16ToolTest, UpStatusUnplugPlugDown) {
    Outcome up = Run({"up", "--devices", "1"});
    ASSERT_EQ(up.exit, 0) << up.err;
    EXPECT_NE(up.out.find("kalix16d is running"), std::string::npos) << up.out;
    // A second up on a running daemon is not an error: it exits 0 and says so.
    up = Run({"up"});
    EXPECT_EQ(up.exit, 0) << up.err;
    EXPECT_NE(up.out.find("already running"), std::string::npos) << up.out;

    JsonValue status = StatusJson();
    const JsonValue& device = Device(status, 0);
    EXPECT_EQ(device.Find("index")->AsNumber(), 0);
    EXPECT_EQ(device.Find("pnp_state")->AsString(), "started");
    // Only the presence and numeric type of these fields are checked, not their values.
    for (const char* key : {"sample_rate", "latency", "irp_buffers"}) {
        ASSERT_NE(device.Find(key), nullptr) << key;
        EXPECT_TRUE(device.Find(key)->IsNumber()) << key;
    }
    EXPECT_TRUE(device.Find("streaming")->AsBool());
    EXPECT_TRUE(device.Find("transfers")->Find("out")->IsNumber());
    EXPECT_TRUE(device.Find("transfers")->Find("in")->IsNumber());
    EXPECT_EQ(device.Find("firmware")->Find("revision")->AsString(), "A");
    EXPECT_EQ(device.Find("output_gain")->Items().size(), 8u);
    ASSERT_TRUE(device.Find("levels")->IsObject()) << WriteJson(device);
    EXPECT_EQ(device.Find("levels")->Find("in")->Items().size(), 16u);
    EXPECT_EQ(device.Find("levels")->Find("out")->Items().size(), 8u);
    EXPECT_EQ(device.Find("driver_version")->AsString(), "1.6");

    const Outcome table = Run({"status"});
    EXPECT_EQ(table.exit, 0) << table.err;
    EXPECT_NE(table.out.find("started"), std::string::npos) << table.out;

    Outcome unplug = Run({"unplug", "0"});
    ASSERT_EQ(unplug.exit, 0) << unplug.err;
    EXPECT_EQ(unplug.out, "device 0 unplugged\n");
    status = StatusJson();
    EXPECT_EQ(Device(status, 0).Find("pnp_state")->AsString(), "unplugged");
    EXPECT_TRUE(Device(status, 0).Find("levels")->IsNull());
    // Unplugging a device that is already unplugged fails with exit 1 and a message on stderr.
    unplug = Run({"unplug", "0"});
    EXPECT_EQ(unplug.exit, 1);
    EXPECT_EQ(unplug.err, "kalix16: device 0 is already unplugged\n");

    // Plug without an index adds a new device; the unplugged device 0 keeps its place, so the new
    // one is device 1.
    const Outcome plug = Run({"plug"});
    ASSERT_EQ(plug.exit, 0) << plug.err;
    EXPECT_EQ(plug.out, "device 1 plugged in\n");
    EXPECT_EQ(Device(StatusJson(), 1).Find("pnp_state")->AsString(), "started");

    const Outcome down = Run({"down"});
    EXPECT_EQ(down.exit, 0) << down.err;
    // Down leaves neither the socket nor the pid file behind.
    EXPECT_FALSE(std::filesystem::exists(state_ + "/kalix16d.sock"));
    EXPECT_FALSE(std::filesystem::exists(state_ + "/kalix16d.pid")) << "the daemon has ended";
}

TEST_F(Kalix16ToolTest, TimedCaptureWritesTheOutputsThroughTheDaemon) {
    ASSERT_EQ(Run({"up", "--pacing", "fast"}).exit, 0);
    // 0.05 seconds gives the expected 2205 frames at 44100 frames per second (0.05 × 44100 =
    // 2205).
    const Outcome capture = Run({"sim", "capture", "take.wav", "0.05"});
    ASSERT_EQ(capture.exit, 0) << capture.err;
    // The relative path is the tool's, not the daemon's.
    EXPECT_NE(capture.out.find("recorded 2205 frames"), std::string::npos) << capture.out;
    std::vector<int32_t> samples;
    uint32_t rate = 0;
    std::string error;
    // The file is read from the test folder, where the tool ran, and only channel 7 is taken from
    // it.
    ASSERT_TRUE(kalix::sim::ReadAudioChannel(folder_ + "/take.wav", 7, samples, rate, error)) << error;
    EXPECT_EQ(samples.size(), 2205u);
    EXPECT_EQ(Run({"down"}).exit, 0);
}

TEST_F(Kalix16ToolTest, FailuresAndMisuseExitWithTheirStatusAndAMessage) {
    // Exit 1 marks a command that failed at run time, here always because no daemon is up; exit 2
    // marks misuse of the command line.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err; // start of stderr
    };
    const Case cases[] = {
        {{"down"}, 1, "kalix16: kalix16d is not running (no socket at " + state_ + "/kalix16d.sock)"},
        {{"status"}, 1, "kalix16: kalix16d is not running (state folder " + state_ + ")"},
        {{"plug"}, 1, "kalix16: kalix16d is not running"},
        {{}, 2, "kalix16: no command given"},
        {{"frob"}, 2, "kalix16: unknown command \"frob\""},
        {{"--colour"}, 2, "kalix16: unknown option --colour"},
        {{"up", "--devices", "9"}, 2, "kalix16: up: --devices takes 0 to 8, not \"9\""},
        {{"up", "--pacing", "stepped"}, 2, "kalix16: up: --pacing takes realtime or fast, not \"stepped\""},
        {{"status", "--xml"}, 2, "kalix16: status: unknown argument --xml"},
        {{"sim", "input", "99", "silence"}, 2, "kalix16: sim input: 99 is not an input port (0..15)"},
        {{"down", "now"}, 2, "kalix16: down takes no arguments"},
    };
    // This test never starts a daemon, so every case runs against an absent one.
    for (const Case& c : cases) {
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.exit, c.exit) << c.err;
        // Only the start of stderr is compared, so the text may go on after the expected prefix.
        EXPECT_TRUE(outcome.err.starts_with(c.err)) << outcome.err;
    }
    // Help is not misuse: it exits 0 and writes to stdout.
    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_TRUE(help.out.starts_with("usage: kalix16 ")) << help.out;
    const Outcome verbHelp = Run({"sim", "--help"});
    EXPECT_EQ(verbHelp.exit, 0);
    EXPECT_NE(verbHelp.out.find("kalix16 sim capture"), std::string::npos) << verbHelp.out;
}

} // namespace
