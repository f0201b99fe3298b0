/*
 * Tests the packet format in both directions. DecodeOutPacket splits an OUT packet into 20 frames
 * of eight 24-bit samples, stored as bit planes, plus the MIDI and codec bytes from two slot pairs
 * placed between frames. EncodeInPacket builds an IN packet of bit planes for sixteen inputs per
 * frame.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/packet_codec.h"

namespace {

namespace sim = kalix::sim;

using OutPacket = std::array<uint8_t, sim::kOutPacketBytes>;

// Frames are 48 bytes long. A two-byte slot pair sits before frame 9 and another before frame 19,
// so frame 9 starts at 434 and frame 19 at 916, leaving the slots at 432/433 and 914/915.
size_t FrameStart(size_t frame) {
    return frame * 48 + (frame >= 9 ? 2 : 0) + (frame >= 19 ? 2 : 0);
}

TEST(OutPacketDecoding, BitsOfEachHalfGoToTheirPorts) {
    OutPacket packet{};
    // Frame 0: sign bits of every port; frame 9: port 7 most positive; frame 19: port 1 LSB.
    packet[FrameStart(0)] = 0x0F;
    // Byte 0 holds the top bit of ports 0, 2, 4 and 6 in bits 0 to 3, and byte 24 holds it for
    // ports 1, 3, 5 and 7. Setting only these bits makes every port kSampleMin.
    packet[FrameStart(0) + 24] = 0x0F;
    // Bit 3 of the odd-port bytes is port 7. Setting every bit except the sign bit gives
    // kSampleMax.
    std::fill_n(packet.begin() + static_cast<long>(FrameStart(9)) + 25, 23, uint8_t{0x08});
    // Byte 47 is the lowest bit of the odd ports, and bit 0 there is port 1.
    packet[FrameStart(19) + 47] = 0x01;
    // Bits 4..7 are not part of the format.
    packet[FrameStart(5) + 3] = 0xF0;

    const sim::DecodedOutPacket decoded = sim::DecodeOutPacket(packet);
    for (size_t frame = 0; frame < sim::kOutFramesPerPacket; ++frame) {
        for (size_t port = 0; port < sim::kOutputPorts; ++port) {
            int32_t expected = 0;
            if (frame == 0) {
                expected = sim::kSampleMin;
            } else if (frame == 9 && port == 7) {
                expected = sim::kSampleMax;
            } else if (frame == 19 && port == 1) {
                expected = 1;
            }
            EXPECT_EQ(decoded.frames[frame][port], expected) << "frame " << frame << " port " << port;
        }
    }
}

// The MIDI slots are 432 and 914, and the codec slots are 433 and 915. 0xFD in a MIDI slot is
// dropped, any other byte is kept in order, and codec bytes pass through unchanged, including
// 0xFF.
TEST(OutPacketDecoding, MidiFillersAreDroppedAndCodecSlotsKeptAsTheyAre) {
    struct Case {
        uint8_t midi[2];
        uint8_t codec[2];
        std::vector<uint8_t> midiBytes;
    };
    const Case cases[] = {
        {{0xFD, 0xFD}, {0xFF, 0xFF}, {}},
        {{0x90, 0xFD}, {0x7F, 0xFF}, {0x90}},
        {{0xFD, 0x3C}, {0xFF, 0x5F}, {0x3C}},
        {{0xF8, 0x00}, {0x1F, 0x3F}, {0xF8, 0x00}},
    };
    for (const Case& c : cases) {
        OutPacket packet{};
        packet[432] = c.midi[0];
        packet[914] = c.midi[1];
        packet[433] = c.codec[0];
        packet[915] = c.codec[1];
        const sim::DecodedOutPacket decoded = sim::DecodeOutPacket(packet);
        EXPECT_EQ(
            std::vector<uint8_t>(decoded.midiBytes.begin(), decoded.midiBytes.begin() + decoded.midiCount),
            c.midiBytes);
        EXPECT_EQ(decoded.codecBytes[0], c.codec[0]);
        EXPECT_EQ(decoded.codecBytes[1], c.codec[1]);
        // Frame 9 begins right after the slot pair at 432/433, so its samples must not pick up
        // those bytes.
        EXPECT_EQ(decoded.frames[9][0], 0) << "control bytes are not audio";
    }
}

// An IN frame is 64 bytes. Byte k holds bit 23 - k of the even ports (port 2i in bit i), and byte
// 32 + k does the same for the odd ports. For example, input 15 is odd with i = 7, so its lowest
// bit lands at byte 64 + 32 + 23 as 0x80.
TEST(InPacketEncoding, SamplesBecomeBitPlanesOfTheirGroups) {
    std::array<sim::InFrame, sim::kInFramesPerPacket> frames{};
    frames[0][0] = sim::kSampleMin;  // byte 0 bit 0 only
    frames[1][15] = 1;               // frame 1, odd group, last byte, bit 7
    frames[15][6] = sim::kSampleMax; // last frame, bytes 1..23 bit 3
    frames[2][2] = 1 << 24;          // beyond 24 bits: clamped to the most positive sample
    // Left uninitialized, so comparing it with the all-zero expected array also checks that every
    // unused byte is written as zero.
    std::array<uint8_t, sim::kInPacketBytes> packet;
    sim::EncodeInPacket(frames, packet);

    std::array<uint8_t, sim::kInPacketBytes> expected{};
    expected[0] = 0x01;
    expected[64 + 32 + 23] = 0x80;
    std::fill_n(expected.begin() + 15 * 64 + 1, 23, uint8_t{0x08});
    std::fill_n(expected.begin() + 2 * 64 + 1, 23, uint8_t{0x02});
    EXPECT_EQ(packet, expected);
}

} // namespace
