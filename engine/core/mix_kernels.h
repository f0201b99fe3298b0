// The sample kernels of the mixer, the input distributor and the meters: strided copy,
// strided add with signed 32-bit saturation, and peak magnitudes of interleaved columns.
//
// Two interchangeable tables: the portable one (plain loops, the definition) and an SSE2
// one that gives identical results. The engine picks one at context creation; tests and
// benchmarks run both.
//
// Context: any IRQL up to DISPATCH_LEVEL; no allocation, no lock. Strides are in samples
// and at least 1; counts below 1 do nothing.
#pragma once

#include "engine/core/engine_context.h"

struct MIX_KERNELS {
    // dst[i * dstStride] = src[i * srcStride] for i < count.
    void (*Copy)(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count);
    // dst[i * dstStride] = saturate(dst[...] + src[i * srcStride]): results above
    // 2147483647 become 2147483647, below -2147483648 become -2147483648.
    void (*AddSaturated)(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count);
    // The same for runs of 4 adjacent samples: dst[i * dstStride + l] from
    // src[i * srcStride + l], l = 0..3 (four channels of one interleaved frame at once).
    void (*CopyQuad)(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count);
    void (*AddSaturatedQuad)(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride,
                             LONG count);
    // The same for whole frames of 8 adjacent samples (l = 0..7): every column of an
    // interleaved output frame at once. When `maxima` is not null, each result also
    // raises maxima[l] to its magnitude (as ColumnMagnitudes measures it) with the low 16
    // bits cleared, which keeps the peak byte exact: the meters need no second pass over
    // what the last writer of a period wrote.
    void (*CopyFrames8)(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride, LONG count,
                        ULONG* maxima);
    void (*AddSaturatedFrames8)(SampleWord* dst, LONG dstStride, const SampleWord* src, LONG srcStride,
                                LONG count, ULONG* maxima);
    // Column l (l = 0..3) of `frameCount` frames of `frameWords` samples starting at
    // `frames` into dst[l][0 .. frameCount - 1] (stride 1): four hardware inputs to four
    // capture buffers at once.
    void (*CopyColumnsQuad)(SampleWord* const dst[4], const SampleWord* frames, LONG frameWords,
                            LONG frameCount);
    // For each column c < columns (a multiple of 4) of `frameCount` frames of
    // `frameWords` samples: maxima[c] = max(maxima[c], max |s|), where |s| is s for
    // s >= 0 and its bitwise complement for s < 0.
    void (*ColumnMagnitudes)(const SampleWord* frames, LONG frameWords, LONG columns, LONG frameCount,
                             ULONG* maxima);
};

extern const MIX_KERNELS MixKernelsPortable;
extern const MIX_KERNELS MixKernelsSse2;

// The table for the running processor.
const MIX_KERNELS* SelectMixKernels();

// The stored peak byte of a magnitude: 0..127.
constexpr UCHAR PeakByte(ULONG magnitude) {
    return static_cast<UCHAR>(magnitude >> 24);
}
