// SSE2 forms of the mix kernels. Saturating add without a saturating 32-bit instruction:
// the wrapped sum overflowed exactly when both operands have the same sign and the sum
// the other, and the saturated value then follows from an operand's sign.
#include <emmintrin.h>

#include <cstring>

#include "engine/core/mix_kernels.h"

namespace {

// The scalar tail uses the same 64-bit clamp as the portable Saturate, so both tables agree on
// every sample.
SampleWord SaturatedSum(SampleWord a, SampleWord b) {
    LONGLONG sum = static_cast<LONGLONG>(a) + b;
    sum = sum > INT32_MAX ? INT32_MAX : sum;
    sum = sum < INT32_MIN ? INT32_MIN : sum;
    return static_cast<SampleWord>(sum);
}

__m128i AddSaturated4(__m128i a, __m128i b) {
    // The wrapped sum; the mask below replaces lanes that overflowed.
    const __m128i sum = _mm_add_epi32(a, b);
    // The sign bit of (a ^ sum) & (b ^ sum) is set exactly when sum's sign differs from both
    // operands; shifting right by 31 turns it into an all-ones lane mask. Example: a = b =
    // 0x40000000 wraps to 0x80000000, so that lane is flagged.
    const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    // a >= 0 gives 0 ^ 0x7FFFFFFF = INT32_MAX; a < 0 gives -1 ^ 0x7FFFFFFF = INT32_MIN.
    // Overflowing operands share a sign, so either one chooses the limit.
    const __m128i saturated = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
    return _mm_or_si128(_mm_andnot_si128(overflow, sum), _mm_and_si128(overflow, saturated));
}

__m128i Magnitude4(__m128i v) {
    // XOR with the sign mask returns s for s >= 0 and ~s for s < 0, the same as the portable
    // Magnitude.
    return _mm_xor_si128(v, _mm_srai_epi32(v, 31));
}

// Magnitudes never exceed 2147483647, so a signed comparison orders them.
__m128i Max4(__m128i a, __m128i b) {
    const __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}

__m128i Gather4(const SampleWord* src, LONG_PTR stride) {
    // _mm_set_epi32 lists the highest lane first, so lane 0 gets src[0] and lane 3 gets src[3 *
    // stride].
    return _mm_set_epi32(src[3 * stride], src[2 * stride], src[stride], src[0]);
}

void CopySse2(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count) {
    if (count < 1) {
        return;
    }
    // When both sides are contiguous, a plain memcpy gives the same result.
    if (dstStride == 1 && srcStride == 1) {
        std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(SampleWord));
        return;
    }
    LONG i = 0;
    // Only a contiguous destination is vectorized, gathering the strided source; any other case
    // falls through to the scalar loop.
    if (dstStride == 1) {
        for (; i + 4 <= count; i += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                             Gather4(src + static_cast<LONG_PTR>(i) * srcStride, srcStride));
        }
    }
    for (; i < count; ++i) {
        dst[static_cast<LONG_PTR>(i) * dstStride] = src[static_cast<LONG_PTR>(i) * srcStride];
    }
}

void AddSaturatedSse2(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count) {
    LONG i = 0;
    if (dstStride == 1) {
        if (srcStride == 1) {
            for (; i + 4 <= count; i += 4) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), AddSaturated4(a, b));
            }
        } else {
            for (; i + 4 <= count; i += 4) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
                const __m128i b = Gather4(src + static_cast<LONG_PTR>(i) * srcStride, srcStride);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), AddSaturated4(a, b));
            }
        }
    }
    // Handles the remainder below 4 and all strided-destination cases.
    for (; i < count; ++i) {
        SampleWord& out = dst[static_cast<LONG_PTR>(i) * dstStride];
        out = SaturatedSum(out, src[static_cast<LONG_PTR>(i) * srcStride]);
    }
}

void CopyQuadSse2(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count) {
    for (LONG i = 0; i < count; ++i) {
        // One unaligned load and store moves the four adjacent samples of row i.
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<LONG_PTR>(i) * srcStride));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<LONG_PTR>(i) * dstStride), v);
    }
}

