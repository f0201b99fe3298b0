// Vector variant (SSE2): the same shift/xor network as the scalar variant, run on two
// frames at once, one per 64-bit lane, so results stay in vector registers from the loads
// to the stores. Uses the SSE registers, so kernel callers bracket it with the FXSAVE pair.
#include <emmintrin.h>

#include <cstring>

#include "engine/packing/bit_network.h"
#include "engine/packing/packing_variants.h"

using namespace packing_network;

namespace {

// Two 64-bit lanes; the compiler maps shifts, AND and XOR onto PSRLQ, PSLLQ, PAND, PXOR.
typedef uint64_t FrameLanes __attribute__((vector_size(16)));

constexpr uint64_t LOW_NIBBLES = 0x0F0F0F0F0F0F0F0Full;

inline FrameLanes Lanes(__m128i x) {
    return reinterpret_cast<FrameLanes>(x);
}

inline __m128i Vector(FrameLanes x) {
    return reinterpret_cast<__m128i>(x);
}

inline __m128i Load64(const uint8_t* Address) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Address));
}

// Lane 0 from the first frame, lane 1 from the second.
inline FrameLanes LoadTwo64(const uint8_t* First, const uint8_t* Second) {
    return Lanes(_mm_unpacklo_epi64(Load64(First), Load64(Second)));
}

inline void StoreTwo64(uint8_t* First, uint8_t* Second, FrameLanes Value) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(First), Vector(Value));
    // movq of the high lane: the destination has no alignment, so no double-typed store.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Second), _mm_unpackhi_epi64(Vector(Value), Vector(Value)));
}

// Port pair q of both frames with the odd port in the low half, so that the mirrored
// transpose below ends with the even ports in the low nibble.
template <int Pair> inline FrameLanes LoadPortPair(const uint8_t* First, const uint8_t* Second) {
    const int offset = (Pair / 2) * 16;
    const __m128 first = _mm_loadu_ps(reinterpret_cast<const float*>(First + offset));
    const __m128 second = _mm_loadu_ps(reinterpret_cast<const float*>(Second + offset));
    constexpr int order = Pair % 2 ? _MM_SHUFFLE(2, 3, 2, 3) : _MM_SHUFFLE(0, 1, 0, 1);
    return Lanes(_mm_castps_si128(_mm_shuffle_ps(first, second, order)));
}

void PackFramePair(const uint8_t* Words, uint8_t* First, uint8_t* Second) {
    const uint8_t* next = Words + OUT_PORTS * sizeof(uint32_t);
    FrameLanes w0 = LoadPortPair<0>(Words, next);
    FrameLanes w1 = LoadPortPair<1>(Words, next);
    FrameLanes w2 = LoadPortPair<2>(Words, next);
    FrameLanes w3 = LoadPortPair<3>(Words, next);
    // As in the scalar variant, with the higher port pairs as the low partners so that the
    // port bits arrive inverted, which the mirrored transpose turns back.
    SwapBetween<16, 0x0000FFFF0000FFFFull>(w2, w0);
    SwapBetween<16, 0x0000FFFF0000FFFFull>(w3, w1);
    SwapBetweenKeepHigh<8, 0x00FF00FF00FF00FFull>(w3, w2); // w3: sample bits 7..0, never sent
    SwapBetween<8, 0x00FF00FF00FF00FFull>(w1, w0);
    const FrameLanes sampleBytes[3] = {w0, w1, w2};
    for (size_t chunk = 0; chunk < 3; ++chunk) {
        const FrameLanes bits = AntiTranspose8x8(sampleBytes[chunk]);
        StoreTwo64(First + 8 * chunk, Second + 8 * chunk, bits & LOW_NIBBLES);
        StoreTwo64(First + OUT_HALF_BYTES + 8 * chunk, Second + OUT_HALF_BYTES + 8 * chunk,
                   (bits >> 4) & LOW_NIBBLES);
    }
}

