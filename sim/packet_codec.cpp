#include "sim/packet_codec.h"

#include <algorithm>
#include <cstring>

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

// An 8 x 8 bit matrix, row r in byte r with column c in bit c, turned so that bit c of
// byte r moves to bit r of byte c. Each sample byte of eight lanes goes through the
// bit-serial layout in one such turn instead of 64 single-bit steps.
uint64_t Transpose8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// Eight serial bytes (most significant sample bit first) as a matrix with byte r = the
// r-th serial byte from the end, so that its transpose holds one sample byte per lane.
uint64_t LoadSerialBytes(const uint8_t* bytes) {
    uint64_t x;
    std::memcpy(&x, bytes, sizeof x);
    return __builtin_bswap64(x);
}

void StoreSerialBytes(uint8_t* bytes, uint64_t x) {
    x = __builtin_bswap64(x);
    std::memcpy(bytes, &x, sizeof x);
}

} // namespace

DecodedOutPacket DecodeOutPacket(std::span<const uint8_t, kOutPacketBytes> packet) {
    DecodedOutPacket decoded;
    for (size_t frame = 0; frame < kOutFramesPerPacket; ++frame) {
        const uint8_t* bytes = packet.data() + OutFrameStart(frame);
        // Each half carries the 24 bits of four ports (even, then odd), one port per bit.
        for (size_t parity = 0; parity < 2; ++parity) {
            const uint8_t* half = bytes + parity * kOutHalfBytes;
            uint32_t bits[kOutputPorts / 2] = {};
            for (size_t plane = 0; plane < kSampleBits / 8; ++plane) {
                const uint64_t lanes = Transpose8x8(LoadSerialBytes(half + plane * 8));
                for (size_t lane = 0; lane < kOutputPorts / 2; ++lane) {
                    bits[lane] = (bits[lane] << 8) | static_cast<uint8_t>(lanes >> (8 * lane));
                }
            }
            for (size_t lane = 0; lane < kOutputPorts / 2; ++lane) {
                decoded.frames[frame][2 * lane + parity] = SignExtend24(bits[lane]);
            }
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
        // Each group carries the 24 bits of eight ports (even, then odd), one port per bit.
        for (size_t parity = 0; parity < 2; ++parity) {
            uint8_t* group = bytes + parity * kInOddGroup;
            uint32_t bits[kInputPorts / 2];
            uint32_t any = 0;
            for (size_t lane = 0; lane < kInputPorts / 2; ++lane) {
                const int32_t sample = std::clamp(frames[frame][2 * lane + parity], kSampleMin, kSampleMax);
                bits[lane] = static_cast<uint32_t>(sample) & 0xFFFFFFu;
                any |= bits[lane];
            }
            if (any == 0) {
                continue; // silence: the group stays zero
            }
            for (size_t plane = 0; plane < kSampleBits / 8; ++plane) {
                const unsigned shift = static_cast<unsigned>(kSampleBits - 8 * (plane + 1));
                uint64_t lanes = 0;
                for (size_t lane = 0; lane < kInputPorts / 2; ++lane) {
                    lanes |= static_cast<uint64_t>((bits[lane] >> shift) & 0xFFu) << (8 * lane);
                }
                StoreSerialBytes(group + plane * 8, Transpose8x8(lanes));
            }
        }
    }
}

} // namespace kalix::sim
