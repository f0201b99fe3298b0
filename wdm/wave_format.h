// The wave filters' format rules: which formats a stream may take, and the format the
// data intersection proposes for a client's range.
#pragma once

#include "platform/portcls/portcls.h"

// What a stream takes from a format it may stream.
struct WDM_WAVE_FORMAT {
    ULONG channels;
    ULONG rate;
    ULONG bitsPerSample; // the container: 16, 24 or 32
    bool compressed;     // an AC-3 / WMA pass-through format
};

// STATUS_SUCCESS when `format` (FormatSize bytes, all readable) may be streamed by the
// wave filter of `streamIndex`, with *parsed (optional) filled; STATUS_INVALID_PARAMETER
// otherwise. Streams 0..4 are stereo pairs of the engine's channels and take exactly two
// channels; stream 5 takes two to eight through the extensible format. Containers are
// whole bytes and the block alignment must match them.
NTSTATUS WdmValidateWaveFormat(const KSDATAFORMAT* format, ULONG streamIndex, WDM_WAVE_FORMAT* parsed);

inline constexpr ULONG kWaveIntersectionBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);

// The data intersection of a wave filter of `streamIndex` on `pinId` for the client's
// range: STATUS_BUFFER_OVERFLOW (with *resultLength 104) for an empty output,
// STATUS_BUFFER_TOO_SMALL below 104 bytes, STATUS_NO_MATCH for a range it cannot serve;
// otherwise the 104-byte format at the engine's `currentRate`.
NTSTATUS WdmWaveIntersection(ULONG streamIndex, ULONG pinId, const KSDATARANGE* clientRange,
                             const KSDATARANGE* myRange, ULONG currentRate, ULONG outputLength, PVOID output,
                             PULONG resultLength);
