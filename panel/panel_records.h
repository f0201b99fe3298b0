// The panel's two records and the rules it applies to them: the defaults it restores,
// the repair of a configuration record read back from the registry, and the codec gain
// that an output channel's mode, gain and mute give.
#pragma once

#include "shared/panel_config_record.h"
#include "shared/settings_record.h"

#include <cstdint>
#include <optional>

namespace kalix::panel {

// The values every rate, latency and USB buffer item of the menu stands for.
inline constexpr uint32_t kPanelRates[] = {44100, 48000, 88200, 96000};
inline constexpr uint32_t kPanelLatencies[] = {32, 64, 128, 256, 512, 1024};
inline constexpr uint32_t kPanelUsbBuffers[] = {2, 3, 4, 5, 6, 7};
// An unbalanced output sits this many gain steps lower than a balanced one.
inline constexpr int kUnbalancedGainOffset = 10;

bool IsPanelRate(int32_t rate);

// Every byte kPanelConfigNotRead: the record while no device is open.
PanelConfigRecord UnreadPanelConfig();
// Repairs a record read back from the registry, field by field.
void ValidatePanelConfig(PanelConfigRecord& record);
// The settings record that goes with the default configuration: gains, mutes, rate,
// latency and USB buffer of `config`, the identity output map; the LinkWEAVE matrix
// and the words the panel does not own are taken from `base`.
SettingsRecord DefaultPanelSettings(const PanelConfigRecord& config, const SettingsRecord& base);
// Identity output map and a cleared matrix (words 0-5 of every entry; word 6 stays).
void ResetRouting(SettingsRecord& record);
// Output-map entries above 8 become their own index.
void RepairOutputMap(SettingsRecord& record);

// The codec gain for an output of pair mode `mode`: 0 when muted; the gain when
// balanced; the gain less kUnbalancedGainOffset when unbalanced, 0 when that leaves
// 0..127. Nothing for any other mode.
std::optional<uint32_t> CodecGain(int32_t mode, uint8_t gain, uint8_t mute);

} // namespace kalix::panel
