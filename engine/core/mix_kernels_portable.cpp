#include "engine/core/mix_kernels.h"

namespace {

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

void CopyColumnsQuadPortable(SampleWord* const dst[4], const SampleWord* frames, LONG frameWords,
                             LONG frameCount) {
    for (LONG lane = 0; lane < 4; ++lane) {
        CopyPortable(dst[lane], 1, frames + lane, frameWords, frameCount);
    }
}

void ColumnMagnitudesPortable(const SampleWord* frames, LONG frameWords, LONG columns, LONG frameCount,
                              ULONG* maxima) {
    for (LONG f = 0; f < frameCount; ++f) {
        const SampleWord* frame = frames + static_cast<LONG_PTR>(f) * frameWords;
        for (LONG c = 0; c < columns; ++c) {
            SampleWord s = frame[c];
            auto magnitude = static_cast<ULONG>(s >= 0 ? s : ~s);
            if (magnitude > maxima[c]) {
                maxima[c] = magnitude;
            }
        }
    }
}

} // namespace

const MIX_KERNELS MixKernelsPortable = {CopyPortable,
                                        AddSaturatedPortable,
                                        CopyQuadPortable,
                                        AddSaturatedQuadPortable,
                                        CopyColumnsQuadPortable,
                                        ColumnMagnitudesPortable};
