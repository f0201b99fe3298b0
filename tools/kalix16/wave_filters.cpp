/*
 * Enumerates the kernel-streaming audio filters present and reads each filter's pins through pin
 * property requests. ListWaveFilters walks the audio category and marks each filter as topology or
 * wave by looking up its name in the category lists from PathsOf. It then opens the filter and
 * lets ReadPins fill in dataflow, communication, data ranges and physical connection. Property
 * replies are raw byte buffers that Ranges and ReadPins copy out with memcpy at known offsets. The
 * result is sorted by device, then wave before topology, then name.
 */
#include "tools/kalix16/wave_filters.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/portcls/ks.h"
#include "platform/text/utf.h"
#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_device_io.h"

namespace kalix::tool {

namespace {

// Uses the SetupAPI two-call pattern: the first detail call only reports the needed size, and the
// second fills a buffer of that size whose cbSize is the fixed structure size, not the buffer
// size. A failed class query gives an empty list, not an error.
std::vector<std::u16string> PathsOf(const GUID& category) {
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return paths;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        std::vector<unsigned char> bytes(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes.data());
        // A size below the fixed structure, such as 0 from a failed size query, would make writing
        // cbSize overrun the buffer, so the interface is skipped.
        if (size < sizeof *detail) {
            continue;
        }
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Compares filter names, the last path component, so an interface in another category counts when
// its name matches.
bool Contains(const std::vector<std::u16string>& paths, const std::string& name) {
    return std::any_of(paths.begin(), paths.end(),
                       [&](const auto& path) { return FilterNameOf(path) == name; });
}

// A property's whole value: asks its size first. Empty on failure.
bool PinProperty(HANDLE filter, ULONG id, ULONG pin, std::vector<unsigned char>* value) {
    KSP_PIN request{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
    DWORD bytes = 0;
    // The first request has no output buffer and only learns the size; ERROR_MORE_DATA is the
    // expected answer, while any other failure ends the read.
    if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, nullptr, 0, &bytes, nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
        return false;
    }
    value->assign(bytes, 0);
    if (bytes == 0) {
        return true;
    }
    if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, value->data(), bytes, &bytes,
                         nullptr)) {
        return false;
    }
    // The second reply may be shorter than the size first reported, so the vector is cut to the
    // bytes actually written.
    value->resize(bytes);
    return true;
}

bool PinUlong(HANDLE filter, ULONG id, ULONG pin, ULONG* value) {
    KSP_PIN request{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
    DWORD bytes = 0;
    // Succeeds only when exactly one ULONG came back.
    return DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, value, sizeof *value, &bytes,
                           nullptr) &&
           bytes == sizeof *value;
}

std::string SubtypeText(const GUID& subtype) {
    if (subtype == KSDATAFORMAT_SUBTYPE_PCM) {
        return "pcm";
    }
    if (subtype == KSDATAFORMAT_SUBTYPE_ANALOG) {
        return "analog";
    }
    // Other wave-format subtypes are named by their Data1 field in decimal.
    if (KxIsWaveFormatSubtype(subtype)) {
        return "wave-format-" + std::to_string(subtype.Data1);
    }
    return "other";
}

std::vector<WaveRange> Ranges(const std::vector<unsigned char>& value) {
    std::vector<WaveRange> ranges;
    // The reply is a KSMULTIPLE_ITEM header followed by Count data ranges, each advanced over by
    // KxAlignRange(FormatSize). Copying with memcpy reads each record without assuming the buffer
    // is aligned for it.
    if (value.size() < sizeof(KSMULTIPLE_ITEM)) {
        return ranges;
    }
    KSMULTIPLE_ITEM header{};
    std::memcpy(&header, value.data(), sizeof header);
    size_t at = sizeof header;
    // Stops after Count ranges or when the next fixed-size range would run past the reply, keeping
    // the ranges read so far.
    for (ULONG i = 0; i < header.Count && at + sizeof(KSDATARANGE) <= value.size(); ++i) {
        KSDATARANGE range{};
        std::memcpy(&range, value.data() + at, sizeof range);
        WaveRange out;
        out.subtype = SubtypeText(range.SubFormat);
        // Audio limits are read only when the range is declared at least audio-sized and those
        // bytes are present.
        if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && at + sizeof(KSDATARANGE_AUDIO) <= value.size()) {
            KSDATARANGE_AUDIO audio{};
            std::memcpy(&audio, value.data() + at, sizeof audio);
            out.maxChannels = audio.MaximumChannels;
            out.minBits = audio.MinimumBitsPerSample;
            out.maxBits = audio.MaximumBitsPerSample;
            out.minRate = audio.MinimumSampleFrequency;
            out.maxRate = audio.MaximumSampleFrequency;
        }
        ranges.push_back(out);
        // A FormatSize of 0 would leave the offset unchanged and reread the same range forever.
        if (range.FormatSize == 0) {
            break;
        }
        at += KxAlignRange(range.FormatSize);
    }
    return ranges;
}

