/*
 * Implements the panel's record rules: membership tests for rates and latencies, the unread
 * configuration, field-by-field repair of a configuration record, the default settings and routing
 * reset, and an output's codec gain. Every function works only on the records passed in and keeps
 * no state of its own.
 */
#include "panel/panel_records.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kalix::panel {

namespace {
constexpr int32_t kFallbackRate = 44100;
constexpr int32_t kFallbackUsbBuffer = 4;
constexpr int32_t kFallbackLatency = 512;
constexpr int32_t kLongestLatency = 2048;
constexpr int32_t kLargestGain = 127;
constexpr int32_t kLargestMapEntry = 8;

// Latency 2048 is accepted besides the menu's list, so a stored 2048 survives ValidatePanelConfig
// while 100 becomes 512.
bool IsPanelLatency(int32_t latency) {
    return latency == kLongestLatency ||
           std::any_of(std::begin(kPanelLatencies), std::end(kPanelLatencies),
                       [latency](uint32_t item) { return static_cast<int32_t>(item) == latency; });
}
} // namespace

bool IsPanelRate(int32_t rate) {
    return std::any_of(std::begin(kPanelRates), std::end(kPanelRates),
                       [rate](uint32_t item) { return static_cast<int32_t>(item) == rate; });
}

PanelConfigRecord UnreadPanelConfig() {
    PanelConfigRecord record;
    // Fills every byte of the record, padding and multi-byte fields included, with the same byte
    // value.
    std::memset(&record, kPanelConfigNotRead, sizeof record);
    return record;
}

void ValidatePanelConfig(PanelConfigRecord& record) {
    if (!IsPanelRate(record.sampleRate)) {
        record.sampleRate = kFallbackRate;
    }
    if (record.usbBuffer < 2 || record.usbBuffer > 7) {
        record.usbBuffer = kFallbackUsbBuffer;
    }
    if (!IsPanelLatency(record.latency)) {
        record.latency = kFallbackLatency;
    }
    // Out-of-range fields are forced rather than rejected: a mode outside 0..1 becomes 0, any link
    // byte above 1 becomes 1, a mute byte above 1 becomes 0, and a gain above 127 is capped, so
    // 200 gives 127.
    for (uint32_t pair = 0; pair < kOutputPairCount; ++pair) {
        if (record.outputMode[pair] < 0 || record.outputMode[pair] > 1) {
            record.outputMode[pair] = 0;
        }
        if (record.pairLink[pair] > 1) {
            record.pairLink[pair] = 1;
        }
    }
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        if (record.outputMute[c] > 1) {
            record.outputMute[c] = 0;
        }
        if (record.outputGain[c] > kLargestGain) {
            record.outputGain[c] = kLargestGain;
        }
    }
}

SettingsRecord DefaultPanelSettings(const PanelConfigRecord& config, const SettingsRecord& base) {
    SettingsRecord record = base;
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        record.channels[c].volume = config.outputGain[c];
        record.channels[c].mute = config.outputMute[c];
    }
    record.sampleRate = static_cast<uint32_t>(config.sampleRate);
    record.latency = static_cast<uint32_t>(config.latency);
    record.irpBuffers = static_cast<uint32_t>(config.usbBuffer);
    record.modeFlagA = 0;
    record.modeFlagB = 0;
    record.programWordB = 0;
    std::memset(record.programBytes + 4, 0, 4); // the word at 48
    // Output c takes source c, the identity map.
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        record.outputSource[c] = static_cast<int32_t>(c);
    }
    return record;
}

void ResetRouting(SettingsRecord& record) {
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        record.outputSource[c] = static_cast<int32_t>(c);
    }
    for (LinkWeaveEntry& entry : record.linkWeave) {
        // Every entry is reset to its default value except hwSourcePort, which is copied out and
        // written back.
        const int32_t source = entry.hwSourcePort;
        entry = LinkWeaveEntry{};
        entry.hwSourcePort = source;
    }
}

void RepairOutputMap(SettingsRecord& record) {
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        // Negative entries also become their own index: -1 at output 3 becomes 3, while an entry
        // of 8 stays.
        if (record.outputSource[c] < 0 || record.outputSource[c] > kLargestMapEntry) {
            record.outputSource[c] = static_cast<int32_t>(c);
        }
    }
}

std::optional<uint32_t> CodecGain(int32_t mode, uint8_t gain, uint8_t mute) {
    if (mode != 0 && mode != 1) {
        return std::nullopt;
    }
    if (mute != 0) {
        return 0u;
    }
    // For example, mode 1 with gain 50 gives 40, and gain 5 gives -5, which returns 0. Mode 0 with
    // gain 200 is above 127 and also returns 0. Mute is checked before any of this.
    const int32_t value = mode == 0 ? gain : gain - kUnbalancedGainOffset;
    return value < 0 || value > kLargestGain ? 0u : static_cast<uint32_t>(value);
}

} // namespace kalix::panel
