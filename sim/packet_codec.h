// The simulated Kalix16's view of its audio packets: decoding the bit-serial OUT packets
// the host sends and encoding the bit-serial IN packets it returns. Written from the wire
// format alone, independently of the host's packing code, as plain bit-by-bit loops.
//
// OUT packet (964 bytes): 20 frames of 8 output ports, 48 bytes per frame. In a frame,
// byte k (k = 0..23) carries bit 31 - k of the host's sample words of ports 0, 2, 4, 6 in
// its bits 0..3, and byte 24 + k does the same for ports 1, 3, 5, 7; 24 bits per sample
// reach the device. A MIDI OUT byte and a codec line-state byte sit at 432/433 and 914/915,
// between frames 8 and 9 and between frames 18 and 19.
//
// IN packet (1024 bytes): 16 frames of 16 input ports, 64 bytes per frame. Byte k
// (k = 0..23) carries bit 23 - k of the 24-bit samples of ports 0, 2, .., 14 (bit i for
// port 2i); byte 32 + k does the same for ports 1, 3, .., 15. Bytes 24..31 and 56..63 are
// not audio; the device sends them as zero.
//
// Samples are signed 24-bit values (-8388608..8388607) held in int32_t. All functions are
// pure and thread-compatible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kalix::sim {

inline constexpr size_t kOutPacketBytes = 964;
inline constexpr size_t kOutFramesPerPacket = 20;
inline constexpr size_t kOutputPorts = 8;
inline constexpr size_t kInPacketBytes = 1024;
inline constexpr size_t kInFramesPerPacket = 16;
inline constexpr size_t kInputPorts = 16;

inline constexpr size_t kMidiSlotOffsets[2] = {432, 914};
inline constexpr size_t kCodecSlotOffsets[2] = {433, 915};
inline constexpr uint8_t kMidiFiller = 0xFD;  // a MIDI slot without a byte
inline constexpr uint8_t kCodecFiller = 0xFF; // a codec slot without a byte (also the idle line state)

inline constexpr int32_t kSampleMin = -(1 << 23);
inline constexpr int32_t kSampleMax = (1 << 23) - 1;

using OutFrame = std::array<int32_t, kOutputPorts>;
using InFrame = std::array<int32_t, kInputPorts>;

struct DecodedOutPacket {
    std::array<OutFrame, kOutFramesPerPacket> frames{};
    // MIDI OUT bytes in slot order; filler slots carry none.
    std::array<uint8_t, 2> midiBytes{};
    size_t midiCount = 0;
    // Both codec slots exactly as received: they are line states, and the filler 0xFF is
    // the idle state of the lines.
    std::array<uint8_t, 2> codecBytes{};
};

// Decodes one OUT packet. Bits 4..7 of audio bytes are not part of the format and are
// ignored.
DecodedOutPacket DecodeOutPacket(std::span<const uint8_t, kOutPacketBytes> packet);

// Encodes 16 frames of input samples into one IN packet. Samples outside the 24-bit range
// are clamped to it.
void EncodeInPacket(std::span<const InFrame, kInFramesPerPacket> frames,
                    std::span<uint8_t, kInPacketBytes> packet);

} // namespace kalix::sim
