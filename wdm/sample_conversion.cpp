// Whole groups of samples move through wide loads and stores (SSE2 for 16-bit; a byte
// shuffle where the processor has one, else 64-bit words, for 24-bit); the samples left
// over one at a time. Little-endian.
#include "wdm/sample_conversion.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
// Marks 64-bit x86 builds, where the SSSE3 shuffle paths are compiled and then picked at run time.
#define KX_SHUFFLE_24 1
#endif

namespace {

// The pointers are __restrict, so client and elements must not overlap.
void From16(const uint8_t* __restrict client, int32_t* __restrict elements, size_t samples) {
    size_t i = 0;
#if defined(__SSE2__)
    // Eight samples at a time: each becomes the upper half of a word whose lower half is 0.
    const __m128i zero = _mm_setzero_si128();
    // Each pass reads 16 client bytes and writes 8 elements.
    for (; i + 8 <= samples; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(client + 2 * i));
        // Unpacking with zero as the low lane puts each 16-bit sample in the upper half of its
        // word, the same as shifting it left by 16.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(elements + i), _mm_unpacklo_epi16(zero, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(elements + i + 4), _mm_unpackhi_epi16(zero, v));
    }
#endif
    // This handles the samples left over after the wide loop, or all of them without SSE2.
    for (; i < samples; ++i) {
        uint16_t sample;
        std::memcpy(&sample, client + 2 * i, sizeof sample);
        // For example, sample 0x8000 becomes 0x80000000, and 0x1234 becomes 0x12340000.
        elements[i] = static_cast<int32_t>(static_cast<uint32_t>(sample) << 16);
    }
}

#if defined(KX_SHUFFLE_24)
// Four samples per byte shuffle; a load reads 16 bytes, so the loop stops while 16 remain.
__attribute__((target("ssse3"))) size_t From24Shuffled(const uint8_t* __restrict client,
                                                       int32_t* __restrict elements, size_t samples) {
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    size_t i = 0;
    // Each pass consumes 12 bytes but loads 16. For example, with 6 samples (18 bytes) one pass
    // runs, since 0+16 <= 18 but 12+16 > 18, and 4 is returned.
    for (; 3 * i + 16 <= 3 * samples; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(client + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(elements + i), _mm_shuffle_epi8(v, spread));
    }
    // This returns the number of samples converted; the word loop and the scalar loop below
    // continue from there.
    return i;
}

__attribute__((target("ssse3"))) size_t To24Shuffled(const int32_t* __restrict elements,
                                                     uint8_t* __restrict client, size_t samples) {
    const __m128i gather = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    size_t i = 0;
    // Each pass stores exactly 12 bytes: 8 from the low half, then 4 taken from byte 8 of the
    // packed result.
    for (; i + 4 <= samples; i += 4) {
        const __m128i packed =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(elements + i)), gather);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(client + 3 * i), packed);
        const auto tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
        std::memcpy(client + 3 * i + 8, &tail, sizeof tail);
    }
    return i;
}

