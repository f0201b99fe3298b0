/*
 * Implements "kalix16 wave": RunWaveCommand takes the first word and either handles "list" here or
 * passes the remaining words to RunWavePlay or RunWaveRecord. The list path checks for the daemon
 * socket, asks ListWaveFilters for every audio filter with its pins, and prints either an indented
 * text listing or one JSON object under "filters". Usage errors print a message and the wave usage
 * block and return 2; runtime failures return 1.
 */
#include "tools/kalix16/wave_command.h"

#include <cstdio>

#include "platform/wire/admin_json.h"
#include "tools/kalix16/daemon_control.h"
#include "tools/kalix16/usage_text.h"
#include "tools/kalix16/wave_filters.h"
#include "tools/kalix16/wave_play_record.h"

namespace kalix::tool {

namespace {

using wire::JsonValue;

int WaveUsageError(const std::string& message) {
    std::fprintf(stderr, "kalix16: %s\n", message.c_str());
    std::fputs(CommandUsage("wave").c_str(), stderr);
    return 2;
}

// A two-element JSON array [low, high] for bit depth and sample rate bounds.
JsonValue Pair(unsigned low, unsigned high) {
    JsonValue pair = JsonValue::Array();
    pair.Append(low);
    pair.Append(high);
    return pair;
}

JsonValue PinJson(const WavePin& pin) {
    JsonValue out = JsonValue::Object();
    out.Set("id", pin.id);
    out.Set("dataflow", JsonValue(pin.dataflow));
    out.Set("communication", JsonValue(pin.communication));
    JsonValue ranges = JsonValue::Array();
    for (const WaveRange& range : pin.ranges) {
        JsonValue item = JsonValue::Object();
        item.Set("subtype", JsonValue(range.subtype));
        // A range whose maxChannels is 0 is written with its subtype only, e.g. {"subtype":
        // "analog"}.
        if (range.maxChannels > 0) {
            item.Set("max_channels", range.maxChannels);
            item.Set("bits", Pair(range.minBits, range.maxBits));
            item.Set("rates", Pair(range.minRate, range.maxRate));
        }
        ranges.Append(std::move(item));
    }
    out.Set("data_ranges", std::move(ranges));
    // For unconnected pins the key is left out entirely rather than written as null.
    if (pin.connected) {
        JsonValue connection = JsonValue::Object();
        connection.Set("filter", JsonValue(pin.connectedFilter));
        connection.Set("pin", pin.connectedPin);
        out.Set("physical_connection", std::move(connection));
    }
    return out;
}

void PrintText(const std::vector<WaveFilter>& filters) {
    std::string device;
    for (const WaveFilter& filter : filters) {
        // A "device" heading is printed whenever the device differs from the previous filter's, so
        // the list must be grouped by device, which the sort in ListWaveFilters provides.
        if (filter.device != device) {
            device = filter.device;
            std::printf("device %s\n", device.c_str());
        }
        std::printf("%s  %s%s%s\n", filter.name.c_str(), filter.kind.c_str(),
                    filter.endpoint.empty() ? "" : ", ", filter.endpoint.c_str());
        for (const WavePin& pin : filter.pins) {
            // A pin line looks like "  pin 0  in  sink    pcm 8 ch 16-32 bit 44100-96000 Hz  ->
            // QEL_Mixer1 pin 2".
            std::printf("  pin %u  %-3s %-6s", pin.id, pin.dataflow.c_str(), pin.communication.c_str());
            for (const WaveRange& range : pin.ranges) {
                if (range.maxChannels > 0) {
                    std::printf("  %s %u ch %u-%u bit %u-%u Hz", range.subtype.c_str(), range.maxChannels,
                                range.minBits, range.maxBits, range.minRate, range.maxRate);
                } else {
                    std::printf("  %s", range.subtype.c_str());
                }
            }
            if (pin.connected) {
                std::printf("  -> %s pin %u", pin.connectedFilter.c_str(), pin.connectedPin);
            }
            std::printf("\n");
        }
    }
}

int List(const std::vector<std::string>& args) {
    bool json = false;
    // Only "--json" is accepted, any number of times; any other word is a usage error.
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else {
            return WaveUsageError("wave list: unexpected argument \"" + arg + "\"");
        }
    }
    // Without the daemon socket, the command ends with status 1 before any device is enumerated.
    if (!DaemonSocketExists()) {
        std::fprintf(stderr, "kalix16: kalix16d is not running; start it with \"kalix16 up\"\n");
        return 1;
    }
    std::vector<WaveFilter> filters;
    std::string error;
    if (!ListWaveFilters(&filters, &error)) {
        std::fprintf(stderr, "kalix16: wave list: %s\n", error.c_str());
        return 1;
    }
    if (!json) {
        // An empty list still returns 0; PrintText then prints nothing after the hint.
        if (filters.empty()) {
            std::printf("no wave devices (is a Kalix16 plugged in?)\n");
        }
        PrintText(filters);
        return 0;
    }
    JsonValue list = JsonValue::Array();
    for (const WaveFilter& filter : filters) {
        JsonValue item = JsonValue::Object();
        item.Set("name", JsonValue(filter.name));
        item.Set("kind", JsonValue(filter.kind));
        item.Set("endpoint", JsonValue(filter.endpoint));
        item.Set("device", JsonValue(filter.device));
        item.Set("path", JsonValue(filter.path));
        JsonValue pins = JsonValue::Array();
        for (const WavePin& pin : filter.pins) {
            pins.Append(PinJson(pin));
        }
        item.Set("pins", std::move(pins));
        list.Append(std::move(item));
    }
    JsonValue root = JsonValue::Object();
    root.Set("filters", std::move(list));
    std::printf("%s\n", wire::WriteJson(root).c_str());
    return 0;
}

} // namespace

int RunWaveCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        return WaveUsageError("wave: no subcommand given");
    }
    if (args[0] == "list") {
        // Only "list" parses its options here; the words after "play" or "record" go unchanged to
        // those handlers.
        return List(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "play") {
        return RunWavePlay(rest);
    }
    if (args[0] == "record") {
        return RunWaveRecord(rest);
    }
    return WaveUsageError("wave: unknown subcommand \"" + args[0] + "\"");
}

} // namespace kalix::tool
