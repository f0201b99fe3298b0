// Runs of samples that may lie in two pieces (a ring region wrapping to the start of its
// storage), and the kernel calls that move one such run onto another. Internal to the
// engine core; DISPATCH_LEVEL safe.
#pragma once

#include "engine/core/mix_kernels.h"

struct SAMPLE_PIECES {
    SampleWord* first;
    LONG firstCount;
    SampleWord* second; // null when secondCount is 0
    LONG secondCount;
    LONG stride; // the same in both pieces
};

enum class PIECE_OP { Copy, AddSaturated };

// Applies `op` from `source` to `destination` for min(total of either) samples.
inline void TransferPieces(const MIX_KERNELS* kernels, PIECE_OP op, const SAMPLE_PIECES& destination,
                           const SAMPLE_PIECES& source) {
    auto kernel = op == PIECE_OP::Copy ? kernels->Copy : kernels->AddSaturated;
    SampleWord* dst = destination.first;
    LONG dstLeft = destination.firstCount;
    bool dstSecond = false;
    const SampleWord* src = source.first;
    LONG srcLeft = source.firstCount;
    bool srcSecond = false;
    for (;;) {
        if (dstLeft == 0 && !dstSecond) {
            dst = destination.second;
            dstLeft = destination.secondCount;
            dstSecond = true;
        }
        if (srcLeft == 0 && !srcSecond) {
            src = source.second;
            srcLeft = source.secondCount;
            srcSecond = true;
        }
        const LONG n = dstLeft < srcLeft ? dstLeft : srcLeft;
        if (n <= 0) {
            return;
        }
        kernel(dst, destination.stride, src, source.stride, n);
        dst += static_cast<LONG_PTR>(n) * destination.stride;
        src += static_cast<LONG_PTR>(n) * source.stride;
        dstLeft -= n;
        srcLeft -= n;
    }
}

inline SAMPLE_PIECES SinglePiece(SampleWord* start, LONG count, LONG stride) {
    return SAMPLE_PIECES{start, count, nullptr, 0, stride};
}
