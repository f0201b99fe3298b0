/*
 * Implements the info, play and record subcommands of the asio tool, and hands roundtrip and
 * monitor to their own runners. Each command parses its words, opens the driver through an
 * AsioSession, and answers with an exit status. For play and record the steps run in a fixed
 * order: build StreamOptions, start the session with a lambda that the driver's thread calls once
 * per half, wait in RunStream while a progress line is built, then stop the session before
 * reporting. Each process lambda shares state with the main thread. Record publishes its frame
 * count through an atomic, and play's progress reads the session's switch count.
 */
#include "tools/kalix16/asio_commands.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/wire/admin_json.h"
#include "tools/kalix16/asio_audio_file.h"
#include "tools/kalix16/asio_command_support.h"
#include "tools/kalix16/asio_host.h"
#include "tools/kalix16/asio_monitor.h"
#include "tools/kalix16/asio_roundtrip.h"
#include "tools/kalix16/daemon_control.h"
#include "tools/kalix16/usage_text.h"

namespace kalix::tool {
namespace {

using asio_host::AsioSession;
using asio_host::AudioData;
using asio_host::Period;
using wire::JsonValue;
using namespace asio_command;

// ---- info ----

JsonValue InfoJson(const asio_host::DriverInfo& info, AsioSession& session) {
    // Builds the machine-readable form of DriverInfo. The rate list is probed on the driver at
    // call time, so this needs an opened session as well as the queried info.
    JsonValue json = JsonValue::Object();
    json.Set("driver", info.name);
    json.Set("version", info.version);
    JsonValue inputs = JsonValue::Array();
    for (const std::string& name : info.inputs) {
        inputs.Append(name);
    }
    JsonValue outputs = JsonValue::Array();
    for (const std::string& name : info.outputs) {
        outputs.Append(name);
    }
    json.Set("inputs", std::move(inputs));
    json.Set("outputs", std::move(outputs));
    JsonValue sizes = JsonValue::Object();
    sizes.Set("min", info.minSize);
    sizes.Set("max", info.maxSize);
    sizes.Set("preferred", info.preferredSize);
    sizes.Set("granularity", info.granularity);
    json.Set("buffer_size", std::move(sizes));
    JsonValue rates = JsonValue::Array();
    for (double rate : asio_host::kSupportedRates) {
        JsonValue entry = JsonValue::Object();
        entry.Set("rate", rate);
        // DriverInfo holds no per-rate flags, so support is asked of the driver here for each of
        // the four rates.
        entry.Set("supported", session.Driver()->canSampleRate(rate) == ASE_OK);
        // This is an exact double comparison, so a current rate of 47999.9 would mark no entry as
        // current.
        entry.Set("current", rate == info.rate);
        rates.Append(std::move(entry));
    }
    json.Set("rates", std::move(rates));
    json.Set("rate", info.rate);
    json.Set("input_latency", info.inputLatency);
    json.Set("output_latency", info.outputLatency);
    JsonValue clocks = JsonValue::Array();
    for (const auto& clock : info.clocks) {
        JsonValue entry = JsonValue::Object();
        entry.Set("name", clock.name);
        entry.Set("current", clock.current);
        clocks.Append(std::move(entry));
    }
    json.Set("clock_sources", std::move(clocks));
    return json;
}

// Builds the human report. Rates print as whole numbers, with "(unsupported)" placed before the
// "*" mark, as in " 44100 48000* 88200(unsupported) 96000".
std::string InfoText(const asio_host::DriverInfo& info, AsioSession& session) {
    std::string text = "driver          " + info.name + " (version " + std::to_string(info.version) + ")\n";
    text += "rates          ";
    for (double rate : asio_host::kSupportedRates) {
        text += " " + std::to_string(static_cast<long>(rate));
        if (session.Driver()->canSampleRate(rate) != ASE_OK) {
            text += "(unsupported)";
        }
        if (rate == info.rate) {
            text += "*";
        }
    }
    text += "   (* current)\n";
    text += "buffer size     min " + std::to_string(info.minSize) + ", max " + std::to_string(info.maxSize) +
            ", preferred " + std::to_string(info.preferredSize) + ", granularity " +
            std::to_string(info.granularity) + "\n";
    text += "latency         input " + std::to_string(info.inputLatency) + ", output " +
            std::to_string(info.outputLatency) + " frames\n";
    for (const auto& clock : info.clocks) {
        text += "clock source    " + clock.name + (clock.current ? " (current)" : "") + "\n";
    }
    // Channels are numbered from 1, as --inputs and --outputs take them. The padding keeps names
    // in one column below 100: "input  9" takes eight spaces and "input  10" takes seven.
    for (size_t i = 0; i < info.inputs.size(); ++i) {
        text +=
            "input  " + std::to_string(i + 1) + (i + 1 < 10 ? "        " : "       ") + info.inputs[i] + "\n";
    }
    for (size_t i = 0; i < info.outputs.size(); ++i) {
        text += "output " + std::to_string(i + 1) + (i + 1 < 10 ? "        " : "       ") + info.outputs[i] +
                "\n";
    }
    return text;
}

// Accepts only --json and no positional words. The session lives on the stack, so its destructor
// stops streaming and releases the driver on each return after it is made.
int Info(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    if (!ParseOptions(args, {}, {"--json"}, &options, &error)) {
        return UsageError("info", error);
    }
    if (!options.positional.empty()) {
        return UsageError("info", "unexpected argument " + options.positional[0]);
    }
    AsioSession session;
    asio_host::DriverInfo info;
    // QueryInfo is skipped when opening fails, so error holds the message of whichever step failed
    // first.
    if (!OpenDriver(&session, &error) || !session.QueryInfo(&info, &error)) {
        return Fail("info", error);
    }
    if (options.Flag("--json")) {
        std::printf("%s\n", wire::WriteJson(InfoJson(info, session)).c_str());
    } else {
        std::fputs(InfoText(info, session).c_str(), stdout);
    }
    return kExitSuccess;
}

// ---- play ----

int Play(const std::vector<std::string>& args) {
    // Reads the whole file before the driver is opened, so a bad file fails without touching the
    // device. Playback runs at the file's own rate.
    Options options;
    std::string error;
    if (!ParseOptions(args, {"--outputs"}, {"--loop"}, &options, &error)) {
        return UsageError("play", error);
    }
    if (options.positional.size() != 1) {
        return UsageError("play", options.positional.empty() ? "no FILE given" : "one FILE only");
    }
    const std::string path = options.positional[0];
    AudioData audio;
    if (!asio_host::ReadAudioFile(path, &audio, &error)) {
        return Fail("play", error);
    }
    InterruptGuard interrupts;
    AsioSession session;
    asio_host::DriverInfo info;
    if (!OpenDriver(&session, &error) || !session.QueryInfo(&info, &error)) {
        return Fail("play", error);
    }
    asio_host::StreamOptions stream;
    const std::string* list = options.Value("--outputs");
    // Without --outputs the first two outputs are used. The list is checked against the device's
    // output count, so the default "1,2" fails on a device with one output.
    if (!asio_host::ParseChannelList(list != nullptr ? *list : "1,2",
                                     static_cast<int32_t>(info.outputs.size()), "output", &stream.outputs,
                                     &error)) {
        return Fail("play", error);
    }
    // One file channel per output; a mono file plays on every listed output.
    if (audio.channels != 1 && static_cast<size_t>(audio.channels) != stream.outputs.size()) {
        return Fail("play", path + " has " + std::to_string(audio.channels) + " channels but " +
                                std::to_string(stream.outputs.size()) +
                                " outputs are listed (give one output per channel with --outputs)");
    }
    // The driver is switched to the file's rate, so a file at a rate the driver refuses, such as
    // 22050 Hz, stops here.
    if (!session.SetRate(audio.rate, &error)) {
        return Fail("play", path + ": " + error);
    }
    const bool loop = options.Flag("--loop");
    const int64_t frames = audio.Frames();
    // Index of the next file frame to play. Only the process lambda touches it, on the driver's
    // thread.
    int64_t next = 0;
    // Per half, interleaved file samples are written frame by frame. Past the end, a looping
    // stream wraps to frame 0; otherwise it writes zeros and next stays at frames. Example: a
    // 3-frame file with 4-frame halves and no loop writes s0, s1, s2, 0, leaves next at 3 and
    // returns false. The session then writes silence on its own.
    auto process = [&](const Period& period) {
        for (int32_t f = 0; f < period.frames; ++f) {
            // The wrap is checked before each frame is written, so a loop restarts mid-half
            // without a silent frame.
            if (next >= frames && loop) {
                next = 0;
            }
            for (size_t o = 0; o < period.outputs.size(); ++o) {
                // A mono file reads channel 0 for every output. Otherwise output o takes file
                // channel o, which the count check above keeps in range.
                const size_t channel = audio.channels == 1 ? 0 : o;
                period.outputs[o][f] =
                    next < frames ? audio.samples[static_cast<size_t>(next) * audio.channels + channel] : 0;
            }
            if (next < frames) {
                ++next;
            }
        }
        return loop || next < frames;
    };
    if (!session.Start(stream, process, &error)) {
        return Fail("play", error);
    }
    // The file's length in seconds, e.g. 480000 frames at 48000 Hz is 10 s. The progress text
    // shows it cut to five characters, "10.00".
    const double seconds = static_cast<double>(frames) / audio.rate;
    auto progress = [&] {
        char text[160];
        // Played time counts completed halves times the buffer size, so it steps in whole halves
        // and can pass the file's end. The non-looping text is clamped to the file's length.
        const double played = static_cast<double>(session.Switches()) * session.BufferSize() / audio.rate;
        std::snprintf(text, sizeof text, "playing %s: %.1f s%s", path.c_str(),
                      loop ? played : std::min(played, seconds),
                      loop ? " (looping, Ctrl-C stops)"
                           : (" of " + std::to_string(seconds).substr(0, 5) + " s").c_str());
        return std::string(text);
    };
    const bool ran = RunStream(&session, info.outputLatency, progress, &error);
    // Stop runs whether or not RunStream succeeded, before any error is reported.
    session.Stop();
    return ran ? kExitSuccess : Fail("play", error);
}

// ---- record ----

int Record(const std::vector<std::string>& args) {
    // Records the listed inputs for a fixed time at the driver's current rate, which is left
    // unchanged, and writes a 24-bit WAV file.
    Options options;
    std::string error;
    if (!ParseOptions(args, {"--inputs", "--seconds"}, {}, &options, &error)) {
        return UsageError("record", error);
    }
    if (options.positional.size() != 1) {
        return UsageError("record", options.positional.empty() ? "no FILE given" : "one FILE only");
    }
    const std::string* list = options.Value("--inputs");
    const std::string* secondsText = options.Value("--seconds");
    if (list == nullptr || secondsText == nullptr) {
        return UsageError("record", "--inputs and --seconds are required");
    }
    double seconds = 0.0;
    if (!ParseSeconds(*secondsText, &seconds)) {
        return UsageError("record",
                          "--seconds takes a positive number of seconds, not \"" + *secondsText + "\"");
    }
    const std::string path = options.positional[0];
    InterruptGuard interrupts;
    AsioSession session;
    asio_host::DriverInfo info;
    if (!OpenDriver(&session, &error) || !session.QueryInfo(&info, &error)) {
        return Fail("record", error);
    }
    asio_host::StreamOptions stream;
    if (!asio_host::ParseChannelList(*list, static_cast<int32_t>(info.inputs.size()), "input", &stream.inputs,
                                     &error)) {
        return Fail("record", error);
    }
    AudioData audio;
    // One recorded channel per listed input, in list order.
    audio.channels = static_cast<int>(stream.inputs.size());
    // The driver's rate is truncated to a whole number for the file.
    audio.rate = static_cast<int>(info.rate);
    // The frame total is rounded, e.g. 2.5 s at 48000 Hz is 120000 frames.
    const auto wanted = static_cast<int64_t>(std::llround(seconds * info.rate));
    // Filled in the callback: every byte of it is taken now.
    audio.samples.assign(static_cast<size_t>(wanted) * stream.inputs.size(), 0);
    // The only value shared with the main thread. The callback stores it with release after
    // writing that half's samples, so the progress line and the final resize only count frames
    // whose samples are already stored.
    std::atomic<int64_t> taken{0};
    auto process = [&](const Period& period) {
        int64_t at = taken.load(std::memory_order_relaxed);
        // Frames are stored interleaved by their position in the input list. The loop stops at
        // wanted even in the middle of a half, and the rest of that half is dropped.
        for (int32_t f = 0; f < period.frames && at < wanted; ++f, ++at) {
            for (size_t i = 0; i < period.inputs.size(); ++i) {
                audio.samples[static_cast<size_t>(at) * period.inputs.size() + i] = period.inputs[i][f];
            }
        }
        taken.store(at, std::memory_order_release);
        // Returns false once wanted frames are in, so the session reports Done and later halves no
        // longer reach this lambda.
        return at < wanted;
    };
    if (!session.Start(stream, process, &error)) {
        return Fail("record", error);
    }
    auto progress = [&] {
        char text[160];
        std::snprintf(text, sizeof text, "recording %s: %.1f s of %.1f s", path.c_str(),
                      static_cast<double>(taken.load(std::memory_order_acquire)) / info.rate, seconds);
        return std::string(text);
    };
    const bool ran = RunStream(&session, 0, progress, &error);
    session.Stop();
    if (!ran) {
        return Fail("record", error);
    }
    // An interrupted recording keeps what came.
    audio.samples.resize(static_cast<size_t>(taken.load()) * stream.inputs.size());
    // Empty only when no frame arrived before the stream ended or was interrupted.
    if (audio.samples.empty()) {
        return Fail("record", "nothing was recorded");
    }
    if (!asio_host::WriteWav24(path, audio, &error)) {
        return Fail("record", error);
    }
    std::printf("recorded %lld frames of %zu input(s) at %d Hz to %s\n", static_cast<long long>(taken.load()),
                stream.inputs.size(), audio.rate, path.c_str());
    return kExitSuccess;
}

} // namespace

// The first word picks the command and the rest are passed on unchanged. No word at all prints the
// asio usage to stderr, and an unknown word is a usage error named after that word.
int RunAsioCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs("kalix16: asio: no command given\n", stderr);
        std::fputs(CommandUsage("asio").c_str(), stderr);
        return kExitUsage;
    }
    // The word is copied by reference before rest is built, so it stays valid for the error
    // message.
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "info") {
        return Info(rest);
    }
    if (command == "play") {
        return Play(rest);
    }
    if (command == "record") {
        return Record(rest);
    }
    if (command == "roundtrip") {
        return RunAsioRoundtrip(rest);
    }
    if (command == "monitor") {
        return RunAsioMonitor(rest);
    }
    return UsageError(command, "unknown asio command \"" + command + "\"");
}

} // namespace kalix::tool
