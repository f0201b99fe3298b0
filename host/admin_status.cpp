#include "host/admin_status.h"

#include <algorithm>

#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"
#include "shared/device_interface.h"
#include "sim/kalix16_descriptors.h"

namespace kalix::host {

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

std::string Utf8OfUtf16(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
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
            return Utf8OfUtf16(link);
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
    transfers.Set("out", KxUsbCompletedTransfers(device.Usb(), sim::kAudioOutEndpoint));
    transfers.Set("in", KxUsbCompletedTransfers(device.Usb(), sim::kAudioInEndpoint));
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