void AddSaturatedQuadSse2(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride,
                          LONG count) {
    for (LONG i = 0; i < count; ++i) {
        auto* out = reinterpret_cast<__m128i*>(dst + static_cast<LONG_PTR>(i) * dstStride);
        const __m128i b =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<LONG_PTR>(i) * srcStride));
        // Reads the current four destination samples, adds with saturation, and writes them back
        // in place.
        _mm_storeu_si128(out, AddSaturated4(_mm_loadu_si128(out), b));
    }
}

// The meters need only the upper half of each magnitude, and that half is the signed
// 16-bit upper half h of the sample: for s >= 0 it is h, for s < 0 it is ~h. So the pass
// keeps the largest and the smallest h of each column (the odd 16-bit lanes; the even
// ones carry nothing of use) and settles max(largest, ~smallest) once at the end.
struct HALF_RANGE {
    // Starting at the extremes lets the first Take set both bounds.
    __m128i largest = _mm_set1_epi16(INT16_MIN);
    __m128i smallest = _mm_set1_epi16(INT16_MAX);

    void Take(__m128i v) {
        largest = _mm_max_epi16(largest, v);
        smallest = _mm_min_epi16(smallest, v);
    }

    // maxima[0..3] raised to the magnitudes' upper halves (lower halves zero).
    void RaiseMaxima(ULONG* maxima) const {
        // If the largest h is non-negative it wins, because ~smallest is then negative only when
        // smallest >= 0; if every h is negative, ~smallest is the largest upper half of the
        // complements.
        __m128i upper = _mm_max_epi16(largest, _mm_xor_si128(smallest, _mm_set1_epi32(-1)));
        upper = _mm_max_epi16(upper, _mm_setzero_si128()); // no frame: nothing to raise
        // Keeps the odd 16-bit lanes, placing each column's upper half in the top of its 32-bit
        // lane, the same as the portable 0xFFFF0000 mask.
        upper = _mm_and_si128(upper, _mm_set1_epi32(static_cast<int>(0xFFFF0000u)));
        auto* out = reinterpret_cast<__m128i*>(maxima);
        // Values are at most 0x7FFF0000, so the signed Max4 orders them correctly against the
        // stored maxima.
        _mm_storeu_si128(out, Max4(_mm_loadu_si128(out), upper));
    }
};

// Two registers per frame.
template <bool Add, bool Measure>
void Frames8Sse2(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count,
                 ULONG* maxima) {
    // `low` covers columns 0..3 and `high` covers columns 4..7, which is why the second result
    // goes to maxima + 4.
    HALF_RANGE low;
    HALF_RANGE high;
    for (LONG i = 0; i < count; ++i) {
        auto* out = reinterpret_cast<__m128i*>(dst + static_cast<LONG_PTR>(i) * dstStride);
        const auto* in = reinterpret_cast<const __m128i*>(src + static_cast<LONG_PTR>(i) * srcStride);
        __m128i a = _mm_loadu_si128(in);
        __m128i b = _mm_loadu_si128(in + 1);
        if constexpr (Add) {
            a = AddSaturated4(_mm_loadu_si128(out), a);
            b = AddSaturated4(_mm_loadu_si128(out + 1), b);
        }
        _mm_storeu_si128(out, a);
        _mm_storeu_si128(out + 1, b);
        // Measures the values actually written, after saturation, so the meters match the bank.
        if constexpr (Measure) {
            low.Take(a);
            high.Take(b);
        }
    }
    if constexpr (Measure) {
        low.RaiseMaxima(maxima);
        high.RaiseMaxima(maxima + 4);
    }
}

void CopyFrames8Sse2(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count,
                     ULONG* maxima) {
    // A null `maxima` selects the instantiation that skips measuring.
    if (maxima != nullptr) {
        Frames8Sse2<false, true>(dst, dstStride, src, srcStride, count, maxima);
    } else {
        Frames8Sse2<false, false>(dst, dstStride, src, srcStride, count, nullptr);
    }
}