void UnpackFramePair(const uint8_t* First, const uint8_t* Second, uint8_t* FirstWords, uint8_t* SecondWords) {
    const uint8_t* firstOdd = First + IN_ODD_GROUP_OFFSET;
    const uint8_t* secondOdd = Second + IN_ODD_GROUP_OFFSET;
    FrameLanes s30 = AntiTranspose8x8(LoadTwo64(First, Second));
    FrameLanes s31 = AntiTranspose8x8(LoadTwo64(firstOdd, secondOdd));
    FrameLanes s20 = AntiTranspose8x8(LoadTwo64(First + 8, Second + 8));
    FrameLanes s21 = AntiTranspose8x8(LoadTwo64(firstOdd + 8, secondOdd + 8));
    FrameLanes s10 = AntiTranspose8x8(LoadTwo64(First + 16, Second + 16));
    FrameLanes s11 = AntiTranspose8x8(LoadTwo64(firstOdd + 16, secondOdd + 16));
    SwapBetween<32, 0x00000000FFFFFFFFull>(s30, s31);
    SwapBetween<32, 0x00000000FFFFFFFFull>(s20, s21);
    SwapBetween<32, 0x00000000FFFFFFFFull>(s10, s11);
    FrameLanes s00, s01;
    SwapBetweenFromZero<16, 0x0000FFFF0000FFFFull>(s00, s20);
    SwapBetweenFromZero<16, 0x0000FFFF0000FFFFull>(s01, s21);
    SwapBetween<16, 0x0000FFFF0000FFFFull>(s10, s30);
    SwapBetween<16, 0x0000FFFF0000FFFFull>(s11, s31);
    SwapBetween<8, 0x00FF00FF00FF00FFull>(s00, s10);
    SwapBetween<8, 0x00FF00FF00FF00FFull>(s01, s11);
    SwapBetween<8, 0x00FF00FF00FF00FFull>(s20, s30);
    SwapBetween<8, 0x00FF00FF00FF00FFull>(s21, s31);
    const FrameLanes pairs[8] = {s31, s21, s11, s01, s30, s20, s10, s00};
    for (size_t pair = 0; pair < 8; ++pair) {
        StoreTwo64(FirstWords + 8 * pair, SecondWords + 8 * pair, pairs[pair]);
    }
}

} // namespace

uint32_t PackOutputPacketVector(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Source == nullptr || Parameters->Destination == nullptr) {
        return 0;
    }
    const uint8_t* source = static_cast<const uint8_t*>(Parameters->Source);
    uint8_t* packet = static_cast<uint8_t*>(Parameters->Destination);
    for (size_t frame = 0; frame < OUT_FRAMES_PER_PACKET; frame += 2) {
        PackFramePair(source + frame * OUT_PORTS * sizeof(uint32_t), packet + OutFrameOffset(frame),
                      packet + OutFrameOffset(frame + 1));
    }
    return OUT_SOURCE_BYTES;
}

uint32_t UnpackInputBlockVector(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Destination == nullptr) {
        return 0;
    }
    uint8_t* words = static_cast<uint8_t*>(Parameters->Destination);
    if (Parameters->Source == nullptr) {
        std::memset(words, 0, IN_BLOCK_BYTES);
        return IN_BLOCK_SAMPLE_WORDS;
    }
    const uint8_t* block = static_cast<const uint8_t*>(Parameters->Source);
    constexpr size_t frameWordBytes = IN_PORTS * sizeof(uint32_t);
    for (size_t frame = 0; frame < IN_FRAMES_PER_BLOCK; frame += 2) {
        UnpackFramePair(block + frame * IN_FRAME_BYTES, block + (frame + 1) * IN_FRAME_BYTES,
                        words + frame * frameWordBytes, words + (frame + 1) * frameWordBytes);
    }
    return IN_BLOCK_SAMPLE_WORDS;
}
