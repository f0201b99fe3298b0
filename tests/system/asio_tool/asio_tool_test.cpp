// "kalix16 asio" as people run it: its own process against kalix16d at real-time pacing
// (the host must keep up with the device's periods for what it plays to come out whole).
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "platform/wire/admin_json.h"
#include "platform/wire/daemon_socket.h"
#include "platform/wire/state_folder.h"
#include "sim/wav_file.h"

namespace kalix::daemon_testing {
namespace {

using wire::JsonValue;

// Bound on how long SetUp polls the daemon's socket before failing the test.
constexpr auto kStartGuard = std::chrono::seconds(60);
constexpr uint32_t kRate = 44100;      // the device's rate at its start
constexpr int32_t kPlayFrames = 13230; // 0.3 s

// The result of one tool run. exit stays -1 when the tool could not be started, out holds its
// standard output lines each ended by "\n", and err holds the text of tool.err read after the run.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

class AsioToolTest : public DaemonTest {
protected:
    // Points this process at a fresh private state folder, then starts the daemon there at
    // real-time pacing with its errors in daemon.err. It polls the daemon socket every 20 ms until
    // a connection succeeds, and the assertion inside the loop ends SetUp with a failure and the
    // kernel log once 60 s have passed.
    void SetUp() override {
        char pattern[] = "/tmp/kx-asio-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        KxSetStateFolder(folder_);
        daemon_ = ChildProcess::Start({KX_DAEMON, "--foreground", "--pacing", "realtime", "--state", folder_},
                                      folder_, folder_ + "/daemon.err");
        ASSERT_NE(daemon_, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
        for (;;) {
            int error = 0;
            wire::UniqueFd socket(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
            if (socket.Valid()) {
                return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "kalix16d did not start: " << KernelLog();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The tool's path is put in front as argv[0], and its errors go to tool.err in the state
    // folder, which Run reads back once the tool has ended.
    std::unique_ptr<ChildProcess> StartTool(std::vector<std::string> args) {
        args.insert(args.begin(), KX_KALIX16_TOOL);
        return ChildProcess::Start(args, folder_, folder_ + "/tool.err");
    }

    Outcome Run(const std::vector<std::string>& args) {
        auto tool = StartTool(args);
        Outcome outcome;
        if (tool == nullptr) {
            return outcome;
        }
        // Collects standard output until ReadLine gives an empty string, then waits for the exit
        // status.
        for (std::string line = tool->ReadLine(); !line.empty(); line = tool->ReadLine()) {
            outcome.out += line + "\n";
        }
        outcome.exit = tool->Wait();
        std::ifstream err(folder_ + "/tool.err");
        std::stringstream text;
        text << err.rdbuf();
        outcome.err = text.str();
        return outcome;
    }

    // A two-channel 24-bit WAV whose samples tell their frame: frame f is f + 1 on the
    // left and -(f + 1) on the right.
    std::string FramePatternFile(uint32_t rate, int32_t frames) {
        // Each call writes the same pattern.wav path, so a later call replaces the earlier file.
        const std::string path = folder_ + "/pattern.wav";
        std::string error;
        auto writer = sim::WavWriter::Create(path, rate, error, 2);
        EXPECT_NE(writer, nullptr) << error;
        std::vector<int32_t> samples;
        for (int32_t f = 0; f < frames; ++f) {
            samples.push_back(f + 1);
            samples.push_back(-(f + 1));
        }
        EXPECT_TRUE(writer->Write(samples, error)) << error;
        EXPECT_TRUE(writer->Close(error)) << error;
        return path;
    }

    // Asks the tool's JSON info for the driver's preferred buffer size. The result is 0 when the
    // output does not parse, which the play test rejects with ASSERT_GT.
    int PreferredBufferSize() {
        const Outcome info = Run({"asio", "info", "--json"});
        std::string error;
        auto json = wire::ParseJson(info.out, &error);
        return json ? static_cast<int>(json->Find("buffer_size")->Find("preferred")->AsNumber()) : 0;
    }
};

// At its start the device offers 10 inputs, 8 outputs and 4 rates, all of them supported and
// exactly one of them current, with 44100 as that current rate.
TEST_F(AsioToolTest, InfoJsonTellsTheDriverItsChannelsRatesAndLatencies) {
    const Outcome info = Run({"asio", "info", "--json"});
    ASSERT_EQ(info.exit, 0) << info.err;
    std::string error;
    auto json = wire::ParseJson(info.out, &error);
    ASSERT_TRUE(json && json->IsObject()) << error << info.out;
    EXPECT_EQ(json->Find("driver")->AsString(), "QEL UKALIX16 ASIO DRIVER");
    EXPECT_TRUE(json->Find("version")->IsNumber());
    ASSERT_EQ(json->Find("inputs")->Items().size(), 10u);
    ASSERT_EQ(json->Find("outputs")->Items().size(), 8u);
    EXPECT_EQ(json->Find("outputs")->Items()[1].AsString(), "Out QEL KALIX16 1/2:R");
    const JsonValue* sizes = json->Find("buffer_size");
    EXPECT_GT(sizes->Find("preferred")->AsNumber(), 0);
    EXPECT_LE(sizes->Find("min")->AsNumber(), sizes->Find("preferred")->AsNumber());
    ASSERT_EQ(json->Find("rates")->Items().size(), 4u);
    // Counts the rates flagged current. A count other than 1 means the driver reports no rate, or
    // several rates, as the one in use.
    int current = 0;
    for (const JsonValue& rate : json->Find("rates")->Items()) {
        EXPECT_TRUE(rate.Find("supported")->AsBool());
        current += rate.Find("current")->AsBool() ? 1 : 0;
    }
    EXPECT_EQ(current, 1);
    EXPECT_EQ(json->Find("rate")->AsNumber(), kRate);
    EXPECT_GT(json->Find("input_latency")->AsNumber(), 0);
    EXPECT_GT(json->Find("output_latency")->AsNumber(), 0);
    ASSERT_FALSE(json->Find("clock_sources")->Items().empty());
    EXPECT_TRUE(json->Find("clock_sources")->Items()[0].Find("current")->AsBool());
}

TEST_F(AsioToolTest, PlayedFileComesOutOfOutputsOneAndTwoInItsUpper24Bits) {
    // The period bounds how much of the file the driver's pre-roll may leave out.
    const int period = PreferredBufferSize();
    ASSERT_GT(period, 0);
    const std::string source = FramePatternFile(kRate, kPlayFrames);
    const std::string capture = folder_ + "/capture.wav";
    // The simulator records the device's outputs into capture.wav from before the play until after
    // it. The first character of an admin reply is read as its status, with "0" meaning success.
    ASSERT_EQ(Admin({"sim", "capture", capture}).substr(0, 1), "0");
    const Outcome play = Run({"asio", "play", source});
    ASSERT_EQ(play.exit, 0) << play.err << KernelLog();
    ASSERT_EQ(Admin({"sim", "capture", "stop"}).substr(0, 1), "0");

    std::vector<int32_t> left;
    std::vector<int32_t> right;
    uint32_t rate = 0;
    std::string error;
    ASSERT_TRUE(sim::ReadAudioChannel(capture, 0, left, rate, error)) << error;
    ASSERT_TRUE(sim::ReadAudioChannel(capture, 1, right, rate, error)) << error;
    // Every frame that came out is the file's, both channels of the same frame, in order
    // and exact in the upper 24 bits. A half the host missed on a loaded machine plays
    // silence (a gap), never other data; after the driver's pre-roll the rest of the
    // file comes out whole.
    int32_t previous = 0;
    int32_t first = 0;
    int32_t played = 0;
    int32_t wrong = 0;
    // Frames silent on both channels are gaps and are skipped; every other frame must carry the
    // file's numbering.
    for (size_t at = 0; at < left.size(); ++at) {
        if (left[at] == 0 && right[at] == 0) {
            continue;
        }
        const int32_t frame = left[at];
        // A frame counts as wrong when it lies outside 1..kPlayFrames, when right is not minus
        // left, or when it does not exceed the previous heard frame. So left 5, 6, 9 with right
        // -5, -6, -9 gives 0 wrong (a gap), while 5, 5 or 6, 5 gives 1.
        wrong += frame < 1 || frame > kPlayFrames || right[at] != -frame || frame <= previous ? 1 : 0;
        // first is 0 until the first heard frame, and 0 works as "none yet" because the file's
        // frames start at 1.
        first = first == 0 ? frame : first;
        previous = frame;
        ++played;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(first, 1);
    // first - 1 frames were skipped at the start. With a preferred size of 256, up to 512 may be
    // missing.
    EXPECT_LE(first - 1, 2 * period) << "no more than the pre-roll is left out at the start";
    EXPECT_EQ(previous, kPlayFrames) << "the file plays to its end";
    // At least 6615 of the 13230 frames must have come out.
    EXPECT_GE(played, kPlayFrames / 2) << "most of the file came out";
}

TEST_F(AsioToolTest, UserErrorsGetOneLineAndANonZeroExit) {
    const std::string source = FramePatternFile(kRate, 64);
    const std::string oddRate = folder_ + "/odd.wav";
    {
        std::string error;
        auto writer = sim::WavWriter::Create(oddRate, 22050, error, 1);
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->Write(std::vector<int32_t>(64, 1), error) && writer->Close(error));
    }
    // Each case gives the arguments, the expected exit status and text that the error output must
    // contain. In these cases 1 goes with a bad port, channel count, rate or file, and 2 with a
    // malformed command line.
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string message;
    } cases[] = {
        {{"asio", "play", source, "--outputs", "9"}, 1, "unknown output \"9\""},
        {{"asio", "play", source, "--outputs", "1"}, 1, "2 channels but 1 outputs"},
        {{"asio", "play", oddRate}, 1, "22050 Hz is not supported"},
        {{"asio", "play", folder_ + "/missing.wav"}, 1, "cannot read"},
        {{"asio", "record", folder_ + "/r.wav", "--inputs", "11", "--seconds", "1"},
         1,
         "unknown input \"11\""},
        {{"asio", "record", folder_ + "/r.wav", "--seconds", "1"}, 2, "--inputs and --seconds are required"},
        {{"asio", "record", folder_ + "/r.wav", "--inputs", "1", "--seconds", "0"}, 2, "positive number"},
        {{"asio", "play", source, "--bogus"}, 2, "unknown option --bogus"},
        {{"asio", "dance"}, 2, "unknown asio command"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.exit, c.exit) << c.args[1] << " " << c.message;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        // The error output must begin with this prefix, that is, be found at offset 0.
        EXPECT_EQ(outcome.err.find("kalix16: asio"), 0u) << outcome.err;
    }
}

// Runs two rounds: a host killed outright, then a host interrupted as Ctrl-C would.
TEST_F(AsioToolTest, SecondHostIsRefusedAndAKilledOrInterruptedHostLeavesTheEngineIdle) {
    const std::string source = FramePatternFile(kRate, kPlayFrames);
    auto observer = OpenClient();
    ASSERT_NE(observer, nullptr);
    for (int signal : {SIGKILL, SIGINT}) {
        auto looping = StartTool({"asio", "play", source, "--loop"});
        ASSERT_NE(looping, nullptr);
        // Waits until the observer sees the ASIO client kind active, so the second play surely
        // finds the engine taken.
        ASSERT_EQ(AskUntil(*observer, "activekind", "ok 3"), "ok 3") << KernelLog();

        // The second play fails with status 1 and the driver's refusal while the looping one holds
        // the engine.
        const Outcome second = Run({"asio", "play", source});
        EXPECT_EQ(second.exit, 1);
        EXPECT_NE(second.err.find("kalix16: asio play: the ASIO driver refused to start: "),
                  std::string::npos)
            << second.err;

        looping->Signal(signal);
        // A SIGKILL'd tool reports 128 + 9 = 137. On SIGINT the tool ends its own stream and exits
        // 0.
        EXPECT_EQ(looping->Wait(), signal == SIGKILL ? 128 + SIGKILL : 0) << "Ctrl-C stops cleanly";
        // Whichever way the host ended, the engine must fall back to no active client.
        EXPECT_EQ(AskUntil(*observer, "activekind", "ok 0"), "ok 0");
    }
    // After both rounds, an ordinary play must get the engine and succeed.
    const Outcome again = Run({"asio", "play", source});
    EXPECT_EQ(again.exit, 0) << again.err;
}

TEST_F(AsioToolTest, RecordWritesTheInputsTonesAs24BitWav) {
    // Inputs 1 and 2 of the command line are simulator inputs 0 and 1, fed a 1000 Hz tone at -6
    // dBFS and a 3000 Hz tone at -12 dBFS.
    ASSERT_EQ(Admin({"sim", "input", "0", "tone", "1000", "-6"}).substr(0, 1), "0");
    ASSERT_EQ(Admin({"sim", "input", "1", "tone", "3000", "-12"}).substr(0, 1), "0");
    const std::string path = folder_ + "/recorded.wav";
    const Outcome record = Run({"asio", "record", path, "--inputs", "1,2", "--seconds", "0.5"});
    ASSERT_EQ(record.exit, 0) << record.err;
    const struct {
        unsigned channel;
        double frequency;
        double dbfs;
    } expected[] = {{0, 1000.0, -6.0}, {1, 3000.0, -12.0}};
    for (const auto& e : expected) {
        std::vector<int32_t> samples;
        uint32_t rate = 0;
        std::string error;
        ASSERT_TRUE(sim::ReadAudioChannel(path, e.channel, samples, rate, error)) << error;
        EXPECT_EQ(rate, kRate);
        // 0.5 s at 44100 Hz is 22050 frames per channel.
        EXPECT_EQ(samples.size(), kRate / 2);
        // The tone after the pipeline's first periods of silence: its rising zero
        // crossings tell the frequency, its peak the level.
        const size_t from = samples.size() / 2;
        int crossings = 0;
        int32_t peak = 0;
        for (size_t i = from + 1; i < samples.size(); ++i) {
            crossings += samples[i - 1] < 0 && samples[i] >= 0 ? 1 : 0;
            peak = std::max(peak, std::abs(samples[i]));
        }
        const double seconds = static_cast<double>(samples.size() - from) / rate;
        EXPECT_NEAR(crossings / seconds, e.frequency, e.frequency * 0.02);
        // 8388607 is the 24-bit full scale, 2^23 - 1. A -6 dBFS peak is about 0.501 of it, roughly
        // 4.2 million.
        EXPECT_NEAR(20.0 * std::log10(peak / 8388607.0), e.dbfs, 0.2);
    }
}

TEST_F(AsioToolTest, RoundtripFindsTheSignalThroughTheLoopbackAtTheAskedRateAndLatency) {
    // The asked rate and latency must come back in the JSON as given, and the driver must report
    // the asked latency as its input latency.
    const Outcome trip = Run({"asio", "roundtrip", "--rate", "48000", "--latency", "128", "--json"});
    ASSERT_EQ(trip.exit, 0) << trip.err << KernelLog();
    std::string error;
    auto json = wire::ParseJson(trip.out, &error);
    ASSERT_TRUE(json && json->IsObject()) << error << trip.out;
    EXPECT_EQ(json->Find("rate")->AsNumber(), 48000);
    EXPECT_EQ(json->Find("latency")->AsNumber(), 128);
    EXPECT_EQ(json->Find("reported_input_latency")->AsNumber(), 128);
    // A sample needs at least its whole input half to come back.
    EXPECT_GE(json->Find("measured_frames")->AsNumber(), 128);
    EXPECT_GT(json->Find("minimum_frames")->AsNumber(), 128);

    // Input 11 lies beyond the 10 inputs, giving status 1. A latency of 16 is below the 32 to 1024
    // range, giving status 2 as a command-line error.
    const Outcome unknown = Run({"asio", "roundtrip", "--input", "11"});
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_NE(unknown.err.find("unknown input \"11\""), std::string::npos) << unknown.err;
    const Outcome latency = Run({"asio", "roundtrip", "--latency", "16"});
    EXPECT_EQ(latency.exit, 2);
    EXPECT_NE(latency.err.find("--latency takes 32 to 1024 frames"), std::string::npos) << latency.err;
}

TEST_F(AsioToolTest, DriverAndEngineSurviveAFaultyHostWithTheEffectsCounted) {
    // 4410 frames is 0.1 s at 44100 Hz.
    const std::string source = FramePatternFile(kRate, 4410);
    // Two faulty hosts run in turn, each monitored for one second: one skips the output-ready
    // call, the other sleeps 20 ms in each callback.
    for (const std::vector<std::string>& fault : {std::vector<std::string>{"--skip-output-ready"},
                                                  std::vector<std::string>{"--slow-callback", "20"}}) {
        std::vector<std::string> args = {"asio", "monitor", "--seconds", "1", "--json"};
        args.insert(args.end(), fault.begin(), fault.end());
        const Outcome monitor = Run(args);
        ASSERT_EQ(monitor.exit, 0) << monitor.err << KernelLog();
        std::string error;
        auto json = wire::ParseJson(monitor.out, &error);
        ASSERT_TRUE(json && json->IsObject()) << error << monitor.out;
        EXPECT_GT(json->Find("buffer_switches")->AsNumber(), 0);
        EXPECT_TRUE(json->Find("periods_missed")->IsNumber());
        EXPECT_GT(json->Find("period_ms")->AsNumber(), 0);
        EXPECT_GT(json->Find("interval_median_ms")->AsNumber(), 0);
        // The interval statistics must be ordered as median ≤ p99 ≤ max.
        EXPECT_LE(json->Find("interval_median_ms")->AsNumber(), json->Find("interval_p99_ms")->AsNumber());
        EXPECT_LE(json->Find("interval_p99_ms")->AsNumber(), json->Find("interval_max_ms")->AsNumber());
        // fault[0] names the mode, and only the slow callback has a lower bound on its intervals.
        if (fault[0] == "--slow-callback") {
            // A callback that sleeps longer than the period cannot come faster than its sleep.
            EXPECT_GE(json->Find("interval_median_ms")->AsNumber(), 20.0);
            EXPECT_GT(json->Find("periods_missed")->AsNumber(), 0) << "the engine's periods it slept through";
        }
        // After each faulty host, a normal play must succeed, so neither the driver nor the engine
        // is left stuck.
        const Outcome play = Run({"asio", "play", source});
        EXPECT_EQ(play.exit, 0) << fault[0] << ": " << play.err;
    }
}

} // namespace
} // namespace kalix::daemon_testing
