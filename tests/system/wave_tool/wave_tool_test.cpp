// kalix16 wave as people and scripts run it: its own process against a kalix16d it
// starts itself (fast pacing), on a state folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wire/admin_json.h"
#include "sim/wav_file.h"

namespace {

using kalix::wire::JsonValue;

// Result of one tool run. exit stays -1 when the child ended by a signal instead of exiting. out
// and err hold whatever the child wrote to its redirected standard output and error.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Returns the whole file as text. A file that cannot be opened or is still empty gives an empty
// string, which the polling loops below read as "nothing written yet".
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test runs in its own temporary folder, with the daemon's state folder inside it, so tests
// share no daemon, socket or files. Every tool process goes through Start, so it sees that state
// folder.
class WaveToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so after the call pattern holds the folder
        // actually created.
        char pattern[] = "/tmp/kalix16-wave-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        state_ = folder_ + "/state";
    }

    void TearDown() override {
        // The socket file is taken as the sign that the test brought the daemon up. "down" stops
        // the daemon before the folder it lives in is deleted; tests that never ran "up" skip this
        // step.
        if (std::filesystem::exists(state_ + "/kalix16d.sock")) {
            Run({"down"});
        }
        std::filesystem::remove_all(folder_);
    }

    // Starts kalix16 with `args` without waiting.
    pid_t Start(const std::vector<std::string>& args, const std::string& outPath,
                const std::string& errPath) {
        // In the child, the redirections, environment and working directory are set before execv
        // so they carry over into the tool. A failed chdir exits 126 and a failed execv exits 127,
        // and Run reports either as the exit code.
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            setenv("KALIX16_STATE", state_.c_str(), 1);
            if (chdir(folder_.c_str()) != 0) {
                _exit(126);
            }
            // argv[0] is the tool's own path. The const_casts only satisfy execv's signature, and
            // the pointers into args stay valid until execv replaces the process.
            std::vector<char*> argv = {const_cast<char*>(KX_KALIX16_TOOL)};
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(KX_KALIX16_TOOL, argv.data());
            _exit(127);
        }
        return pid;
    }

    // Every Run reuses out.txt and err.txt and truncates them, so an Outcome holds only this run's
    // output. The files are read only after waitpid, so the child has finished writing.
    Outcome Run(const std::vector<std::string>& args) {
        const std::string outPath = folder_ + "/out.txt";
        const std::string errPath = folder_ + "/err.txt";
        const pid_t pid = Start(args, outPath, errPath);
        Outcome outcome;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
        return outcome;
    }

    std::string folder_;
    std::string state_;
};

// Linear search that returns the first filter whose "name" matches, or nullptr when none does.
// Every filter is expected to carry a "name" member, because Find's result is dereferenced without
// a check.
const JsonValue* FilterNamed(const JsonValue& filters, const std::string& name) {
    for (const JsonValue& filter : filters.Items()) {
        if (filter.Find("name")->AsString() == name) {
            return &filter;
        }
    }
    return nullptr;
}

