/*
 * Completes a status JSON object with driver data for each device and turns it into the tool's
 * text report. AddDeviceReports edits the "devices" array in place, writing driver_version, levels
 * and, on failure, levels_error. FormatStatusText reads those keys back along with the machine's
 * own fields. Every lookup goes through Member, which returns a shared null value for absent keys,
 * so missing fields print as "-" or as empty text and the report is still produced.
 */
#include "tools/kalix16/status_report.h"

#include <cstdio>

#include "tools/kalix16/device_report.h"

namespace kalix::tool {

using wire::JsonValue;

namespace {

// Builds a JSON array, in element order, from any iterable of numbers; it is used for the input
// and output peak arrays.
JsonValue Numbers(const auto& values) {
    JsonValue array = JsonValue::Array();
    for (auto value : values) {
        array.Append(value);
    }
    return array;
}

// When Find returns null, this returns a function-local static null value, so chained lookups such
// as Member(Member(device, "transfers"), "out") stay valid for absent keys. The result must not
// outlive object.
const JsonValue& Member(const JsonValue& object, const char* key) {
    static const JsonValue kNull;
    const JsonValue* member = object.Find(key);
    return member != nullptr ? *member : kNull;
}

// A number as an integer, a string as itself, anything else as "-".
std::string Cell(const JsonValue& value) {
    if (value.IsNumber()) {
        // The cast cuts fractions toward zero, so 10.7 prints as "10".
        return std::to_string(static_cast<long long>(value.AsNumber()));
    }
    if (value.IsString()) {
        return value.AsString();
    }
    if (value.GetKind() == JsonValue::Kind::Bool) {
        return value.AsBool() ? "yes" : "no";
    }
    return "-";
}

std::string FirmwareText(const JsonValue& firmware) {
    if (!firmware.IsObject()) {
        return "-";
    }
    char text[32];
    // Gives "major.minor (revision)": major 1, minor 4 and revision "b2" give "1.4 (b2)".
    std::snprintf(text, sizeof text, "%d.%d (%s)", static_cast<int>(Member(firmware, "major").AsNumber()),
                  static_cast<int>(Member(firmware, "minor").AsNumber()),
                  Member(firmware, "revision").AsString().c_str());
    return text;
}

// Pads every cell but the last to its column width and then adds a two-space gap, so lines end
// without trailing blanks. With widths {6, 5}, the cells "1" and "ready" give "1", then seven
// spaces, then "ready".
std::string Row(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        if (i + 1 < cells.size()) {
            line += std::string(widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0, ' ') + "  ";
        }
    }
    return line + "\n";
}

std::string NumberList(const JsonValue& values) {
    std::string line;
    for (const JsonValue& value : values.Items()) {
        char cell[8];
        // Each value is right-aligned in four characters, so [0, -12, 100] gives "   0 -12 100".
        std::snprintf(cell, sizeof cell, "%4d", static_cast<int>(value.AsNumber()));
        line += cell;
    }
    return line;
}

// "  wave devices  QEL_Wave1 (render, capture), ..." and "  topology      QEL_Mixer1 ...".
std::string SubdeviceLines(const JsonValue& subdevices) {
    if (!subdevices.IsArray() || subdevices.Items().empty()) {
        return {};
    }
    std::string wave;
    std::string topology;
    for (const JsonValue& entry : subdevices.Items()) {
        const std::string name = Member(entry, "name").AsString();
        // Topology entries contribute only their name; any other kind is listed as a wave device
        // with its roles, e.g. render and capture both true give "QEL_Wave1 (render, capture)".
        if (Member(entry, "kind").AsString() == "topology") {
            topology += (topology.empty() ? "" : ", ") + name;
            continue;
        }
        std::string roles;
        if (Member(entry, "render").AsBool()) {
            roles = "render";
        }
        if (Member(entry, "capture").AsBool()) {
            roles += roles.empty() ? "capture" : ", capture";
        }
        wave += (wave.empty() ? "" : ", ") + name + (roles.empty() ? "" : " (" + roles + ")");
    }
    std::string text;
    if (!wave.empty()) {
        text += "  wave devices  " + wave + "\n";
    }
    if (!topology.empty()) {
        text += "  topology      " + topology + "\n";
    }
    return text;
}

} // namespace

