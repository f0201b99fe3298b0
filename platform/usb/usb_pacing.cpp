/*
 * Turns frame counts into 100 ns ticks, advances an endpoint's schedule one transfer at a time and
 * sizes each completion allowance. It also plans wake-ups by splitting pacing heads into those due
 * now, sorted by deadline, and the earliest deadline still pending. KxUsbScheduleNext must be
 * called once per transfer, in queue order, since every call adds to the running frame total.
 */
#include "platform/usb/usb_pacing.h"

#include <algorithm>

namespace {

// Truncates toward zero. 48 frames at 48000 give 10000 ticks (1 ms), and 1 frame at 44100 gives
// 226.
LONGLONG FramesToTime(ULONGLONG frames, ULONG framesPerSecond) {
    if (framesPerSecond == 0) {
        return 0;
    }
    // 128-bit product: long runs at high rates must not overflow.
    const unsigned __int128 ticks = static_cast<unsigned __int128>(frames) * 10000000u / framesPerSecond;
    return static_cast<LONGLONG>(ticks);
}

} // namespace

LONGLONG KxUsbScheduleNext(KxUsbEndpointSchedule& schedule, LONGLONG now, ULONG frames, ULONG framesPerSecond,
                           bool restart) {
    // last is the deadline of the most recently scheduled transfer.
    const LONGLONG last = schedule.anchor + FramesToTime(schedule.framesSoFar, schedule.framesPerSecond);
    // Re-anchors when there is no rate yet, or on restart once last lies in the past. A gap is
    // counted only if a rate was set. Example: 480 frames at 48000 from anchor 0 end at 100000. A
    // restart at 130000 adds one gap of 30000 and anchors at 130000.
    if (schedule.framesPerSecond == 0 || (restart && last < now)) {
        if (schedule.framesPerSecond != 0) {
            schedule.gaps++;
            schedule.gapTime += now - last;
        }
        schedule.anchor = now;
        schedule.framesSoFar = 0;
        schedule.framesPerSecond = framesPerSecond;
    } else if (framesPerSecond != schedule.framesPerSecond) {
        // After a rate change the new count starts where the old one ended, or at now if that is
        // later.
        schedule.anchor = last > now ? last : now;
        schedule.framesSoFar = 0;
        schedule.framesPerSecond = framesPerSecond;
    }
    schedule.framesSoFar += frames;
    // Computing from the running total keeps truncation from adding up. Three 1-frame transfers at
    // 44100 land at 226, 453 and 680, not at 678.
    return schedule.anchor + FramesToTime(schedule.framesSoFar, schedule.framesPerSecond);
}

LONGLONG KxUsbTransferDuration(ULONG frames, ULONG framesPerSecond) {
    return FramesToTime(frames, framesPerSecond);
}

LONGLONG KxUsbCompletionAllowance(LONGLONG duration) {
    // A 500-tick transfer gets 10000; a 50000-tick transfer gets 50000.
    return std::max(duration, kKxUsbCompletionWindow);
}

void KxUsbPlanWakeUp(const KxUsbPacingHead* heads, ULONG count, LONGLONG now, KxUsbWakeUpPlan* plan) {
    plan->dueCount = 0;
    plan->hasNext = false;
    plan->nextDeadline = 0;
    const KxUsbPacingHead* due[kKxUsbMaxPacingHeads];
    // Heads beyond kKxUsbMaxPacingHeads are ignored, which keeps both arrays in bounds.
    count = std::min(count, kKxUsbMaxPacingHeads);
    for (ULONG i = 0; i < count; ++i) {
        const KxUsbPacingHead& head = heads[i];
        // Deadline 20000 with early 10000 is due at now 10000. Heads not yet due only compete for
        // nextDeadline.
        if (head.deadline - head.early <= now) {
            due[plan->dueCount++] = &head;
        } else if (!plan->hasNext || head.deadline < plan->nextDeadline) {
            plan->hasNext = true;
            plan->nextDeadline = head.deadline;
        }
    }
    // Insertion sort: a handful of heads, stable, and no temporary buffer to allocate on
    // every wake-up as std::stable_sort takes.
    for (ULONG i = 1; i < plan->dueCount; ++i) {
        const KxUsbPacingHead* head = due[i];
        ULONG at = i;
        // The strict > keeps heads with equal deadlines in input order.
        for (; at > 0 && due[at - 1]->deadline > head->deadline; --at) {
            due[at] = due[at - 1];
        }
        due[at] = head;
    }
    for (ULONG i = 0; i < plan->dueCount; ++i) {
        plan->due[i] = due[i]->slot;
    }
}