// Covers three outcomes of list: exit 1 while no daemon runs, the JSON and text forms once it
// runs, and exit 2 with the usage line for an unknown option.
TEST_F(WaveToolTest, ListShowsTheTwelveFiltersWithTheirPinsAndConnections) {
    const Outcome down = Run({"wave", "list"});
    EXPECT_EQ(down.exit, 1);
    EXPECT_NE(down.err.find("kalix16d is not running"), std::string::npos) << down.err;

    ASSERT_EQ(Run({"up", "--pacing", "fast"}).exit, 0);
    const Outcome list = Run({"wave", "list", "--json"});
    ASSERT_EQ(list.exit, 0) << list.err;
    std::string error;
    const std::optional<JsonValue> parsed = kalix::wire::ParseJson(list.out, &error);
    ASSERT_TRUE(parsed) << error << ": " << list.out;
    const JsonValue& filters = *parsed->Find("filters");
    // Twelve is six wave filters plus their six mixer filters, QEL_Wave1..6 and QEL_Mixer1..6, and
    // the loop below checks each pair.
    ASSERT_EQ(filters.Items().size(), 12u);
    struct Expected {
        int pair;
        const char* endpoint;
        bool renderConnected;  // wave pin 1 -> mixer pin 0
        bool captureConnected; // wave pin 3 <- mixer pin 3
    };
    // Pairs 1 to 4 have both connections. Pair 5 has only the capture connection and pair 6 only
    // the render one, which is what the presence checks on pins 1 and 3 compare against.
    const Expected expected[] = {{1, "render+capture", true, true}, {2, "render+capture", true, true},
                                 {3, "render+capture", true, true}, {4, "render+capture", true, true},
                                 {5, "capture", false, true},       {6, "render", true, false}};
    for (const Expected& e : expected) {
        const std::string wave = "QEL_Wave" + std::to_string(e.pair);
        const std::string mixer = "QEL_Mixer" + std::to_string(e.pair);
        SCOPED_TRACE(wave);
        const JsonValue* waveFilter = FilterNamed(filters, wave);
        const JsonValue* mixerFilter = FilterNamed(filters, mixer);
        ASSERT_NE(waveFilter, nullptr);
        ASSERT_NE(mixerFilter, nullptr);
        EXPECT_EQ(waveFilter->Find("kind")->AsString(), "wave");
        EXPECT_EQ(waveFilter->Find("endpoint")->AsString(), e.endpoint);
        EXPECT_EQ(mixerFilter->Find("kind")->AsString(), "topology");
        const auto& pins = waveFilter->Find("pins")->Items();
        ASSERT_EQ(pins.size(), 4u);
        EXPECT_EQ(pins[0].Find("dataflow")->AsString(), "in");
        EXPECT_EQ(pins[0].Find("communication")->AsString(), "sink");
        EXPECT_EQ(pins[2].Find("dataflow")->AsString(), "out");
        const JsonValue& range = pins[0].Find("data_ranges")->Items().at(0);
        EXPECT_EQ(range.Find("subtype")->AsString(), "pcm");
        EXPECT_EQ(range.Find("max_channels")->AsNumber(), 8);
        const JsonValue* render = pins[1].Find("physical_connection");
        const JsonValue* capture = pins[3].Find("physical_connection");
        // Comparing presence with the expected flag fails when a connection is missing and also
        // when a one-way pair reports one it should not have.
        ASSERT_EQ(render != nullptr, e.renderConnected);
        ASSERT_EQ(capture != nullptr, e.captureConnected);
        if (render != nullptr) {
            EXPECT_EQ(render->Find("filter")->AsString(), mixer);
            EXPECT_EQ(render->Find("pin")->AsNumber(), 0);
        }
        if (capture != nullptr) {
            EXPECT_EQ(capture->Find("filter")->AsString(), mixer);
            EXPECT_EQ(capture->Find("pin")->AsNumber(), 3);
        }
    }

    const Outcome text = Run({"wave", "list"});
    ASSERT_EQ(text.exit, 0) << text.err;
    // Text form is: filter name, two spaces, kind, comma, endpoint. QEL_Wave6 is render only, so
    // its endpoint is the single word.
    EXPECT_NE(text.out.find("QEL_Wave6  wave, render\n"), std::string::npos) << text.out;

    const Outcome misuse = Run({"wave", "list", "--bogus"});
    EXPECT_EQ(misuse.exit, 2);
    EXPECT_NE(misuse.err.find("kalix16 wave list [--json]"), std::string::npos) << misuse.err;
}

// A nonzero 24-bit value for frame f of channel c (silence is what the device adds).
int32_t SourceSample(size_t frame, unsigned channel) {
    // Mixes frame and channel into 32 bits. x << 8 followed by an arithmetic >> 8 keeps the low 24
    // bits sign-extended, giving a value in -8388608..8388607. A result of 0 becomes 1, so
    // dropping zeros from a capture removes only the device's silence.
    uint32_t x = static_cast<uint32_t>(frame) * 2654435761u + channel * 40503u + 99u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    const int32_t value = static_cast<int32_t>(x << 8) >> 8;
    return value == 0 ? 1 : value;
}