void AddDeviceReports(JsonValue& status) {
    JsonValue* devices = status.Find("devices");
    if (devices == nullptr) {
        return;
    }
    for (JsonValue& device : devices->Items()) {
        const JsonValue& link = Member(device, "interface");
        // Devices that are not started, or that have no interface link, are not queried; their two
        // keys are set to null, which Cell prints as "-".
        if (Member(device, "pnp_state").AsString() != "started" || !link.IsString()) {
            device.Set("driver_version", JsonValue());
            device.Set("levels", JsonValue());
            continue;
        }
        DeviceReport report;
        std::string error;
        // A failed read leaves the device in the list and stores the reason, which
        // FormatStatusText prints in place of the levels.
        if (!ReadDeviceReport(link.AsString(), &report, &error)) {
            device.Set("driver_version", JsonValue());
            device.Set("levels", JsonValue());
            device.Set("levels_error", error);
            continue;
        }
        device.Set("driver_version",
                   std::to_string(report.driverMajor) + "." + std::to_string(report.driverMinor));
        JsonValue levels = JsonValue::Object();
        levels.Set("in", Numbers(report.inputLevels));
        levels.Set("out", Numbers(report.outputLevels));
        device.Set("levels", std::move(levels));
    }
}

std::string FormatStatusText(const JsonValue& status) {
    std::string text = "machine: " + Cell(Member(status, "power")) + ", pacing " +
                       Cell(Member(status, "pacing")) + ", state folder " +
                       Cell(Member(status, "state_folder")) + "\n";
    const JsonValue& devices = Member(status, "devices");
    if (devices.Items().empty()) {
        return text + "no devices\n";
    }
    std::vector<std::vector<std::string>> rows = {{"DEVICE", "STATE", "RATE", "LATENCY", "IRPS", "STREAMING",
                                                   "TRANSFERS OUT/IN", "FIRMWARE", "DRIVER"}};
    for (const JsonValue& device : devices.Items()) {
        const JsonValue& transfers = Member(device, "transfers");
        rows.push_back({Cell(Member(device, "index")), Cell(Member(device, "pnp_state")),
                        Cell(Member(device, "sample_rate")), Cell(Member(device, "latency")),
                        Cell(Member(device, "irp_buffers")), Cell(Member(device, "streaming")),
                        Cell(Member(transfers, "out")) + "/" + Cell(Member(transfers, "in")),
                        FirmwareText(Member(device, "firmware")), Cell(Member(device, "driver_version"))});
    }
    // A column's width is its longest cell over all rows, header included, so "TRANSFERS OUT/IN"
    // keeps the seventh column at least 16 wide. Every row has the header's nine cells, which Row
    // relies on when it indexes widths.
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto& row : rows) {
        text += Row(row, widths);
    }
    for (const JsonValue& device : devices.Items()) {
        if (!Member(device, "connected").AsBool()) {
            continue;
        }
        text += "\ndevice " + Cell(Member(device, "index")) + "\n";
        text += "  output gain   " + NumberList(Member(device, "output_gain")) + "\n";
        const JsonValue& levels = Member(device, "levels");
        // With null levels, the error line appears only if levels_error is a string, so devices
        // that were never queried get no levels line.
        if (levels.IsObject()) {
            text += "  input levels  " + NumberList(Member(levels, "in")) + "\n";
            text += "  output levels " + NumberList(Member(levels, "out")) + "\n";
        } else if (const JsonValue& error = Member(device, "levels_error"); error.IsString()) {
            text += "  levels        unavailable: " + error.AsString() + "\n";
        }
        text += SubdeviceLines(Member(device, "subdevices"));
        const JsonValue& recording = Member(device, "recording");
        if (recording.IsObject()) {
            const double rate = Member(recording, "sample_rate").AsNumber();
            const double frames = Member(recording, "frames").AsNumber();
            char line[64];
            // Duration is frames over rate to one decimal: 96000 frames at 48000 Hz give "2.0 s".
            // A rate that is not positive shows 0.0 rather than dividing by zero.
            std::snprintf(line, sizeof line, "%.1f s", rate > 0 ? frames / rate : 0.0);
            text += "  recording     " + Member(recording, "path").AsString() + ", " + line +
                    (Member(recording, "finished").AsBool() ? ", finished" : "") + "\n";
            if (Member(recording, "error").IsString()) {
                text += "  recording     failed: " + Member(recording, "error").AsString() + "\n";
            }
        }
    }
    return text;
}

} // namespace kalix::tool
