#include "host/admin_status.h"

#include <algorithm>

#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"
#include "platform/text/utf.h"
#include "shared/device_interface.h"
#include "sim/kalix16_descriptors.h"

namespace kalix::host {

using wire::JsonValue;

namespace {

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

char16_t FoldCase(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// The enabled engine interface of the device: its link is "\??\" + the instance path
// with '\' as '#' + "#{class}".
JsonValue InterfaceLink(const KxPnpDeviceInfo& info) {
    std::u16string prefix = u"\\??\\";
    for (char c : info.instancePath) {
        prefix += c == '\\' ? u'#' : static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    prefix += u'#';
    for (const std::u16string& link : KxEnumerateDeviceInterfaces(kDeviceInterfaceClass)) {
        if (link.size() > prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), link.begin(),
                       [](char16_t a, char16_t b) { return FoldCase(a) == FoldCase(b); })) {
            return KxUtf16ToUtf8Lossy(link);
        }
    }
    return {};
}

JsonValue RecordingOf(const sim::OutputRecordingStatus& recording) {
    JsonValue out = JsonValue::Object();
    out.Set("path", recording.path);
    out.Set("sample_rate", recording.sampleRate);
    out.Set("frames", recording.frames);
    out.Set("frame_limit", recording.frameLimit);
    out.Set("finished", recording.finished);
    out.Set("error", recording.error.empty() ? JsonValue() : JsonValue(recording.error));
    return out;
}

JsonValue DeviceStatus(int index, sim::Kalix16OnBus& device) {
    JsonValue out = JsonValue::Object();
    out.Set("index", index);
    const bool connected = device.Connected();
    out.Set("connected", connected);

    KxPnpDeviceInfo info;
    const bool inTree = connected && KxPnpQueryDevice(device.Pdo(), &info);
    out.Set("pnp_state", !connected ? "unplugged" : inTree ? PnpStateName(info.state) : "unknown");
    out.Set("interface", inTree ? InterfaceLink(info) : JsonValue());

    EngineFigures figures;
    const bool engine = inTree && ReadEngineFigures(device.Pdo(), &figures);
    out.Set("sample_rate", engine ? JsonValue(figures.sampleRate) : JsonValue());
    out.Set("latency", engine ? JsonValue(figures.latency) : JsonValue());
    out.Set("irp_buffers", engine ? JsonValue(figures.irpBuffers) : JsonValue());
    out.Set("streaming", engine ? JsonValue(figures.streaming) : JsonValue());

    JsonValue transfers = JsonValue::Object();
    transfers.Set("out", device.CompletedTransfers(sim::kAudioOutEndpoint));
    transfers.Set("in", device.CompletedTransfers(sim::kAudioInEndpoint));
    out.Set("transfers", std::move(transfers));

    sim::Kalix16Device::Access access = device.Device().Lock();
    const sim::DeviceRegisters::Version& version = access.registers.VersionBytes();
    JsonValue firmware = JsonValue::Object();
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
    out.Set("power", KxPoSystemPowerState() == PowerSystemWorking ? "working" : "sleeping");
    out.Set("state_folder", machine.Config().stateFolder);
    JsonValue devices = JsonValue::Array();
    for (int i = 0; i < machine.DeviceCount(); ++i) {
        devices.Append(DeviceStatus(i, machine.Device(i)));
    }
    out.Set("devices", std::move(devices));
    return out;
}

} // namespace kalix::host
