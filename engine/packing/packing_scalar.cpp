// Scalar variant: general-purpose registers only (this file is built without vector
// instructions), so it needs no vector state saved around it. One frame at a time, the
// bits travel through a fixed shift/xor network in 64-bit words (bit_network.h).
#include <cstring>

#include "engine/packing/bit_network.h"
#include "engine/packing/packing_memory.h"
#include "engine/packing/packing_variants.h"

using namespace packing_network;

namespace {

constexpr uint64_t LOW_NIBBLES = 0x0F0F0F0F0F0F0F0Full;

} // namespace

uint32_t PackOutputPacketScalar(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Source == nullptr || Parameters->Destination == nullptr) {
        return 0;
    }
    const uint8_t* source = static_cast<const uint8_t*>(Parameters->Source);
    uint8_t* packet = static_cast<uint8_t*>(Parameters->Destination);

    for (size_t frame = 0; frame < OUT_FRAMES_PER_PACKET; ++frame) {
        const uint8_t* words = source + frame * OUT_PORTS * sizeof(uint32_t);
        // Word q holds ports 2q (low half) and 2q + 1; a bit's position is (port bit 0,
        // sample bit 4..0).
        uint64_t w0 = PackingLoad64(words);
        uint64_t w1 = PackingLoad64(words + 8);
        uint64_t w2 = PackingLoad64(words + 16);
        uint64_t w3 = PackingLoad64(words + 24);
        // Sample bits 4 and 3 (which byte of the sample) become the word index, port bits
        // 2 and 1 take their positions.
        SwapBetween<16, 0x0000FFFF0000FFFFull>(w0, w2);
        SwapBetween<16, 0x0000FFFF0000FFFFull>(w1, w3);
        SwapBetweenKeepHigh<8, 0x00FF00FF00FF00FFull>(w0, w1); // w0: sample bits 7..0, never sent
        SwapBetween<8, 0x00FF00FF00FF00FFull>(w2, w3);
        // Each word is now one sample byte: row = sample bit, column = port. The transpose
        // gives one packet byte per sample bit (ports 0, 2, 4, 6 in the low nibble), and the
        // byte swap puts the highest bit first.
        const uint64_t sampleBytes[3] = {w3, w2, w1};
        uint8_t* frameBytes = packet + OutFrameOffset(frame);
        for (size_t chunk = 0; chunk < 3; ++chunk) {
            const uint64_t bits = __builtin_bswap64(Transpose8x8(sampleBytes[chunk]));
            PackingStore64(frameBytes + 8 * chunk, bits & LOW_NIBBLES);
            PackingStore64(frameBytes + OUT_HALF_BYTES + 8 * chunk, (bits >> 4) & LOW_NIBBLES);
        }
    }
    return OUT_SOURCE_BYTES;
}

uint32_t UnpackInputBlockScalar(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Destination == nullptr) {
        return 0;
    }
    uint8_t* words = static_cast<uint8_t*>(Parameters->Destination);
    if (Parameters->Source == nullptr) {
        std::memset(words, 0, IN_BLOCK_BYTES);
        return IN_BLOCK_SAMPLE_WORDS;
    }
    const uint8_t* block = static_cast<const uint8_t*>(Parameters->Source);

    for (size_t frame = 0; frame < IN_FRAMES_PER_BLOCK; ++frame) {
        const uint8_t* even = block + frame * IN_FRAME_BYTES;
        const uint8_t* odd = even + IN_ODD_GROUP_OFFSET;
        // s<c><g>: sample byte c (3 = bits 31..24) of group g (0 even ports, 1 odd ports).
        // The mirrored transpose turns packet byte (earliest = highest bit) x port lane into
        // port lane x sample bit, with the lane index inverted.
        uint64_t s30 = AntiTranspose8x8(PackingLoad64(even));
        uint64_t s31 = AntiTranspose8x8(PackingLoad64(odd));
        uint64_t s20 = AntiTranspose8x8(PackingLoad64(even + 8));
        uint64_t s21 = AntiTranspose8x8(PackingLoad64(odd + 8));
        uint64_t s10 = AntiTranspose8x8(PackingLoad64(even + 16));
        uint64_t s11 = AntiTranspose8x8(PackingLoad64(odd + 16));
        // The group becomes bit 5 of the position (odd port of the pair), the sample byte
        // bits 4 and 3; the inverted lane index moves out to select the port pair. Sample
        // byte 0 (bits 7..0) is never sent and starts as zeros.
        SwapBetween<32, 0x00000000FFFFFFFFull>(s30, s31);
        SwapBetween<32, 0x00000000FFFFFFFFull>(s20, s21);
        SwapBetween<32, 0x00000000FFFFFFFFull>(s10, s11);
        uint64_t s00, s01;
        SwapBetweenFromZero<16, 0x0000FFFF0000FFFFull>(s00, s20);
        SwapBetweenFromZero<16, 0x0000FFFF0000FFFFull>(s01, s21);
        SwapBetween<16, 0x0000FFFF0000FFFFull>(s10, s30);
        SwapBetween<16, 0x0000FFFF0000FFFFull>(s11, s31);
        SwapBetween<8, 0x00FF00FF00FF00FFull>(s00, s10);
        SwapBetween<8, 0x00FF00FF00FF00FFull>(s01, s11);
        SwapBetween<8, 0x00FF00FF00FF00FFull>(s20, s30);
        SwapBetween<8, 0x00FF00FF00FF00FFull>(s21, s31);
        // s<c><g> now holds ports 2m and 2m + 1 with m = 7 - (4g + c).
        uint8_t* pairs = words + frame * IN_PORTS * sizeof(uint32_t);
        PackingStore64(pairs + 0 * 8, s31);
        PackingStore64(pairs + 1 * 8, s21);
        PackingStore64(pairs + 2 * 8, s11);
        PackingStore64(pairs + 3 * 8, s01);
        PackingStore64(pairs + 4 * 8, s30);
        PackingStore64(pairs + 5 * 8, s20);
        PackingStore64(pairs + 6 * 8, s10);
        PackingStore64(pairs + 7 * 8, s00);
    }
    return IN_BLOCK_SAMPLE_WORDS;
}
