/*
 * Implements the wave play and wave record commands, each streaming PCM between a sound file
 * opened with libsndfile and a WaveStream ring of overlapped stream requests on a Kalix16 wave
 * filter. Each command parses its options, finds the filter with FindWave, opens the pin, submits
 * every request slot and only then sets the pin to KSSTATE_RUN. It then waits for the slots in
 * ring order, handling each finished buffer and resubmitting its slot until the data runs out,
 * Ctrl-C sets g_stop or a request fails. EndStream tears both kinds of stream down the same way.
 */
#include "tools/kalix16/wave_play_record.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/kalix16/daemon_control.h"
#include "tools/kalix16/usage_text.h"
#include "tools/kalix16/wave_filters.h"
#include "tools/kalix16/wave_stream.h"

namespace kalix::tool {

namespace {

// The default ring size for play, and the fixed ring size for record.
constexpr unsigned kDefaultRequests = 3;
// Each request holds rate / 100 frames, so a pending ring of 3 covers about 30 ms.
constexpr unsigned kRequestsPerSecond = 100; // 10 ms a request

// Silent requests sent after the end of the file when playing.
constexpr unsigned kTailRequests = 5;
constexpr auto kDrainPoll = std::chrono::milliseconds(5);
// The drain after playing polls the position at most 400 times, 5 ms apart, so it gives up after
// about 2 s.
constexpr int kDrainPolls = 400;

// Set only by the SIGINT handler; the streaming and drain loops read it between requests, and each
// run clears it before installing the handler.
volatile std::sig_atomic_t g_stop = 0;

void OnInterrupt(int) {
    g_stop = 1;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "kalix16: %s\n", message.c_str());
    return 1;
}

int UsageFail(const std::string& message) {
    std::fprintf(stderr, "kalix16: %s\n", message.c_str());
    std::fputs(CommandUsage("wave").c_str(), stderr);
    return 2;
}

// Play and record end alike: nothing left pending, the pin stopped and closed, the file
// closed and Ctrl-C back to its default.
void EndStream(WaveStream& stream, SNDFILE* file) {
    stream.CancelAll();
    std::string ignored;
    // A refused stop is ignored because the pin is closed on the next line either way.
    stream.SetState(KSSTATE_STOP, &ignored);
    stream.Close();
    sf_close(file);
    std::signal(SIGINT, SIG_DFL);
}

bool ParseUnsigned(const std::string& text, unsigned low, unsigned high, unsigned* value) {
    // At most 9 digits keeps std::stoul below 1,000,000,000, so the cast to unsigned cannot wrap
    // before the range check.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = static_cast<unsigned>(std::stoul(text));
    return *value >= low && *value <= high;
}

// The filter named `name`, which must have `endpoint` ("render" or "capture").
bool FindWave(const std::string& argument, const char* endpoint, WaveFilter* found, int* exit) {
    // The name is checked first, so a bad argument is reported without contacting the daemon.
    const std::string name = WaveDeviceName(argument);
    if (name.empty()) {
        *exit = Fail("no such wave device \"" + argument + "\" (QEL_Wave1 to QEL_Wave6, or 1 to 6)");
        return false;
    }
    if (!DaemonSocketExists()) {
        *exit = Fail("kalix16d is not running; start it with \"kalix16 up\"");
        return false;
    }
    std::vector<WaveFilter> filters;
    std::string error;
    if (!ListWaveFilters(&filters, &error)) {
        *exit = Fail(error);
        return false;
    }
    for (const WaveFilter& filter : filters) {
        if (filter.name == name) {
            // A substring test, so a filter whose endpoint is "render+capture" passes for both
            // play and record.
            if (filter.endpoint.find(endpoint) == std::string::npos) {
                *exit = Fail(name + " cannot " + (std::strcmp(endpoint, "render") == 0 ? "play" : "record") +
                             ": it is " + filter.endpoint + " only");
                return false;
            }
            *found = filter;
            return true;
        }
    }
    *exit = Fail(name + " is not present (is a Kalix16 plugged in?)");
    return false;
}

// The device bits of a file's sample format; 0 when it has to be converted.
unsigned DeviceBitsOf(int format) {
    // Only 16, 24 and 32-bit integer PCM map to device bits; every other encoding returns 0 and is
    // converted.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

// Fills `buffer` with up to its size of the file's frames; returns the bytes filled.
size_t ReadFrames(SNDFILE* file, bool raw, unsigned blockAlign, unsigned channels,
                  std::vector<unsigned char>& buffer) {
    // The buffer size is a multiple of blockAlign, because requestBytes is built as a frame count
    // times blockAlign.
    const size_t frames = buffer.size() / blockAlign;
    if (raw) {
        const sf_count_t got = sf_read_raw(file, buffer.data(), static_cast<sf_count_t>(frames * blockAlign));
        // A short raw read is rounded down to whole frames: 2885 bytes at blockAlign 6 count as
        // 2880.
        return got > 0 ? static_cast<size_t>(got) / blockAlign * blockAlign : 0;
    }
    // The conversion path always plays 32-bit samples, so blockAlign here is channels * 4 and the
    // ints are copied as they are in memory.
    std::vector<int> words(frames * channels);
    const sf_count_t got = sf_readf_int(file, words.data(), static_cast<sf_count_t>(frames));
    if (got <= 0) {
        return 0;
    }
    std::memcpy(buffer.data(), words.data(), static_cast<size_t>(got) * channels * 4);
    return static_cast<size_t>(got) * blockAlign;
}

} // namespace

int RunWavePlay(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    bool loop = false;
    unsigned requests = kDefaultRequests;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--loop") {
            loop = true;
        } else if (args[i] == "--requests") {
            if (i + 1 >= args.size() || !ParseUnsigned(args[i + 1], 2, 16, &requests)) {
                return UsageFail("wave play: --requests needs a count from 2 to 16");
            }
            ++i;
        } else if (args[i].starts_with("-")) {
            return UsageFail("wave play: unknown option " + args[i]);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) {
        return UsageFail("wave play: needs DEVICE and FILE");
    }
    int exit = 0;
    WaveFilter filter;
    if (!FindWave(positional[0], "render", &filter, &exit)) {
        return exit;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(positional[1].c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return Fail("cannot read " + positional[1] + ": " + sf_strerror(nullptr));
    }
    // The device is only offered 2 to 8 channels, the range that MakeWaveFormat builds a channel
    // mask for.
    if (info.channels < 2 || info.channels > 8) {
        sf_close(file);
        return Fail(positional[1] + " has " + std::to_string(info.channels) + " channel(s); " + filter.name +
                    " plays 2 to 8");
    }
    WaveFormatChoice format;
    format.channels = static_cast<unsigned>(info.channels);
    format.rate = static_cast<unsigned>(info.samplerate);
    format.bits = DeviceBitsOf(info.format);
    // The file's bytes go to the device untouched only for 16, 24 or 32-bit PCM in a WAV
    // container; any other container or encoding is decoded through sf_readf_int.
    const bool raw = format.bits != 0 && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
    if (!raw) {
        format.bits = 32;
        std::fprintf(stderr, "kalix16: %s: converting its samples to 32-bit integers for the device\n",
                     positional[1].c_str());
    }
    const unsigned blockAlign = format.channels * format.bits / 8;
    // For example, stereo 24-bit at 48000 Hz gives blockAlign 6 and 480 frames * 6 = 2880 bytes a
    // request; at 44100 Hz it is 441 frames.
    const unsigned requestBytes = (format.rate / kRequestsPerSecond) * blockAlign;
    WaveStream stream;
    std::string error;
    if (!stream.Open(filter.path, 0, format, requests, requestBytes, &error)) {
        sf_close(file);
        return Fail(filter.name + ": " + error);
    }
    g_stop = 0;
    std::signal(SIGINT, OnInterrupt);
    const bool progress = isatty(STDERR_FILENO) != 0;
    bool running = false;
    bool ended = false;
    unsigned long long bytesPlayed = 0;
    unsigned long long fileBytes = 0;
    unsigned tailRequests = kTailRequests;
    unsigned next = 0;
    int result = 0;
    // Fills and submits one slot. It returns false when the file and the silent tail are both used
    // up, or when Submit fails, in which case result is also set to 1.
    auto fill = [&](unsigned slot) -> bool {
        std::vector<unsigned char>& buffer = stream.Buffer(slot);
        size_t filled = ReadFrames(file, raw, blockAlign, format.channels, buffer);
        // With --loop, an empty read rewinds the file and reads again; if the rewind fails, the
        // silent tail starts instead.
        if (filled == 0 && loop && sf_seek(file, 0, SEEK_SET) == 0) {
            filled = ReadFrames(file, raw, blockAlign, format.channels, buffer);
        }
        if (filled == 0) {
            // Silence after the file, so that its last samples leave the device before
            // the stream stops.
            if (tailRequests == 0) {
                return false;
            }
            --tailRequests;
            std::memset(buffer.data(), 0, buffer.size());
            // The comma expression records the failure in result and still yields false to the
            // caller.
            return stream.Submit(slot, true, static_cast<unsigned>(buffer.size()), &error) ||
                   (result = 1, false);
        }
        // Only file data is counted, so progress and the final length leave out the silent tail.
        fileBytes += filled;
        return stream.Submit(slot, true, static_cast<unsigned>(filled), &error) || (result = 1, false);
    };
    // The whole ring is queued before the pin runs, so the device never starts on an empty queue;
    // a file shorter than the ring stops filling early.
    for (unsigned slot = 0; slot < requests && !ended; ++slot) {
        ended = !fill(slot);
    }
    if (result == 0 && !stream.SetState(KSSTATE_RUN, &error)) {
        result = 1;
    }
    running = result == 0;
    if (running) {
        std::printf("playing %s to %s (%u channels, %u-bit, %u Hz, %u requests pending)\n",
                    positional[1].c_str(), filter.name.c_str(), format.channels, format.bits, format.rate,
                    requests);
        std::fflush(stdout);
    }
    while (running && g_stop == 0) {
        // Slots are handled in the order they were sent, so the first slot that was not
        // resubmitted means nothing after it is in flight either.
        if (!stream.Pending(next)) {
            break; // nothing more was sent: every request has ended
        }
        unsigned bytes = 0;
        if (!stream.Wait(next, &bytes, &error)) {
            result = 1;
            break;
        }
        bytesPlayed += bytes;
        if (progress) {
            // Clamped to fileBytes because bytesPlayed also counts the silent tail.
            std::fprintf(stderr, "\rplaying %s: %.1f s", filter.name.c_str(),
                         static_cast<double>(std::min(bytesPlayed, fileBytes)) / blockAlign / format.rate);
        }
        if (!ended) {
            ended = !fill(next);
            if (result != 0) {
                break;
            }
        }
        next = (next + 1) % requests;
    }
    if (progress) {
        std::fprintf(stderr, "\n");
    }
    // The last requests are in the device's buffer, not yet out: let them play.
    for (int i = 0; result == 0 && g_stop == 0 && i < kDrainPolls; ++i) {
        unsigned long long position = 0;
        if (!stream.Position(&position, &error) || position >= bytesPlayed) {
            break;
        }
        std::this_thread::sleep_for(kDrainPoll);
    }
    EndStream(stream, file);
    if (result != 0) {
        return Fail(filter.name + ": " + error);
    }
    // The reported length comes from fileBytes, so with --loop it counts every pass through the
    // file.
    std::printf("played %.2f s to %s (%u channels, %u-bit, %u Hz)%s\n",
                static_cast<double>(fileBytes) / blockAlign / format.rate, filter.name.c_str(),
                format.channels, format.bits, format.rate, g_stop != 0 ? ", stopped" : "");
    return 0;
}

int RunWaveRecord(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    // --seconds is required; bits defaults to 24.
    unsigned seconds = 0;
    unsigned bits = 24;
    bool haveSeconds = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds" || args[i] == "--bits") {
            if (i + 1 >= args.size()) {
                return UsageFail("wave record: " + args[i] + " needs a value");
            }
            if (args[i] == "--seconds") {
                if (!ParseUnsigned(args[i + 1], 1, 3600, &seconds)) {
                    return UsageFail("wave record: --seconds needs a whole number from 1 to 3600");
                }
                haveSeconds = true;
            } else if (!ParseUnsigned(args[i + 1], 16, 32, &bits) || bits % 8 != 0) {
                return UsageFail("wave record: --bits is 16, 24 or 32");
            }
            ++i;
        } else if (args[i].starts_with("-")) {
            return UsageFail("wave record: unknown option " + args[i]);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2 || !haveSeconds) {
        return UsageFail("wave record: needs DEVICE, FILE and --seconds S");
    }
    int exit = 0;
    WaveFilter filter;
    if (!FindWave(positional[0], "capture", &filter, &exit)) {
        return exit;
    }
    WaveFormatChoice format;
    format.bits = bits;
    WaveStream stream;
    std::string error;
    bool opened = false;
    // The engine's rate is shared: take the first rate the device grants.
    for (unsigned rate : {48000u, 44100u, 96000u}) {
        format.rate = rate;
        // channels is the WaveFormatChoice default of 2, so the WAV file is written as stereo.
        const unsigned blockAlign = format.channels * bits / 8;
        if (stream.Open(filter.path, 2, format, kDefaultRequests, (rate / kRequestsPerSecond) * blockAlign,
                        &error)) {
            opened = true;
            break;
        }
    }
    if (!opened) {
        return Fail(filter.name + ": " + error);
    }
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = static_cast<int>(format.rate);
    info.format = SF_FORMAT_WAV | (bits == 16   ? SF_FORMAT_PCM_16
                                   : bits == 24 ? SF_FORMAT_PCM_24
                                                : SF_FORMAT_PCM_32);
    // On this failure the stream is closed by its destructor when the function returns.
    SNDFILE* file = sf_open(positional[1].c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return Fail("cannot write " + positional[1] + ": " + sf_strerror(nullptr));
    }
    const unsigned blockAlign = format.channels * bits / 8;
    // For example, 2 s at 48000 Hz with 24-bit stereo (blockAlign 6) is 2 * 48000 * 6 = 576000
    // bytes.
    const unsigned long long wanted = static_cast<unsigned long long>(seconds) * format.rate * blockAlign;
    unsigned long long asked = 0;
    unsigned long long written = 0;
    int result = 0;
    g_stop = 0;
    std::signal(SIGINT, OnInterrupt);
    // A read always asks for its whole buffer, so asked counts full buffers and can overshoot
    // wanted by up to one request.
    for (unsigned slot = 0; slot < stream.Requests() && asked < wanted && result == 0; ++slot) {
        result = stream.Submit(slot, false, 0, &error) ? 0 : 1;
        asked += stream.Buffer(slot).size();
    }
    if (result == 0 && !stream.SetState(KSSTATE_RUN, &error)) {
        result = 1;
    }
    unsigned next = 0;
    while (result == 0 && g_stop == 0 && stream.Pending(next)) {
        unsigned bytes = 0;
        if (!stream.Wait(next, &bytes, &error)) {
            result = 1;
            break;
        }
        // The last buffer is trimmed to what is still wanted: with 575000 already written and 2880
        // bytes arriving, only 1000 are kept.
        const unsigned long long keep = written + bytes > wanted ? wanted - written : bytes;
        // The capture bytes go into the file as they are, because the WAV subtype was chosen to
        // match the pin's bit depth.
        if (sf_write_raw(file, stream.Buffer(next).data(), static_cast<sf_count_t>(keep)) !=
            static_cast<sf_count_t>(keep)) {
            error = "cannot write " + positional[1] + ": " + sf_strerror(file);
            result = 1;
            break;
        }
        written += keep;
        // Once asked reaches wanted, slots are no longer resubmitted, so Pending turns false
        // around the ring and the loop ends.
        if (asked < wanted) {
            result = stream.Submit(next, false, 0, &error) ? 0 : 1;
            asked += stream.Buffer(next).size();
        }
        next = (next + 1) % stream.Requests();
    }
    EndStream(stream, file);
    if (result != 0) {
        return Fail(filter.name + ": " + error);
    }
    std::printf("recorded %.2f s from %s into %s (2 channels, %u-bit, %u Hz)\n",
                static_cast<double>(written) / blockAlign / format.rate, filter.name.c_str(),
                positional[1].c_str(), bits, format.rate);
    return 0;
}

} // namespace kalix::tool