// Returns one channel of a WAV file. The sample rate is read but not used, and a failed read is
// recorded as a test failure and returns samples as the reader left it.
std::vector<int32_t> Channel(const std::string& path, unsigned channel) {
    std::vector<int32_t> samples;
    uint32_t rate = 0;
    std::string error;
    EXPECT_TRUE(kalix::sim::ReadAudioChannel(path, channel, samples, rate, error)) << error;
    return samples;
}

// Writes a PCM WAV file of `channels` x `bits` (24 or 32) whose frames carry
// SourceSample in their upper 24 bits (a 32-bit file's low byte is noise the device drops).
void WriteSourceWav(const std::string& path, unsigned channels, unsigned bits, size_t frames) {
    // 24 bits gives 3 bytes per sample and 32 bits gives 4.
    const unsigned bytesPerSample = bits / 8;
    std::vector<unsigned char> data;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            // The sample sits in the top 24 bits and 0x5A fills the low byte. The loop writes
            // little-endian bytes starting at b = 4 - bytesPerSample, so a 24-bit file drops the
            // filler byte. Example: sample 0x123456 makes word 0x1234565A, written as 56 34 12 at
            // 24 bits and 5A 56 34 12 at 32 bits.
            uint32_t word = static_cast<uint32_t>(SourceSample(f, c)) << 8 | 0x5A;
            for (unsigned b = 4 - bytesPerSample; b < 4; ++b) {
                data.push_back(static_cast<unsigned char>(word >> (8 * b)));
            }
        }
    }
    // Little-endian writers, as the RIFF header fields require.
    auto u32 = [](std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    auto u16 = [](std::string& out, uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    // Builds a 44-byte header with one 16-byte PCM fmt chunk at 48000 Hz. The RIFF size is the
    // file length minus 8, that is 36 header bytes plus the data. For 8 channels at 32 bits, block
    // align is 32 and the byte rate is 1536000.
    std::string header = "RIFF";
    u32(header, static_cast<uint32_t>(36 + data.size()));
    header += "WAVEfmt ";
    u32(header, 16);
    u16(header, 1);
    u16(header, static_cast<uint16_t>(channels));
    u32(header, 48000);
    u32(header, 48000 * channels * bytesPerSample);
    u16(header, static_cast<uint16_t>(channels * bytesPerSample));
    u16(header, static_cast<uint16_t>(bits));
    header += "data";
    u32(header, static_cast<uint32_t>(data.size()));
    std::ofstream file(path, std::ios::binary);
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(file.good()) << path;
}

// Plays a known file through each case's device while a recorder runs, then checks that every
// channel of the recording carries the file sample for sample. The second case names the device by
// number and expects the tool's line to call it QEL_Wave6.
TEST_F(WaveToolTest, PlayReachesTheOutputsExactlyInOrder) {
    struct Case {
        const char* device;
        unsigned channels;
        unsigned bits;
        const char* line;
    };
    const Case cases[] = {
        {"QEL_Wave1", 2, 24, "played 0.50 s to QEL_Wave1 (2 channels, 24-bit, 48000 Hz)"},
        {"6", 8, 32, "played 0.50 s to QEL_Wave6 (8 channels, 32-bit, 48000 Hz)"},
    };
    // 24000 frames at 48000 Hz is the 0.50 s the tool reports. The 480-frame limit bounds the
    // pre-roll to 10 ms.
    constexpr size_t kFrames = 24000;
    constexpr size_t kPreRollLimit = 480;
    // Real-time pacing: a bit-exact comparison needs a client that never falls behind, which
    // a paced device and enough pending requests give even on a loaded machine.
    ASSERT_EQ(Run({"up", "--pacing", "realtime"}).exit, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string source = folder_ + "/source.wav";
        WriteSourceWav(source, c.channels, c.bits, kFrames);
        const std::string captured = folder_ + "/captured.wav";
        const std::string captureOut = folder_ + "/capture.out";
        const pid_t capture = Start({"sim", "capture", captured, "4"}, captureOut, folder_ + "/capture.err");
        bool recording = false;
        // Waits up to 500 × 10 ms for the recorder to write anything. Playback then starts only
        // once recording is under way, so the start of the file is not lost.
        for (int i = 0; i < 500 && !recording; ++i) {
            recording = !ReadFile(captureOut).empty();
            if (!recording) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(recording) << ReadFile(folder_ + "/capture.err");
        const Outcome play = Run({"wave", "play", c.device, source, "--requests", "16"});
        int status = 0;
        // The recorder ends on its own. It is reaped before the recording is read, so captured.wav
        // is complete by then.
        ASSERT_EQ(waitpid(capture, &status, 0), capture);
        ASSERT_EQ(play.exit, 0) << play.err;
        EXPECT_NE(play.out.find(c.line), std::string::npos) << play.out;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(folder_ + "/capture.err");
        // The device adds silence around the stream and pre-rolls the stream's first
        // period (played once more when the stream starts); after it, what the device
        // played is the file, whole and in order.
        for (unsigned channel = 0; channel < c.channels; ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel));
            std::vector<int32_t> played;
            // Zero samples are the silence the device adds, since SourceSample never yields 0.
            // What remains is the pre-roll followed by the file.
            for (int32_t sample : Channel(captured, channel)) {
                if (sample != 0) {
                    played.push_back(sample);
                }
            }
            ASSERT_GE(played.size(), kFrames);
            // Anything beyond kFrames is taken as the repeated first period, and the comparison
            // starts after it. Example: 24240 nonzero samples give preRoll 240, so played[240 + f]
            // must equal SourceSample(f, channel).
            const size_t preRoll = played.size() - kFrames;
            EXPECT_LE(preRoll, kPreRollLimit);
            for (size_t f = 0; f < kFrames; ++f) {
                ASSERT_EQ(played[preRoll + f], SourceSample(f, channel)) << "frame " << f;
            }
        }
    }
}

