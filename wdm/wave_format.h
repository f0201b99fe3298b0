// The wave filters' format rules: which formats a stream may take, and the format the
// data intersection proposes for a client's range.
#pragma once

#include "platform/portcls/portcls.h"

// STATUS_SUCCESS when `format` (FormatSize bytes) may be streamed; STATUS_INVALID_PARAMETER
// otherwise. *compressed (optional) tells an AC-3 / WMA pass-through format.
NTSTATUS WdmValidateWaveFormat(const KSDATAFORMAT* format, bool* compressed);

inline constexpr ULONG kWaveIntersectionBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);

// The data intersection of a wave filter of `streamIndex` on `pinId` for the client's
// range: STATUS_BUFFER_OVERFLOW (with *resultLength 104) for an empty output,
// STATUS_BUFFER_TOO_SMALL below 104 bytes, STATUS_NO_MATCH for a range it cannot serve;
// otherwise the 104-byte format at the engine's `currentRate`.
NTSTATUS WdmWaveIntersection(ULONG streamIndex, ULONG pinId, const KSDATARANGE* clientRange,
                             const KSDATARANGE* myRange, ULONG currentRate, ULONG outputLength, PVOID output,
                             PULONG resultLength);
