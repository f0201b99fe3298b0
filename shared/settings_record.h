// The settings record: the 1884-byte, little-endian record of all user settings of a
// device. The engine keeps the current copy, stores it byte for byte as its registry
// value, and exchanges it whole with GetSettings / ApplySettings; the control programs
// read, change and send it back, and write parts of it to settings files.
//
// The engine interprets only `sampleRate`, `latency`, `irpBuffers`, the mode flags,
// `outputSource` and the LinkWEAVE entries; the fields marked "control programs" are
// kept unchanged for the control panel and the command-line tool. Range rules differ
// between the engine (when it loads the record) and the control programs (before they
// send it), so each side applies its own; the defaults below are the engine's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/channel_model.h"
#include "shared/client_kinds.h"
#include "shared/little_endian.h"

namespace kalix {

inline constexpr uint32_t kMaxVolume = 127;
inline constexpr uint32_t kMinLatency = 32;
inline constexpr uint32_t kMaxLatency = 1024;
inline constexpr uint32_t kDefaultLatency = 256;
inline constexpr uint32_t kMinIrpBuffers = 2;
inline constexpr uint32_t kMaxIrpBuffers = 5;
inline constexpr uint32_t kDefaultIrpBuffers = 4;

struct ChannelSetting {
    uint8_t volume; // 0..127
    uint8_t mute;   // 1 muted; the engine neither interprets nor applies either byte
};

// One entry per [client kind][channel], index kind x 16 + channel.
struct LinkWeaveEntry {
    // Nonzero: the playback samples of this client channel are also sent into the port
    // ring [targetKind][targetPort]. For kind INPUT: hardware input port (the entry's
    // channel) is routed there.
    int32_t sendEnable;
    // Nonzero: this capture channel takes its samples from its own port ring (plus the
    // hardware input hwSourcePort) instead of the hardware input of the same number.
    int32_t receiveEnable;
    int32_t targetKind;  // 0..3
    int32_t programWord; // control programs
    int32_t targetPort;  // 0..15
    // Read on entry 0 of each kind only: nonzero mutes, for that kind, every output port
    // whose source channel has sendEnable set.
    int32_t linkMute;
    // Derived by the engine whenever settings are applied: kNoHardwareSource, or the
    // hardware input whose INPUT entry sends to this entry (the highest one if several).
    int32_t hwSourcePort;
};

inline constexpr int32_t kNoHardwareSource = -1;
inline constexpr uint32_t kLinkWeaveEntryCount = kClientKindCount * kChannelSlotsPerKind;

constexpr uint32_t LinkWeaveEntryIndex(ClientKind kind, uint32_t channel) {
    return static_cast<uint32_t>(kind) * kChannelSlotsPerKind + channel;
}

struct SettingsRecord {
    ChannelSetting channels[kOutputPortCount];
    uint32_t sampleRate;      // 44100, 48000, 88200 or 96000
    uint32_t latency;         // frames per input period and per ASIO buffer half, 32..1024
    uint32_t irpBuffers;      // USB packets per transfer and transfers in flight, 2..5
    uint32_t programWordA;    // control programs
    uint32_t modeFlagA;       // 0 or 1
    uint32_t modeFlagB;       // 0 or 1
    uint32_t programWordB;    // control programs
    uint8_t programBytes[12]; // control programs
    // The first three bytes of the device's version reply, refreshed before every
    // GetSettings; the revision is a letter.
    uint8_t firmwareRevision;
    uint8_t firmwareMajor;
    uint8_t firmwareMinor;
    uint8_t unused59;
    int32_t outputSource[kOutputPortCount]; // output port p plays client channel outputSource[p]
    LinkWeaveEntry linkWeave[kLinkWeaveEntryCount];
};

inline constexpr std::size_t kSettingsRecordSize = 1884;

static_assert(sizeof(ChannelSetting) == 2);
static_assert(sizeof(LinkWeaveEntry) == 28);
static_assert(offsetof(LinkWeaveEntry, sendEnable) == 0);
static_assert(offsetof(LinkWeaveEntry, receiveEnable) == 4);
static_assert(offsetof(LinkWeaveEntry, targetKind) == 8);
static_assert(offsetof(LinkWeaveEntry, programWord) == 12);
static_assert(offsetof(LinkWeaveEntry, targetPort) == 16);
static_assert(offsetof(LinkWeaveEntry, linkMute) == 20);
static_assert(offsetof(LinkWeaveEntry, hwSourcePort) == 24);

static_assert(sizeof(SettingsRecord) == kSettingsRecordSize);
static_assert(offsetof(SettingsRecord, channels) == 0);
static_assert(offsetof(SettingsRecord, sampleRate) == 16);
static_assert(offsetof(SettingsRecord, latency) == 20);
static_assert(offsetof(SettingsRecord, irpBuffers) == 24);
static_assert(offsetof(SettingsRecord, programWordA) == 28);
static_assert(offsetof(SettingsRecord, modeFlagA) == 32);
static_assert(offsetof(SettingsRecord, modeFlagB) == 36);
static_assert(offsetof(SettingsRecord, programWordB) == 40);
static_assert(offsetof(SettingsRecord, programBytes) == 44);
static_assert(offsetof(SettingsRecord, firmwareRevision) == 56);
static_assert(offsetof(SettingsRecord, firmwareMajor) == 57);
static_assert(offsetof(SettingsRecord, firmwareMinor) == 58);
static_assert(offsetof(SettingsRecord, unused59) == 59);
static_assert(offsetof(SettingsRecord, outputSource) == 60);
static_assert(offsetof(SettingsRecord, linkWeave) == 92);

// The record the engine starts from when the registry holds none. The firmware bytes
// are zero here; the engine reads them from the device at start.
constexpr SettingsRecord DefaultSettingsRecord() {
    SettingsRecord record{};
    for (ChannelSetting& channel : record.channels) {
        channel.volume = kMaxVolume;
        channel.mute = 0;
    }
    record.sampleRate = 44100;
    record.latency = kDefaultLatency;
    record.irpBuffers = kDefaultIrpBuffers;
    record.programWordA = 1;
    record.programWordB = 1;
    for (uint32_t port = 0; port < kOutputPortCount; ++port) {
        record.outputSource[port] = static_cast<int32_t>(port);
    }
    return record;
}

} // namespace kalix
