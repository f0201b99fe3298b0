/*
 * Holds the tool's help as one usage block per command and assembles it on request. OverviewText
 * writes a fixed header, then every block of kCommands in table order, then the global options
 * with the caller's default state folder spliced in. CommandUsage picks out a single block by
 * exact command name. Both read the same table, so a command added there shows up in the full help
 * and in its own usage at once.
 */
#include "tools/kalix16/usage_text.h"

#include <array>
#include <utility>

namespace kalix::tool {

namespace {

// Each pair is a command word and its preformatted block: synopsis lines indented by two spaces,
// descriptions indented by six, and every line ending in a newline so that blocks can be joined
// directly. The size 11 must equal the number of entries; with fewer, the remaining pairs would
// hold null pointers that both loops below would read. The overview lists the commands in this
// order.
constexpr std::array<std::pair<const char*, const char*>, 11> kCommands = {{
    {"up", "  kalix16 up [--devices N] [--pacing realtime|fast]\n"
           "      start kalix16d in the background with N simulated devices (0..8, default 1)\n"
           "      and wait until it answers; already running counts as success\n"},
    {"down", "  kalix16 down\n"
             "      shut kalix16d down and wait until it is gone\n"},
    {"status", "  kalix16 status [--json]\n"
               "      each device: Plug and Play state, rate, latency, transfer depth, streaming,\n"
               "      transfers, firmware, output gains, the 16 input / 8 output levels and the\n"
               "      wave and topology devices of the audio driver;\n"
               "      --json prints one JSON object for scripts\n"},
    {"plug",
     "  kalix16 plug [DEVICE]\n"
     "      without DEVICE: plug in one more simulated Kalix16 (it gets the next device index);\n"
     "      with DEVICE: plug that unplugged unit back in (same unit, so its stored settings return)\n"},
    {"unplug", "  kalix16 unplug [DEVICE]\n"
               "      pull device DEVICE out (default: the one plugged in)\n"},
    {"sleep", "  kalix16 sleep\n"
              "      put the whole machine to sleep (S3)\n"},
    {"wake", "  kalix16 wake\n"
             "      wake the machine (S0)\n"},
    {"sim", "  kalix16 sim input [--device D] N tone FREQ_HZ [LEVEL_DBFS]\n"
            "  kalix16 sim input [--device D] N file PATH [--channel C] [--loop]\n"
            "  kalix16 sim input [--device D] N loopback OUT\n"
            "  kalix16 sim input [--device D] N silence\n"
            "      what input N (0..15) of the simulated device carries: a sine tone (level in\n"
            "      dBFS, default -6), a channel of an audio file (once, or looped), what\n"
            "      output OUT (0..7) plays, or silence\n"
            "  kalix16 sim capture [--device D] FILE.wav [SECONDS]\n"
            "      record the 8 outputs (after the device's gains) into one 8-channel 24-bit\n"
            "      WAV file; with SECONDS, wait until that much is recorded\n"
            "  kalix16 sim capture [--device D] stop\n"
            "      finish a recording made without SECONDS\n"
            "  D is a device index (default: the one plugged in)\n"},
    {"asio", "  kalix16 asio info [--json]\n"
             "      the ASIO driver: name, version, channels, buffer sizes, rates, latencies, clocks\n"
             "  kalix16 asio play FILE [--outputs LIST] [--loop]\n"
             "      play an audio file at its rate (44100, 48000, 88200 or 96000) through the ASIO\n"
             "      driver, one file channel per output (LIST is 1-based, default 1,2; a mono\n"
             "      file plays on every listed output); Ctrl-C stops\n"
             "  kalix16 asio record FILE --inputs LIST --seconds S\n"
             "      record the listed inputs (1-based) into a 24-bit WAV file\n"
             "  kalix16 asio roundtrip [--rate R] [--latency L] [--output N] [--input M] [--json]\n"
             "      loop output N back into input M of the simulated device (default 1 and 1),\n"
             "      send a known signal and count the frames until it returns on the sample clock\n"
             "  kalix16 asio monitor [--seconds S] [--json] [--slow-callback MS] [--skip-output-ready]\n"
             "      stream silence for S seconds (default 10): buffer switches, periods missed and\n"
             "      the callback interval against the period; the last two options make the host\n"
             "      faulty on purpose (each callback sleeps MS ms; outputReady is never called)\n"},
    {"wave", "  kalix16 wave list [--json]\n"
             "      every wave and topology filter of the audio driver (QEL_Wave1..6,\n"
             "      QEL_Mixer1..6) with its endpoint kind, pins, data ranges and physical\n"
             "      connections, as an application finds them through kernel streaming\n"
             "  kalix16 wave play DEVICE FILE [--loop] [--requests N]\n"
             "      play a WAV file (2 to 8 channels, 16/24/32-bit) to DEVICE (QEL_Wave1..6 or\n"
             "      1..6) with N stream requests pending (2..16, default 3); Ctrl-C stops\n"
             "  kalix16 wave record DEVICE FILE --seconds S [--bits 16|24|32]\n"
             "      record DEVICE's capture pin (stereo, default 24-bit) into a WAV file\n"},
    {"help", "  kalix16 help [COMMAND]\n"
             "      this text, or the usage of one command\n"},
}};

} // namespace

std::string OverviewText(const std::string& defaultStateFolder) {
    std::string text = "usage: kalix16 [--state DIR] COMMAND [ARGS]\n"
                       "\n"
                       "Runs and inspects the simulated Kalix16 machine served by kalix16d.\n"
                       "\n"
                       "Commands:\n";
    // Only the blocks are appended, back to back, since each already ends with a newline; the
    // names matter only to CommandUsage.
    for (const auto& [name, usage] : kCommands) {
        text += usage;
    }
    // The exit statuses listed here match the command handlers, which return 1 for failures and 2
    // for usage errors, as WaveUsageError does.
    text += "\n"
            "Options:\n"
            "  --state DIR  the machine's state folder (default: $KALIX16_STATE, now " +
            defaultStateFolder +
            ")\n"
            "  -h, --help   this text; after a command, that command's usage\n"
            "\n"
            "Exit status: 0 success, 1 failure, 2 usage error.\n";
    return text;
}

// Matching is exact and case-sensitive, so "Wave", "-h" or an empty string match nothing and give
// the empty result.
std::string CommandUsage(const std::string& command) {
    for (const auto& [name, usage] : kCommands) {
        if (command == name) {
            // For "down" the result is "usage:\n", then the synopsis line "  kalix16 down", then
            // its description line.
            return std::string("usage:\n") + usage;
        }
    }
    // Reached only after all 11 names were compared without a match.
    return {};
}

} // namespace kalix::tool
