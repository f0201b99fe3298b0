#include "sim/packet_codec.h"

#include <algorithm>

namespace kalix::sim {

namespace {

constexpr size_t kOutFrameBytes = 48;
constexpr size_t kOutHalfBytes = 24;
constexpr size_t kInFrameBytes = 64;
constexpr size_t kInOddGroup = 32;
constexpr size_t kSampleBits = 24;

// Frames 9..18 follow the first control pair, frame 19 the second.
size_t OutFrameStart(size_t frame) {
    size_t start = frame * kOutFrameBytes;
    if (frame >= 9) {
        start += 2;
    }
    if (frame >= 19) {
        start += 2;
    }
    return start;
}

int32_t SignExtend24(uint32_t bits) {
    return static_cast<int32_t>(bits << 8) >> 8;
}

} // namespace

DecodedOutPacket DecodeOutPacket(std::span<const uint8_t, kOutPacketBytes> packet) {
    DecodedOutPacket decoded;
    for (size_t frame = 0; frame < kOutFramesPerPacket; ++frame) {
        const uint8_t* bytes = packet.data() + OutFrameStart(frame);
        for (size_t port = 0; port < kOutputPorts; ++port) {
            const uint8_t* half = bytes + (port % 2 == 0 ? 0 : kOutHalfBytes);
            const unsigned lane = static_cast<unsigned>(port / 2);
            uint32_t bits = 0;
            for (size_t k = 0; k < kSampleBits; ++k) {
                bits = (bits << 1) | ((half[k] >> lane) & 1u);
            }
            decoded.frames[frame][port] = SignExtend24(bits);
        }
    }
    for (size_t slot = 0; slot < 2; ++slot) {
        const uint8_t midi = packet[kMidiSlotOffsets[slot]];
        if (midi != kMidiFiller) {
            decoded.midiBytes[decoded.midiCount++] = midi;
        }
        decoded.codecBytes[slot] = packet[kCodecSlotOffsets[slot]];
    }
    return decoded;
}

void EncodeInPacket(std::span<const InFrame, kInFramesPerPacket> frames,
                    std::span<uint8_t, kInPacketBytes> packet) {
    std::fill(packet.begin(), packet.end(), uint8_t{0});
    for (size_t frame = 0; frame < kInFramesPerPacket; ++frame) {
        uint8_t* bytes = packet.data() + frame * kInFrameBytes;
        for (size_t port = 0; port < kInputPorts; ++port) {
            const int32_t sample = std::clamp(frames[frame][port], kSampleMin, kSampleMax);
            const uint32_t bits = static_cast<uint32_t>(sample) & 0xFFFFFFu;
            uint8_t* group = bytes + (port % 2 == 0 ? 0 : kInOddGroup);
            const unsigned lane = static_cast<unsigned>(port / 2);
            for (size_t k = 0; k < kSampleBits; ++k) {
                const uint32_t bit = (bits >> (kSampleBits - 1 - k)) & 1u;
                group[k] = static_cast<uint8_t>(group[k] | (bit << lane));
            }
        }
    }
}

} // namespace kalix::sim
