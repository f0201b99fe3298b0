// The simulated Kalix16's identity and descriptors, as tables.
//
// One configuration (value 1) with three interfaces:
//  - interface 0: alternate 0 without endpoints; alternate 1 with the audio OUT
//    endpoint 0x05 (interrupt, 964-byte packets);
//  - interface 1: alternate 0 without endpoints; alternate 1 with the audio IN
//    endpoint 0x86 (interrupt, 1024-byte packets);
//  - interface 2: alternate 0 with the MIDI IN endpoint 0x82 (bulk).
// The vendor and product ids live here and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kalix::sim {

inline constexpr uint16_t kKalix16VendorId = 0x4B58; // "KX"
inline constexpr uint16_t kKalix16ProductId = 0x0016;
inline constexpr uint16_t kKalix16DeviceRelease = 0x0120;

inline constexpr uint8_t kAudioOutEndpoint = 0x05;
inline constexpr uint8_t kAudioInEndpoint = 0x86;
inline constexpr uint8_t kMidiInEndpoint = 0x82;
inline constexpr uint8_t kConfigurationValue = 1;
inline constexpr uint8_t kInterfaceCount = 3;

struct Kalix16Alternate {
    uint8_t interfaceNumber;
    uint8_t alternateSetting;
    uint8_t endpointAddress; // 0 = none
};

// Every (interface, alternate) the device has, and the endpoint it opens.
inline constexpr std::array<Kalix16Alternate, 5> kKalix16Alternates = {{
    {0, 0, 0},
    {0, 1, kAudioOutEndpoint},
    {1, 0, 0},
    {1, 1, kAudioInEndpoint},
    {2, 0, kMidiInEndpoint},
}};

std::span<const uint8_t> Kalix16DeviceDescriptor();
std::span<const uint8_t> Kalix16ConfigurationDescriptor();

} // namespace kalix::sim
