/*
 * Builds the JSON object that the "status" command returns. It starts with machine-wide fields and
 * then adds one entry per device index, unplugged ones included. For each device, it queries the
 * PnP tree, the enabled device interfaces, the engine's figures, the bus's transfer counters and,
 * under the device's lock, the simulated registers and recording. Each fact that cannot be
 * obtained is written as null, or as an empty array for subdevices, so every entry has the same
 * fields.
 */
#include "host/admin_status.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"
#include "platform/portcls/ks.h"
#include "platform/text/utf.h"
#include "shared/device_interface.h"
#include "sim/kalix16_descriptors.h"

namespace kalix::host {

using wire::JsonValue;

namespace {

// Enum values outside the switch read "unknown" rather than failing.
const char* PacingName(Pacing pacing) {
    switch (pacing) {
    case Pacing::RealTime:
        return "realtime";
    case Pacing::Stepped:
        return "stepped";
    case Pacing::Fast:
        return "fast";
    }
    return "unknown";
}

const char* PnpStateName(KxPnpDeviceState state) {
    switch (state) {
    case KxPnpDeviceState::NoDriver:
        return "no_driver";
    case KxPnpDeviceState::Started:
        return "started";
    case KxPnpDeviceState::StopPending:
        return "stop_pending";
    case KxPnpDeviceState::Stopped:
        return "stopped";
    case KxPnpDeviceState::StartFailed:
        return "start_failed";
    case KxPnpDeviceState::Removed:
        return "removed";
    }
    return "unknown";
}

// Folds only ASCII a-z, so the link comparison is case-insensitive for ASCII and exact for
// everything else.
char16_t FoldCase(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Device interface links of a device start with "\\??\\" + the instance path with '\\' as
// '#' + "#{class}".
std::u16string LinkPrefix(const std::string& instancePath) {
    std::u16string prefix = u"\\??\\";
    for (char c : instancePath) {
        prefix += c == '\\' ? u'#' : static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    prefix += u'#';
    return prefix;
}

bool HasPrefix(const std::u16string& link, const std::u16string& prefix) {
    // The link must be strictly longer than the prefix, so a bare prefix with nothing after it
    // never matches.
    return link.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), link.begin(),
                      [](char16_t a, char16_t b) { return FoldCase(a) == FoldCase(b); });
}

// The enabled engine interface of the device.
JsonValue InterfaceLink(const KxPnpDeviceInfo& info) {
    const std::u16string prefix = LinkPrefix(info.instancePath);
    // The first matching link of the engine's interface class wins; with none, the field is null.
    for (const std::u16string& link : KxEnumerateDeviceInterfaces(kDeviceInterfaceClass)) {
        if (HasPrefix(link, prefix)) {
            return KxUtf16ToUtf8Lossy(link);
        }
    }
    return {};
}

// The reference strings of a category's enabled interfaces on the device with this prefix.
std::vector<std::string> SubdeviceNames(const GUID& category, const std::u16string& prefix) {
    std::vector<std::string> names;
    for (const std::u16string& link : KxEnumerateDeviceInterfaces(category)) {
        const size_t brace = link.rfind(u'}');
        // The reference string starts two characters past the last '}', skipping the brace and one
        // separator. The test brace + 2 < size requires at least one character there, so
        // "...{guid}\wave1" gives "wave1".
        if (HasPrefix(link, prefix) && brace != std::u16string::npos && brace + 2 < link.size()) {
            names.push_back(KxUtf16ToUtf8Lossy(link.substr(brace + 2)));
        }
    }
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The audio subdevices (wave and topology filters) on the device's child devices, in
// the order they were registered: {"name", "kind": "wave" | "topology", "render",
// "capture"}.
JsonValue Subdevices(const KxPnpDeviceInfo& info) {
    JsonValue list = JsonValue::Array();
    for (PDEVICE_OBJECT child : info.childPdos) {
        KxPnpDeviceInfo childInfo;
        // A child that PnP cannot report on is skipped, not reported as an error.
        if (!KxPnpQueryDevice(child, &childInfo)) {
            continue;
        }
        const std::u16string prefix = LinkPrefix(childInfo.instancePath);
        const std::vector<std::string> topology = SubdeviceNames(KSCATEGORY_TOPOLOGY, prefix);
        const std::vector<std::string> render = SubdeviceNames(KSCATEGORY_RENDER, prefix);
        const std::vector<std::string> capture = SubdeviceNames(KSCATEGORY_CAPTURE, prefix);
        // Every name in the audio category becomes an entry. It is "topology" when the topology
        // category also lists it and "wave" otherwise, and its render and capture flags come from
        // membership in those categories.
        for (const std::string& name : SubdeviceNames(KSCATEGORY_AUDIO, prefix)) {
            JsonValue entry = JsonValue::Object();
            entry.Set("name", name);
            entry.Set("kind", Contains(topology, name) ? "topology" : "wave");
            entry.Set("render", Contains(render, name));
            entry.Set("capture", Contains(capture, name));
            list.Append(std::move(entry));
        }
    }
    return list;
}

JsonValue RecordingOf(const sim::OutputRecordingStatus& recording) {
    JsonValue out = JsonValue::Object();
    out.Set("path", recording.path);
    out.Set("sample_rate", recording.sampleRate);
    out.Set("frames", recording.frames);
    out.Set("frame_limit", recording.frameLimit);
    out.Set("finished", recording.finished);
    // An empty error string is reported as null rather than "".
    out.Set("error", recording.error.empty() ? JsonValue() : JsonValue(recording.error));
    return out;
}

JsonValue DeviceStatus(int index, sim::Kalix16OnBus& device) {
    JsonValue out = JsonValue::Object();
    out.Set("index", index);
    const bool connected = device.Connected();
    out.Set("connected", connected);

    KxPnpDeviceInfo info;
    // The PnP query is made only for a connected device. A connected device the tree does not know
    // reads "unknown", and its interface, subdevices and engine fields are left empty.
    const bool inTree = connected && KxPnpQueryDevice(device.Pdo(), &info);
    out.Set("pnp_state", !connected ? "unplugged" : inTree ? PnpStateName(info.state) : "unknown");
    out.Set("interface", inTree ? InterfaceLink(info) : JsonValue());
    out.Set("subdevices", inTree ? Subdevices(info) : JsonValue::Array());

    EngineFigures figures;
    // Engine figures are read only when the device is in the tree; all four engine fields are null
    // together when they are not available.
    const bool engine = inTree && ReadEngineFigures(device.Pdo(), &figures);
    out.Set("sample_rate", engine ? JsonValue(figures.sampleRate) : JsonValue());
    out.Set("latency", engine ? JsonValue(figures.latency) : JsonValue());
    out.Set("irp_buffers", engine ? JsonValue(figures.irpBuffers) : JsonValue());
    out.Set("streaming", engine ? JsonValue(figures.streaming) : JsonValue());

    JsonValue transfers = JsonValue::Object();
    // Transfer counts come from the bus and are reported even for an unplugged device.
    transfers.Set("out", device.CompletedTransfers(sim::kAudioOutEndpoint));
    transfers.Set("in", device.CompletedTransfers(sim::kAudioInEndpoint));
    out.Set("transfers", std::move(transfers));

    // The lock is held from here to the return, covering the version, gains and recording reads.
    sim::Kalix16Device::Access access = device.Device().Lock();
    const sim::DeviceRegisters::Version& version = access.registers.VersionBytes();
    JsonValue firmware = JsonValue::Object();
    // Byte 0 of the version becomes a one-character string; bytes 1 and 2 are reported as numbers.
    firmware.Set("revision", std::string(1, static_cast<char>(version[0])));
    firmware.Set("major", version[1]);
    firmware.Set("minor", version[2]);
    out.Set("firmware", std::move(firmware));
    JsonValue gains = JsonValue::Array();
    for (unsigned port = 0; port < sim::DeviceRegisters::kOutputGainCount; ++port) {
        gains.Append(access.registers.OutputGain(port));
    }
    out.Set("output_gain", std::move(gains));
    const std::optional<sim::OutputRecordingStatus> recording = access.converters.RecordingStatus();
    out.Set("recording", recording ? RecordingOf(*recording) : JsonValue());
    return out;
}

} // namespace

JsonValue MachineStatus(Machine& machine) {
    JsonValue out = JsonValue::Object();
    out.Set("pacing", PacingName(machine.Config().pacing));
    // Any power state other than PowerSystemWorking is reported as "sleeping".
    out.Set("power", KxPoSystemPowerState() == PowerSystemWorking ? "working" : "sleeping");
    out.Set("state_folder", machine.Config().stateFolder);
    JsonValue devices = JsonValue::Array();
    // Every index up to DeviceCount is listed, so an entry's position always equals its "index".
    for (int i = 0; i < machine.DeviceCount(); ++i) {
        devices.Append(DeviceStatus(i, machine.Device(i)));
    }
    out.Set("devices", std::move(devices));
    return out;
}

} // namespace kalix::host