void AddSaturatedFrames8Sse2(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride,
                             LONG count, ULONG* maxima) {
    if (maxima != nullptr) {
        Frames8Sse2<true, true>(dst, dstStride, src, srcStride, count, maxima);
    } else {
        Frames8Sse2<true, false>(dst, dstStride, src, srcStride, count, nullptr);
    }
}

// Four frames of four columns are transposed in registers into four runs of one column.
void CopyColumnsQuadSse2(SampleWord* const dst[4], const SampleWord* frames, LONG frameWords,
                         LONG frameCount) {
    LONG f = 0;
    for (; f + 4 <= frameCount; f += 4) {
        const SampleWord* row = frames + static_cast<LONG_PTR>(f) * frameWords;
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + frameWords));
        const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * frameWords));
        const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * frameWords));
        // Example: rows r0 = {a0..a3}, r1 = {b0..b3}; unpacklo gives {a0, b0, a1, b1}, and the
        // 64-bit unpacks below give {a0, b0, c0, d0} for column 0, and likewise for the other
        // columns.
        const __m128i low01 = _mm_unpacklo_epi32(r0, r1);
        const __m128i low23 = _mm_unpacklo_epi32(r2, r3);
        const __m128i high01 = _mm_unpackhi_epi32(r0, r1);
        const __m128i high23 = _mm_unpackhi_epi32(r2, r3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[0] + f), _mm_unpacklo_epi64(low01, low23));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[1] + f), _mm_unpackhi_epi64(low01, low23));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[2] + f), _mm_unpacklo_epi64(high01, high23));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[3] + f), _mm_unpackhi_epi64(high01, high23));
    }
    // Frames left over below four are copied one sample at a time.
    for (; f < frameCount; ++f) {
        const SampleWord* row = frames + static_cast<LONG_PTR>(f) * frameWords;
        for (LONG lane = 0; lane < 4; ++lane) {
            dst[lane][f] = row[lane];
        }
    }
}

template <int Groups>
void ColumnMagnitudesGroups(const SampleWord* frames, LONG frameWords, LONG frameCount, ULONG* maxima) {
    __m128i acc[Groups];
    for (int g = 0; g < Groups; ++g) {
        // The accumulators start from the stored maxima, so consecutive calls, such as one per
        // ring piece, accumulate.
        acc[g] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(maxima + 4 * g));
    }
    for (LONG f = 0; f < frameCount; ++f) {
        const SampleWord* frame = frames + static_cast<LONG_PTR>(f) * frameWords;
        for (int g = 0; g < Groups; ++g) {
            acc[g] =
                Max4(acc[g], Magnitude4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + 4 * g))));
        }
    }
    for (int g = 0; g < Groups; ++g) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(maxima + 4 * g), acc[g]);
    }
}

void ColumnMagnitudesSse2(const SampleWord* frames, LONG frameWords, LONG columns, LONG frameCount,
                          ULONG* maxima) {
    // With no frames, the stored maxima are left untouched.
    if (frameCount < 1) {
        return;
    }
    // 8 and 16 columns keep two or four accumulators in registers for one pass over the frames;
    // other multiples of 4 are handled one group of four at a time.
    switch (columns) {
    case 8:
        ColumnMagnitudesGroups<2>(frames, frameWords, frameCount, maxima);
        return;
    case 16:
        ColumnMagnitudesGroups<4>(frames, frameWords, frameCount, maxima);
        return;
    default:
        for (LONG c = 0; c + 4 <= columns; c += 4) {
            ColumnMagnitudesGroups<1>(frames + c, frameWords, frameCount, maxima + c);
        }
        return;
    }
}

} // namespace

const MIX_KERNELS MixKernelsSse2 = {
    CopySse2,        AddSaturatedSse2,        CopyQuadSse2,        AddSaturatedQuadSse2,
    CopyFrames8Sse2, AddSaturatedFrames8Sse2, CopyColumnsQuadSse2, ColumnMagnitudesSse2};

const MIX_KERNELS* SelectMixKernels() {
    // SSE2 is part of every x86-64 processor.
    return &MixKernelsSse2;
}
