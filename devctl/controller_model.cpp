/*
 * Keeps a settings record in range and builds the model operations from DeviceLink requests. The
 * command tool calls NormalizeRecord before a record is applied; ApplyRecord then sends it without
 * examining any step's result. The sample-rate and IRP-buffer getters and setters each read the
 * whole record into a local buffer with GetSettings. To change a value they apply the whole record
 * with one field replaced. The version getters set the VersionRecord fields and then call
 * FormatVersion, which builds the text from them.
 */
#include "devctl/controller_model.h"

#include <cstdio>

namespace kalix {
namespace {

// A source below 0 or above this value is reset to the port's own index.
constexpr int32_t kMaxOutputSource = 8;
constexpr uint32_t kDefaultSampleRate = 44100;
// Only these rates survive NormalizeRecord; any other becomes kDefaultSampleRate.
constexpr uint32_t kSampleRates[] = {44100, 48000, 88200, 96000};
// What GetIrpBuffers reports when the device cannot tell.
constexpr uint32_t kFallbackIrpBuffers = 5;
constexpr uint32_t kInternalClock = 0;
constexpr int32_t kDriverBuild = 1;
constexpr int32_t kFirmwareBuild = 9;
// Printed by %c in the firmware detail text when no revision was read.
constexpr char kUnknownRevision = '0';

bool IsSampleRate(uint32_t rate) {
    for (const uint32_t known : kSampleRates) {
        if (rate == known) {
            return true;
        }
    }
    return false;
}

bool IsIrpBuffers(uint32_t n) {
    return n >= kMinIrpBuffers && n <= kMaxIrpBuffers;
}

// Suffix for a non-release version text. Any kind other than Alpha, Beta or ReleaseCandidate gives
// "d"; FormatVersion does not call this for Release.
const char* KindSuffix(int32_t kind) {
    switch (static_cast<VersionKind>(kind)) {
    case VersionKind::Alpha:
        return "a";
    case VersionKind::Beta:
        return "b";
    case VersionKind::ReleaseCandidate:
        return "rc";
    default:
        return "d";
    }
}

} // namespace

void NormalizeRecord(SettingsRecord& record) {
    if (record.latency < kMinLatency || record.latency > kMaxLatency) {
        record.latency = kDefaultLatency;
    }
    if (!IsIrpBuffers(record.irpBuffers)) {
        record.irpBuffers = kDefaultIrpBuffers;
    }
    // Example: outputSource[3] = 9 or -1 becomes 3, the port's own index.
    for (int32_t port = 0; port < static_cast<int32_t>(kOutputPortCount); ++port) {
        int32_t& source = record.outputSource[port];
        if (source < 0 || source > kMaxOutputSource) {
            source = port;
        }
    }
    // Mute 0 and 1 are kept; any larger value is treated as unmuted (0).
    for (ChannelSetting& channel : record.channels) {
        if (channel.volume > kMaxVolume) {
            channel.volume = kMaxVolume;
        }
        if (channel.mute > 1) {
            channel.mute = 0;
        }
    }
    if (!IsSampleRate(record.sampleRate)) {
        record.sampleRate = kDefaultSampleRate;
    }
}

void ApplyRecord(DeviceLink& link, QELController& port, const SettingsRecord& record) {
    link.ApplySettings(&record);
    // SetLatency is sent only when the device's latency differs. A GetLatency failure answers 0,
    // which differs from any normalised latency since the range starts at 32.
    if (link.GetLatency() != record.latency) {
        link.SetLatency(record.latency, 0);
    }
    for (uint32_t channel = 0; channel < kOutputPortCount; ++channel) {
        const ChannelSetting& setting = record.channels[channel];
        // A muted channel is sent volume 0 while its stored volume stays in the record, so
        // unmuting can restore it.
        port.setOutVolume(channel, setting.mute == 1 ? 0 : setting.volume);
    }
}

BOOL GetSampleRate(DeviceLink& link, uint32_t& rate) {
    SettingsRecord record{};
    if (!link.GetSettings(&record)) {
        return FALSE;
    }
    rate = record.sampleRate;
    return TRUE;
}

BOOL SetSampleRate(DeviceLink& link, uint32_t rate, uint32_t& current) {
    // Example: rate 48000 with current 48000 returns FALSE without a request, so FALSE alone does
    // not tell an unchanged rate from a read failure.
    if (rate == current) {
        return FALSE;
    }
    SettingsRecord record{};
    if (!link.GetSettings(&record)) {
        return FALSE;
    }
    record.sampleRate = rate;
    // Neither the apply nor the read-back result is examined; current takes the rate the record
    // holds after the second GetSettings.
    link.ApplySettings(&record);
    link.GetSettings(&record);
    current = record.sampleRate;
    return TRUE;
}

uint32_t GetIrpBuffers(DeviceLink& link) {
    SettingsRecord record{};
    // A read failure and an out-of-range count both give kFallbackIrpBuffers (5), the top of the
    // valid range, so a caller cannot tell them from a real 5.
    if (!link.GetSettings(&record) || !IsIrpBuffers(record.irpBuffers)) {
        return kFallbackIrpBuffers;
    }
    return record.irpBuffers;
}

int SetIrpBuffers(DeviceLink& link, uint32_t n) {
    SettingsRecord record{};
    // n is checked before any request, so an out-of-range n sends nothing.
    if (!IsIrpBuffers(n) || !link.GetSettings(&record)) {
        return 0;
    }
    record.irpBuffers = n;
    link.ApplySettings(&record);
    return 1;
}

BOOL QueryClock(DeviceLink& link, uint32_t& source, uint32_t& rate) {
    link.ReadModeRegister();
    source = kInternalClock;
    rate = kDefaultSampleRate;
    return TRUE;
}

BOOL GetDriverVersion(DeviceLink& link, VersionRecord& version) {
    uint32_t major = 0;
    uint32_t minor = 0;
    if (!link.QueryDriverVersion(major, minor)) {
        return FALSE;
    }
    version.major = static_cast<int32_t>(major);
    version.minor = static_cast<int32_t>(minor);
    version.kind = static_cast<int32_t>(VersionKind::Release);
    version.build = kDriverBuild;
    version.revision = kUnknownRevision;
    FormatVersion(version);
    return TRUE;
}

BOOL GetFirmwareVersion(DeviceLink& link, VersionRecord& version) {
    // Defaults come first so that after a failed read the texts still show revision '0', version
    // 0.0 and build 9.
    version.revision = kUnknownRevision;
    version.major = 0;
    version.minor = 0;
    version.build = kFirmwareBuild;
    version.kind = static_cast<int32_t>(VersionKind::Release);
    SettingsRecord record{};
    const BOOL read = link.GetSettings(&record);
    if (read) {
        version.revision = static_cast<char>(record.firmwareRevision);
        version.major = record.firmwareMajor;
        version.minor = record.firmwareMinor;
    }
    // Example: firmware 2.3 with revision 'B' gives the detail text "2.3  (B)".
    std::snprintf(version.detailText, sizeof version.detailText, "%d.%d  (%c)", version.major, version.minor,
                  version.revision);
    FormatVersion(version);
    return read;
}

void FormatVersion(VersionRecord& version) {
    // Example: major 1, minor 5, Beta, build 3 gives "1.05b3"; a release 1.5 gives "1.5".
    if (version.kind == static_cast<int32_t>(VersionKind::Release)) {
        std::snprintf(version.text, sizeof version.text, "%d.%d", version.major, version.minor);
    } else {
        std::snprintf(version.text, sizeof version.text, "%d.%02d%s%d", version.major, version.minor,
                      KindSuffix(version.kind), version.build);
    }
}

} // namespace kalix
