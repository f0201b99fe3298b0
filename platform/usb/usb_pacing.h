// Real-time pacing of one endpoint as a function of time: the n-th transfer after the
// anchor completes at anchor + (frames of transfers 1..n) × 10^7 / rate, computed from
// the running total each time so no rounding accumulates. Pure; times in 100 ns.
#pragma once

#include "platform/nt/ntdef.h"

struct KxUsbEndpointSchedule {
    LONGLONG anchor = 0;       // device time the count starts from
    ULONGLONG framesSoFar = 0; // frames of the transfers scheduled since the anchor
    ULONG framesPerSecond = 0; // rate the count is in; 0 = not anchored yet
    // Restarts that found the previous count already over: the host kept the endpoint
    // without a transfer past its deadline (OUT starvation, IN data dropped).
    ULONGLONG gaps = 0;
    LONGLONG gapTime = 0; // their total length
};

// Deadline of a transfer of `frames` at `framesPerSecond` that becomes due at `now`
// (the earliest it can start). The schedule is (re)anchored at `now` when it has no
// rate yet, when the rate changes (at the previous deadline, if that is later), or
// when `restart` is set (the endpoint had nothing queued and its schedule lies in the
// past; that counts as a gap). Returns the deadline and advances the schedule.
LONGLONG KxUsbScheduleNext(KxUsbEndpointSchedule& schedule, LONGLONG now, ULONG frames, ULONG framesPerSecond,
                           bool restart);
