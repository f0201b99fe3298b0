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

// How long a transfer of `frames` lasts at `framesPerSecond` (100 ns units; 0 without a rate).
LONGLONG KxUsbTransferDuration(ULONG frames, ULONG framesPerSecond);

// How long before its deadline a transfer of `duration` may complete: its own duration
// (the device is then working on it), and at least kKxUsbCompletionWindow, one 1 ms bus
// frame: a host controller reports completions frame by frame. Every transfer due within
// the window shares a wake-up, so the worker wakes at most about once a frame however
// short the transfers (MIDI IN's 1 ms polls, OUT packets at 96 kHz); a wake-up costs tens
// of microseconds of CPU, far more than a completion. The window stays at one frame: a
// wider one completes several audio periods at one wake-up, and the ASIO client, woken
// once for them, then sees its buffer switches in bursts and misses halves. Deadlines
// stay absolute, so the pace is kept and the host runs at most this far ahead.
constexpr LONGLONG kKxUsbCompletionWindow = 10000; // 1 ms
LONGLONG KxUsbCompletionAllowance(LONGLONG duration);

// One wake-up of the real-time worker. The worker sleeps until the earliest deadline of
// any endpoint's head transfer and then completes every head that is due, so endpoints
// whose deadlines lie close together share one wake-up instead of one each. A head is
// due once `now` has reached its deadline less its allowance (above). Completing early
// keeps the pace (deadlines stay absolute, so the host runs at most its allowance ahead
// and never drifts) and never starves an endpoint, since the next transfer is queued
// sooner, not later; completing late would.
struct KxUsbPacingHead {
    ULONG slot;        // the endpoint, as the caller numbers them
    LONGLONG deadline; // when its head transfer is complete on the device
    LONGLONG early;    // how long before the deadline it may complete (its allowance)
};

constexpr ULONG kKxUsbMaxPacingHeads = 32;

struct KxUsbWakeUpPlan {
    ULONG due[kKxUsbMaxPacingHeads]; // slots to complete now, earliest deadline first
    ULONG dueCount = 0;
    bool hasNext = false;      // some head is not due yet
    LONGLONG nextDeadline = 0; // the earliest deadline among those: when to wake next
};

// Plans a wake-up at `now` over `count` heads (at most kKxUsbMaxPacingHeads). Pure.
void KxUsbPlanWakeUp(const KxUsbPacingHead* heads, ULONG count, LONGLONG now, KxUsbWakeUpPlan* plan);
