// The engine's packer against the simulated device's own decoder and encoder: two
// independent readings of the wire format must agree for every port and frame.
#include <gtest/gtest.h>

#include <span>

#include "engine/packing/packing_variants.h"
#include "sim/packet_codec.h"
#include "tests/unit/packing/packing_test_support.h"

namespace {

using namespace packing_test;
namespace sim = kalix::sim;

// Adds the reference to the optimised variants, so the device codec checks the reference as well
// as the variants derived from it.
std::vector<Variant> AllVariants() {
    std::vector<Variant> variants = OptimisedVariants();
    variants.push_back({"Reference", PackOutputPacketReference, UnpackInputBlockReference});
    return variants;
}

class PackingRoundTrip : public ::testing::TestWithParam<Variant> {};

TEST_P(PackingRoundTrip, DeviceDecodesEveryPortAndFrameOfThePackedPacket) {
    for (const OutPattern& pattern : OutPatterns()) {
        SCOPED_TRACE(pattern.name);
        const OutWords words = MakeOutWords(pattern);
        std::vector<uint8_t> packet = Pack(GetParam().pack, words, 0x00);
        // Control bytes are written after packing. The checks below expect one MIDI byte (0x90),
        // so the 0xFD in the second MIDI slot must not be counted as one.
        packet[OUT_MIDI_SLOT_FIRST] = 0x90;
        packet[OUT_CODEC_SLOT_FIRST] = 0x5F;
        packet[OUT_MIDI_SLOT_SECOND] = 0xFD;
        packet[OUT_CODEC_SLOT_SECOND] = 0xFF;

        const sim::DecodedOutPacket decoded = sim::DecodeOutPacket(
            std::span<const uint8_t, sim::kOutPacketBytes>(packet.data(), sim::kOutPacketBytes));
        for (size_t frame = 0; frame < OUT_FRAMES_PER_PACKET; ++frame) {
            for (size_t port = 0; port < OUT_PORTS; ++port) {
                // The device sees the top 24 bits as a signed sample. For example, 0xFFFFFF00
                // decodes to -1 and 0x80000000 to -8388608, and the low byte has no effect.
                const int32_t expected = static_cast<int32_t>(words[frame * OUT_PORTS + port]) >> 8;
                ASSERT_EQ(decoded.frames[frame][port], expected) << "frame " << frame << " port " << port;
            }
        }
        EXPECT_EQ(decoded.midiCount, 1u);
        EXPECT_EQ(decoded.midiBytes[0], 0x90);
        EXPECT_EQ(decoded.codecBytes[0], 0x5F);
        EXPECT_EQ(decoded.codecBytes[1], 0xFF);
    }
}

TEST_P(PackingRoundTrip, EngineUnpacksEveryPortAndFrameTheDeviceEncoded) {
    struct Case {
        const char* name;
        int32_t (*sample)(size_t frame, size_t port);
    };
    const Case cases[] = {
        {"extremes",
         [](size_t frame, size_t port) { return (frame + port) % 2 ? sim::kSampleMax : sim::kSampleMin; }},
        {"minus one and one", [](size_t frame, size_t port) { return (frame * 3 + port) % 2 ? -1 : 1; }},
        {"distinct",
         [](size_t frame, size_t port) {
             // Values differ for every frame and port. For example, port 1 of frame 0 gives 524287
             // - 4000000 = -3475713, and port 0 of frame 1 gives -4099 - 4000000 = -4004099.
             return static_cast<int32_t>(port * 524287 - frame * 4099) - 4000000;
         }},
        {"one port per frame", [](size_t frame, size_t port) { return port == frame ? -0x123456 : 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<sim::InFrame, sim::kInFramesPerPacket> frames;
        for (size_t frame = 0; frame < frames.size(); ++frame) {
            for (size_t port = 0; port < sim::kInputPorts; ++port) {
                frames[frame][port] = c.sample(frame, port);
            }
        }
        std::array<uint8_t, sim::kInPacketBytes> packet;
        sim::EncodeInPacket(frames, packet);
        // Whatever the device puts into the non-audio bytes must not reach the samples.
        for (size_t offset = 0; offset < packet.size(); offset += 32) {
            // Sets the last 8 bytes of every 32-byte group to 0xFF, so any leak from them into a
            // sample would change the unpacked words.
            std::fill(packet.begin() + offset + 24, packet.begin() + offset + 32, uint8_t{0xFF});
        }

        // The device packet holds two engine blocks of IN_BLOCK_BYTES each, so frames of the
        // second half are offset by IN_FRAMES_PER_BLOCK.
        for (size_t half = 0; half < 2; ++half) {
            InBlock block;
            std::copy(packet.begin() + half * IN_BLOCK_BYTES, packet.begin() + (half + 1) * IN_BLOCK_BYTES,
                      block.begin());
            const auto words = Unpack(GetParam().unpack, block);
            for (size_t frame = 0; frame < IN_FRAMES_PER_BLOCK; ++frame) {
                for (size_t port = 0; port < IN_PORTS; ++port) {
                    const int32_t sample = frames[half * IN_FRAMES_PER_BLOCK + frame][port];
                    // The engine word is the sample moved to the top 24 bits with a zero low byte.
                    // For example, -1 becomes 0xFFFFFF00.
                    ASSERT_EQ(words[frame * IN_PORTS + port], static_cast<uint32_t>(sample) << 8)
                        << "frame " << half * IN_FRAMES_PER_BLOCK + frame << " port " << port;
                }
            }
        }
    }
}

// The name generator gives each instance a readable suffix such as Scalar or Reference instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Variants, PackingRoundTrip, ::testing::ValuesIn(AllVariants()),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return VariantName(info.param);
                         });

} // namespace
