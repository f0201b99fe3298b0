/*
 * The portable mix kernels as plain scalar loops: the definition that the SSE2 table must match.
 * Strided kernels index with LONG_PTR products. The Frames8 kernels process one 8-sample frame at
 * a time and then raise the maxima with the low 16 bits cleared. ColumnMagnitudes keeps full
 * magnitudes and accumulates into whatever the caller's maxima already hold.
 */
#include "engine/core/mix_kernels.h"

namespace {

// The sum of two 32-bit samples always fits in LONGLONG, so clamping the 64-bit sum is exact:
// 2147483647 + 1 gives 2147483647.
SampleWord Saturate(LONGLONG sum) {
    if (sum > INT32_MAX) {
        return INT32_MAX;
    }
    if (sum < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<SampleWord>(sum);
}

void CopyPortable(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count) {
    for (LONG i = 0; i < count; ++i) {
        // The index product is computed in LONG_PTR so that i * stride cannot overflow 32 bits.
        dst[static_cast<LONG_PTR>(i) * dstStride] = src[static_cast<LONG_PTR>(i) * srcStride];
    }
}

void AddSaturatedPortable(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride,
                          LONG count) {
    for (LONG i = 0; i < count; ++i) {
        SampleWord& out = dst[static_cast<LONG_PTR>(i) * dstStride];
        out = Saturate(static_cast<LONGLONG>(out) + src[static_cast<LONG_PTR>(i) * srcStride]);
    }
}

void CopyQuadPortable(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count) {
    for (LONG lane = 0; lane < 4; ++lane) {
        CopyPortable(dst + lane, dstStride, src + lane, srcStride, count);
    }
}

void AddSaturatedQuadPortable(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride,
                              LONG count) {
    for (LONG lane = 0; lane < 4; ++lane) {
        AddSaturatedPortable(dst + lane, dstStride, src + lane, srcStride, count);
    }
}

// Uses the complement rather than negation, so INT32_MIN gives 2147483647 without overflow and -1
// gives 0; no magnitude exceeds 2147483647.
ULONG Magnitude(SampleWord s) {
    return static_cast<ULONG>(s >= 0 ? s : ~s);
}

void RaiseMaxima(const SampleWord* frame, ULONG* maxima) {
    for (LONG lane = 0; lane < 8; ++lane) {
        // Keeps only the upper 16 bits, as the SSE2 form does: 0x1234ABCD becomes 0x12340000, and
        // PeakByte reads the same byte either way.
        const ULONG magnitude = Magnitude(frame[lane]) & 0xFFFF0000u;
        if (magnitude > maxima[lane]) {
            maxima[lane] = magnitude;
        }
    }
}

void CopyFrames8Portable(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count,
                         ULONG* maxima) {
    for (LONG i = 0; i < count; ++i) {
        SampleWord* frame = dst + static_cast<LONG_PTR>(i) * dstStride;
        CopyPortable(frame, 1, src + static_cast<LONG_PTR>(i) * srcStride, 1, 8);
        if (maxima != nullptr) {
            RaiseMaxima(frame, maxima);
        }
    }
}

void AddSaturatedFrames8Portable(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride,
                                 LONG count, ULONG* maxima) {
    for (LONG i = 0; i < count; ++i) {
        SampleWord* frame = dst + static_cast<LONG_PTR>(i) * dstStride;
        AddSaturatedPortable(frame, 1, src + static_cast<LONG_PTR>(i) * srcStride, 1, 8);
        if (maxima != nullptr) {
            RaiseMaxima(frame, maxima);
        }
    }
}

void CopyColumnsQuadPortable(SampleWord* const dst[4], const SampleWord* frames, LONG frameWords,
                             LONG frameCount) {
    for (LONG lane = 0; lane < 4; ++lane) {
        // Column `lane` of the interleaved frames is gathered into dst[lane] with stride 1.
        CopyPortable(dst[lane], 1, frames + lane, frameWords, frameCount);
    }
}

void ColumnMagnitudesPortable(const SampleWord* frames, LONG frameWords, LONG columns, LONG frameCount,
                              ULONG* maxima) {
    // Maxima are raised but never reset, so a second call for the wrapped piece continues the
    // first.
    for (LONG f = 0; f < frameCount; ++f) {
        const SampleWord* frame = frames + static_cast<LONG_PTR>(f) * frameWords;
        for (LONG c = 0; c < columns; ++c) {
            const ULONG magnitude = Magnitude(frame[c]);
            if (magnitude > maxima[c]) {
                maxima[c] = magnitude;
            }
        }
    }
}

} // namespace

const MIX_KERNELS MixKernelsPortable = {
    CopyPortable,        AddSaturatedPortable,        CopyQuadPortable,        AddSaturatedQuadPortable,
    CopyFrames8Portable, AddSaturatedFrames8Portable, CopyColumnsQuadPortable, ColumnMagnitudesPortable};
