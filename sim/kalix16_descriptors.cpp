/*
 * Builds the device and configuration descriptors as constant byte tables in the standard USB
 * layout. Lo and Hi split each 16-bit field low byte first. Both tables are handed out as spans
 * over static storage, so callers neither own nor free them.
 */
#include "sim/kalix16_descriptors.h"

namespace kalix::sim {
namespace {

// Lo and Hi give the little-endian byte order of descriptor fields: for 0x0120, Lo gives 0x20 and
// Hi gives 0x01.
constexpr uint8_t Lo(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
constexpr uint8_t Hi(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}

constexpr uint8_t kVendorClass = 0xFF;
constexpr uint16_t kOutPacket = 964;
constexpr uint16_t kInPacket = 1024;
constexpr uint16_t kBulkPacket = 512;

// Device descriptor: USB 2.0, class codes in the interfaces, a 64-byte control endpoint, no string
// indices and one configuration.
constexpr std::array<uint8_t, 18> kDevice = {
    18,
    0x01,
    Lo(0x0200),
    Hi(0x0200),
    0x00,
    0x00,
    0x00,
    64,
    Lo(kKalix16VendorId),
    Hi(kKalix16VendorId),
    Lo(kKalix16ProductId),
    Hi(kKalix16ProductId),
    Lo(kKalix16DeviceRelease),
    Hi(kKalix16DeviceRelease),
    0,
    0,
    0,
    1,
};

// Configuration and interface descriptors take 9 bytes and endpoint descriptors 7, so the total is
// 9 + 9 + 16 + 9 + 16 + 16 = 75. The table below is sized by this value: listing too few bytes
// zero-pads it silently, and too many fails to compile.
constexpr uint16_t kConfigTotal = 9 + 9 + (9 + 7) + 9 + (9 + 7) + (9 + 7);

constexpr std::array<uint8_t, kConfigTotal> kConfiguration = {
    // configuration: bus powered, 500 mA
    9,
    0x02,
    Lo(kConfigTotal),
    Hi(kConfigTotal),
    kInterfaceCount,
    kConfigurationValue,
    0,
    0x80,
    250,
    // interface 0 alternate 0
    9,
    0x04,
    0,
    0,
    0,
    kVendorClass,
    0,
    0,
    0,
    // interface 0 alternate 1: audio OUT
    9,
    0x04,
    0,
    1,
    1,
    kVendorClass,
    0,
    0,
    0,
    7,
    0x05,
    kAudioOutEndpoint,
    0x03,
    Lo(kOutPacket),
    Hi(kOutPacket),
    1,
    // interface 1 alternate 0
    9,
    0x04,
    1,
    0,
    0,
    kVendorClass,
    0,
    0,
    0,
    // interface 1 alternate 1: audio IN
    9,
    0x04,
    1,
    1,
    1,
    kVendorClass,
    0,
    0,
    0,
    7,
    0x05,
    kAudioInEndpoint,
    0x03,
    Lo(kInPacket),
    Hi(kInPacket),
    1,
    // interface 2 alternate 0: MIDI IN
    9,
    0x04,
    2,
    0,
    1,
    kVendorClass,
    0,
    0,
    0,
    7,
    0x05,
    kMidiInEndpoint,
    0x02,
    Lo(kBulkPacket),
    Hi(kBulkPacket),
    0,
};

} // namespace

std::span<const uint8_t> Kalix16DeviceDescriptor() {
    return kDevice;
}
std::span<const uint8_t> Kalix16ConfigurationDescriptor() {
    return kConfiguration;
}

} // namespace kalix::sim