bool HasShuffle() {
    // The processor is probed once, on the first call, and the result is reused afterwards.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

void From24(const uint8_t* __restrict client, int32_t* __restrict elements, size_t samples) {
    size_t i = 0;
#if defined(KX_SHUFFLE_24)
    if (HasShuffle()) {
        i = From24Shuffled(client, elements, samples);
    }
#endif
    // Four samples (twelve bytes) at a time through two word loads.
    for (; i + 4 <= samples; i += 4) {
        uint64_t low;
        uint32_t high;
        std::memcpy(&low, client + 3 * i, sizeof low);
        std::memcpy(&high, client + 3 * i + 8, sizeof high);
        // The low word holds bytes 0 to 7 and the high word bytes 8 to 11. The shifts and masks
        // place each sample's three bytes in bits 8 to 31 with bit 0 to 7 cleared. Sample 2 takes
        // bytes 6 and 7 from the low word and byte 8 from the high word.
        elements[i] = static_cast<int32_t>(static_cast<uint32_t>(low << 8));
        elements[i + 1] = static_cast<int32_t>(static_cast<uint32_t>(low >> 16) & 0xFFFFFF00u);
        elements[i + 2] = static_cast<int32_t>(static_cast<uint32_t>(low >> 48) << 8 | high << 24);
        elements[i + 3] = static_cast<int32_t>(high & 0xFFFFFF00u);
    }
    for (; i < samples; ++i) {
        // For example, bytes 0x11 0x22 0x33 become the word 0x33221100.
        const uint32_t word = static_cast<uint32_t>(client[3 * i]) << 8 |
                              static_cast<uint32_t>(client[3 * i + 1]) << 16 |
                              static_cast<uint32_t>(client[3 * i + 2]) << 24;
        elements[i] = static_cast<int32_t>(word);
    }
}

void To16(const int32_t* __restrict elements, uint8_t* __restrict client, size_t samples) {
    size_t i = 0;
#if defined(__SSE2__)
    // Eight words at a time: their upper halves, packed (they fit, so nothing saturates).
    for (; i + 8 <= samples; i += 8) {
        // The arithmetic shift keeps the sign, so every value fits in 16 bits and the saturating
        // pack passes it unchanged.
        const __m128i a = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(elements + i)), 16);
        const __m128i b =
            _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(elements + i + 4)), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(client + 2 * i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < samples; ++i) {
        // For example, 0x12345678 becomes 0x1234; this gives the same bits as the SSE2 path.
        const auto sample = static_cast<uint16_t>(static_cast<uint32_t>(elements[i]) >> 16);
        std::memcpy(client + 2 * i, &sample, sizeof sample);
    }
}

void To24(const int32_t* __restrict elements, uint8_t* __restrict client, size_t samples) {
    size_t i = 0;
#if defined(KX_SHUFFLE_24)
    if (HasShuffle()) {
        i = To24Shuffled(elements, client, samples);
    }
#endif
    // Four words into twelve bytes through two word stores.
    for (; i + 4 <= samples; i += 4) {
        // Each shift by 8 drops byte 0 and leaves the three audio bytes in bits 0 to 23.
        const uint64_t w0 = static_cast<uint32_t>(elements[i]) >> 8;
        const uint64_t w1 = static_cast<uint32_t>(elements[i + 1]) >> 8;
        const uint64_t w2 = static_cast<uint32_t>(elements[i + 2]) >> 8;
        const uint32_t w3 = static_cast<uint32_t>(elements[i + 3]) & 0xFFFFFF00u;
        // Sample 2's low 16 bits fill the top of the low word; its top byte goes to bits 0 to 7 of
        // the high word, under sample 3's bytes.
        const uint64_t low = w0 | w1 << 24 | w2 << 48;
        const uint32_t high = static_cast<uint32_t>(w2 >> 16) | w3;
        std::memcpy(client + 3 * i, &low, sizeof low);
        std::memcpy(client + 3 * i + 8, &high, sizeof high);
    }
    for (; i < samples; ++i) {
        const auto word = static_cast<uint32_t>(elements[i]);
        // Only bytes 1 to 3 of each word are written, least significant first.
        client[3 * i] = static_cast<uint8_t>(word >> 8);
        client[3 * i + 1] = static_cast<uint8_t>(word >> 16);
        client[3 * i + 2] = static_cast<uint8_t>(word >> 24);
    }
}

} // namespace

// Sizes other than 2, 3 or 4 leave the elements untouched.
void WdmClientToElements(const uint8_t* client, int32_t* elements, size_t samples, uint32_t bytesPerSample) {
    switch (bytesPerSample) {
    case 2:
        From16(client, elements, samples);
        break;
    case 3:
        From24(client, elements, samples);
        break;
    case 4:
        // 32-bit samples are copied byte for byte, so the client buffer is not required to be
        // aligned.
        std::memcpy(elements, client, samples * sizeof(int32_t));
        break;
    default:
        break;
    }
}

void WdmElementsToClient(const int32_t* elements, uint8_t* client, size_t samples, uint32_t bytesPerSample) {
    switch (bytesPerSample) {
    case 2:
        To16(elements, client, samples);
        break;
    case 3:
        To24(elements, client, samples);
        break;
    case 4:
        std::memcpy(client, elements, samples * sizeof(int32_t));
        break;
    default:
        break;
    }
}