// Records one second at 24 bits from the capture-only QEL_Wave5 while the simulator feeds a 1000
// Hz tone at -6 dB. Frequency and level are measured from the left channel.
TEST_F(WaveToolTest, RecordTakesTheToneOfInputNine) {
    ASSERT_EQ(Run({"up", "--pacing", "fast"}).exit, 0);
    ASSERT_EQ(Run({"sim", "input", "8", "tone", "1000", "-6"}).exit, 0);
    const std::string recorded = folder_ + "/recorded.wav";
    const Outcome record = Run({"wave", "record", "QEL_Wave5", recorded, "--seconds", "1", "--bits", "24"});
    ASSERT_EQ(record.exit, 0) << record.err;
    const std::vector<int32_t> left = Channel(recorded, 0);
    // One second at 48000 Hz.
    ASSERT_EQ(left.size(), 48000u);
    size_t start = 0;
    // Skips the leading silence before the tone reaches the recording.
    while (start < left.size() && left[start] == 0) {
        ++start;
    }
    // Requires at least 4800 samples (0.1 s) of tone after its start, so the measurements below
    // cover enough cycles.
    ASSERT_LT(start + 4800, left.size()) << "the tone never arrived";
    int32_t peak = 0;
    size_t rising = 0;
    // Counts rising zero crossings, one per cycle, and tracks the absolute peak. Crossings per
    // second of tone give the frequency. Example: start 4800 leaves 0.9 s, and about 900 crossings
    // give 1000 Hz, within ±30.
    for (size_t i = start + 1; i < left.size(); ++i) {
        peak = std::max(peak, std::abs(left[i]));
        rising += left[i - 1] < 0 && left[i] >= 0 ? 1 : 0;
    }
    const double seconds = static_cast<double>(left.size() - start) / 48000.0;
    EXPECT_NEAR(rising / seconds, 1000.0, 30.0);
    // Level in dB relative to 8388607, the largest positive 24-bit sample. -6 dB means a peak near
    // 0.501 × 8388607, about 4.2 million, and ±0.3 dB is allowed.
    EXPECT_NEAR(20.0 * std::log10(peak / 8388607.0), -6.0, 0.3);
}

