// The control panel's own configuration record: 348 little-endian bytes without padding,
// stored as the panel's "Kalix16Config" registry value. While no device is open the
// panel fills all 348 bytes with kPanelConfigNotRead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/channel_model.h"
#include "shared/little_endian.h"
#include "shared/version_record.h"

namespace kalix {

inline constexpr uint32_t kOutputPairCount = kOutputPortCount / 2;

struct PanelConfigRecord {
    uint8_t outputGain[kOutputPortCount]; // gain step 0..127; 127 = 0.0 dB, 0.5 dB per step
    uint8_t outputMute[kOutputPortCount]; // 1 = muted
    uint8_t pairLink[kOutputPairCount];   // 1 = both channels of the pair move together
    int32_t sampleRate;                   // Hz
    int32_t outputMode[kOutputPairCount]; // 0 balanced, 1 unbalanced
    int32_t usbBuffer;                    // USB transfer buffer count
    VersionRecord firmwareVersion;
    uint8_t reserved[100];
    VersionRecord driverVersion;
    int32_t latency; // ASIO buffer size in samples
};

inline constexpr std::size_t kPanelConfigRecordSize = 348;
inline constexpr uint8_t kPanelConfigNotRead = 0xFF;

static_assert(sizeof(PanelConfigRecord) == kPanelConfigRecordSize);
static_assert(offsetof(PanelConfigRecord, outputGain) == 0);
static_assert(offsetof(PanelConfigRecord, outputMute) == 8);
static_assert(offsetof(PanelConfigRecord, pairLink) == 16);
static_assert(offsetof(PanelConfigRecord, sampleRate) == 20);
static_assert(offsetof(PanelConfigRecord, outputMode) == 24);
static_assert(offsetof(PanelConfigRecord, usbBuffer) == 40);
static_assert(offsetof(PanelConfigRecord, firmwareVersion) == 44);
static_assert(offsetof(PanelConfigRecord, reserved) == 144);
static_assert(offsetof(PanelConfigRecord, driverVersion) == 244);
static_assert(offsetof(PanelConfigRecord, latency) == 344);

// The panel's defaults; the two version records stay zero until read from the device.
constexpr PanelConfigRecord DefaultPanelConfigRecord() {
    PanelConfigRecord record{};
    for (uint32_t i = 0; i < kOutputPortCount; ++i) {
        record.outputGain[i] = 127;
        record.outputMute[i] = 0;
    }
    for (uint32_t pair = 0; pair < kOutputPairCount; ++pair) {
        record.pairLink[pair] = 1;
        record.outputMode[pair] = 0;
    }
    record.sampleRate = 44100;
    record.usbBuffer = 2;
    record.latency = 256;
    return record;
}

} // namespace kalix