const char* CommunicationText(ULONG value) {
    switch (value) {
    case KSPIN_COMMUNICATION_SINK:
        return "sink";
    case KSPIN_COMMUNICATION_SOURCE:
        return "source";
    case KSPIN_COMMUNICATION_BOTH:
        return "both";
    default:
        return "none";
    }
}

bool ReadPins(HANDLE filter, WaveFilter* out, std::string* error) {
    KSPROPERTY types{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG count = 0;
    DWORD bytes = 0;
    // Failing to read the pin count fails the whole filter, with the Windows error code; failed
    // reads of single pin properties only leave defaults.
    if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, &types, sizeof types, &count, sizeof count, &bytes,
                         nullptr)) {
        *error = out->name + " does not report its pins (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    for (ULONG id = 0; id < count; ++id) {
        WavePin pin;
        pin.id = id;
        ULONG value = 0;
        // A failed read gives "in" as well, just as any value other than KSPIN_DATAFLOW_OUT does.
        pin.dataflow = PinUlong(filter, KSPROPERTY_PIN_DATAFLOW, id, &value) && value == KSPIN_DATAFLOW_OUT
                           ? "out"
                           : "in";
        pin.communication =
            PinUlong(filter, KSPROPERTY_PIN_COMMUNICATION, id, &value) ? CommunicationText(value) : "none";
        std::vector<unsigned char> answer;
        if (PinProperty(filter, KSPROPERTY_PIN_DATARANGES, id, &answer)) {
            pin.ranges = Ranges(answer);
        }
        // The reply holds the other pin's number, then the other filter's link as UTF-16 up to the
        // end of the reply. The link is copied two bytes per character, cut at its first NUL and
        // reduced to a filter name, e.g. "...\QEL_Mixer1" gives "QEL_Mixer1".
        if (PinProperty(filter, KSPROPERTY_PIN_PHYSICALCONNECTION, id, &answer) &&
            answer.size() > offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName)) {
            ULONG other = 0;
            std::memcpy(&other, answer.data() + offsetof(KSPIN_PHYSICALCONNECTION, Pin), sizeof other);
            std::u16string link((answer.size() - offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName)) / 2,
                                u'\0');
            std::memcpy(link.data(), answer.data() + offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName),
                        link.size() * 2);
            link.resize(std::char_traits<char16_t>::length(link.c_str()));
            pin.connected = true;
            pin.connectedFilter = FilterNameOf(link);
            pin.connectedPin = other;
        }
        out->pins.push_back(std::move(pin));
    }
    return true;
}

// "\\?\QEL#KALIX16_01#0001#{class}\QEL_Wave1" -> "QEL\KALIX16_01\0001".
std::string DeviceOf(const std::string& path) {
    // Starts two characters past the last "?" to skip "?\", or at 0 without one, and ends before
    // "#{" or at the end of the string.
    const size_t start = path.rfind('?') == std::string::npos ? 0 : path.rfind('?') + 2;
    const size_t end = path.find("#{", start);
    std::string device = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::replace(device.begin(), device.end(), '#', '\\');
    return device;
}

} // namespace

// Without a backslash, the whole path is taken as the name.
std::string FilterNameOf(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    return KxUtf16ToUtf8Lossy(name);
}

bool ListWaveFilters(std::vector<WaveFilter>* filters, std::string* error) {
    filters->clear();
    const std::vector<std::u16string> render = PathsOf(KSCATEGORY_RENDER);
    const std::vector<std::u16string> capture = PathsOf(KSCATEGORY_CAPTURE);
    const std::vector<std::u16string> topology = PathsOf(KSCATEGORY_TOPOLOGY);
    for (const std::u16string& path : PathsOf(KSCATEGORY_AUDIO)) {
        WaveFilter filter;
        filter.name = FilterNameOf(path);
        filter.path = KxUtf16ToUtf8Lossy(path);
        filter.device = DeviceOf(filter.path);
        // Topology membership wins over render or capture; a wave filter in neither category gets
        // an empty endpoint.
        const bool isTopology = Contains(topology, filter.name);
        filter.kind = isTopology ? "topology" : "wave";
        if (!isTopology) {
            const bool renders = Contains(render, filter.name);
            const bool captures = Contains(capture, filter.name);
            filter.endpoint = renders && captures ? "render+capture"
                              : renders           ? "render"
                              : captures          ? "capture"
                                                  : "";
        }
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Any filter that cannot be opened or read ends the listing with false, and the filters
        // already pushed stay in *filters.
        if (file == INVALID_HANDLE_VALUE) {
            *error = "cannot open " + filter.name + " (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        const bool read = ReadPins(file, &filter, error);
        // Closed before the result is checked, so the handle is released on both paths.
        CloseHandle(file);
        if (!read) {
            return false;
        }
        filters->push_back(std::move(filter));
    }
    std::sort(filters->begin(), filters->end(), [](const WaveFilter& a, const WaveFilter& b) {
        // QEL_Mixer after QEL_Wave, and numbers in order.
        return std::make_tuple(a.device, a.kind == "topology", a.name) <
               std::make_tuple(b.device, b.kind == "topology", b.name);
    });
    return true;
}

} // namespace kalix::tool