// In these cases, exit 1 goes with requests that name a wrong device or direction or an unreadable
// file, and exit 2 with a malformed command line. The message must appear on standard error either
// way, and device "5" is reported by its name, QEL_Wave5.
TEST_F(WaveToolTest, UserErrorsGetOneLineAndAFailingExit) {
    ASSERT_EQ(Run({"up", "--pacing", "fast"}).exit, 0);
    const std::string path = folder_ + "/x.wav";
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    const Case cases[] = {
        {{"wave", "play", "QEL_Wave9", path}, 1, "no such wave device \"QEL_Wave9\""},
        {{"wave", "play", "5", path}, 1, "QEL_Wave5 cannot play: it is capture only"},
        {{"wave", "record", "QEL_Wave6", path, "--seconds", "1"},
         1,
         "QEL_Wave6 cannot record: it is render only"},
        {{"wave", "play", "1", folder_ + "/missing.wav"}, 1, "cannot read"},
        {{"wave", "record", "1", path}, 2, "needs DEVICE, FILE and --seconds S"},
        {{"wave", "record", "1", path, "--seconds", "1", "--bits", "20"}, 2, "--bits is 16, 24 or 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.exit, c.exit);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
}

// A looping player holds QEL_Wave2 and is killed with SIGKILL. The device must then take a new
// stream without any cleanup by the killed client.
TEST_F(WaveToolTest, AClientKilledMidStreamLeavesNoPinBehind) {
    const std::string source = folder_ + "/loop.wav";
    {
        std::string error;
        // The scope closes the writer, which finishes the file before any tool reads it. All 9600
        // samples are 1000, so nothing in the file is silent.
        auto writer = kalix::sim::WavWriter::Create(source, 48000, error, 2);
        ASSERT_NE(writer, nullptr) << error;
        std::vector<int32_t> frames(4800 * 2, 1000);
        ASSERT_TRUE(writer->Write(frames, error)) << error;
        ASSERT_TRUE(writer->Close(error)) << error;
    }
    ASSERT_EQ(Run({"up", "--pacing", "fast"}).exit, 0);
    const pid_t player =
        Start({"wave", "play", "QEL_Wave2", source, "--loop"}, folder_ + "/play.out", folder_ + "/play.err");
    // Once it streams, a second player of the same device is refused (one stream a pin).
    bool streaming = false;
    // Waits up to 5 s for the looping player to report "playing" on its standard output.
    for (int i = 0; i < 500 && !streaming; ++i) {
        streaming = ReadFile(folder_ + "/play.out").find("playing") != std::string::npos;
        if (!streaming) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(streaming) << ReadFile(folder_ + "/play.err");
    const Outcome second = Run({"wave", "play", "QEL_Wave2", source});
    EXPECT_EQ(second.exit, 1);
    EXPECT_NE(second.err.find("the device refused"), std::string::npos) << second.err;
    // SIGKILL gives the player no chance to close its stream, so freeing the pin is left to the
    // daemon.
    ASSERT_EQ(kill(player, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(player, &status, 0), player);
    // The daemon ends the dead client's process: its pin closes and the device is free.
    bool played = false;
    // Retries for up to 200 × 20 ms. Each try plays the short file once without --loop, so exit 0
    // means the device accepted a new stream.
    for (int i = 0; i < 200 && !played; ++i) {
        played = Run({"wave", "play", "QEL_Wave2", source}).exit == 0;
        if (!played) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(played) << "the killed client's pin still holds QEL_Wave2";
}

} // namespace
