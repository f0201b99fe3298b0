// Real-time pacing as a function of time: absolute deadlines from an anchor, no drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "platform/usb/usb_pacing.h"

namespace {

constexpr LONGLONG kSecond = 10000000;

TEST(UsbPacing, DeadlinesComeFromTheRunningTotalWithoutDrift) {
    // 20 frames at 44100 Hz is 4535.147... ticks: rounding each period would drift.
    KxUsbEndpointSchedule schedule;
    LONGLONG deadline = 0;
    for (int i = 0; i < 44100; ++i) {
        deadline = KxUsbScheduleNext(schedule, 1000, 20, 44100, false);
    }
    EXPECT_EQ(deadline, 1000 + 20 * kSecond);
}

TEST(UsbPacing, AnchorsFollowRateChangesAndIdleRestarts) {
    struct Case {
        const char* name;
        LONGLONG secondNow;
        ULONG secondRate;
        bool restart;
        LONGLONG expected;
        LONGLONG gapTime; // a restart past the previous deadline is a gap of this length
    };
    // First transfer: 48 frames at 48 kHz from t = 0 ends at 1 ms (10000 ticks).
    const Case cases[] = {
        {"same rate continues from the previous deadline", 0, 48000, false, 20000, 0},
        {"same rate, host late but busy: catch up", 50000, 48000, false, 20000, 0},
        {"restart after idling re-anchors at now", 50000, 48000, true, 60000, 40000},
        {"restart while still ahead keeps the schedule", 5000, 48000, true, 20000, 0},
        {"rate change anchors at the previous deadline", 0, 96000, false, 15000, 0},
        {"rate change after the deadline anchors at now", 30000, 96000, false, 35000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KxUsbEndpointSchedule schedule;
        ASSERT_EQ(KxUsbScheduleNext(schedule, 0, 48, 48000, false), 10000);
        EXPECT_EQ(KxUsbScheduleNext(schedule, c.secondNow, 48, c.secondRate, c.restart), c.expected);
        EXPECT_EQ(schedule.gaps, c.gapTime != 0 ? 1u : 0u);
        EXPECT_EQ(schedule.gapTime, c.gapTime);
    }
}

TEST(UsbPacing, LongRunsAtHighRatesDoNotOverflow) {
    KxUsbEndpointSchedule schedule;
    schedule.framesPerSecond = 96000;
    schedule.framesSoFar = 96000ull * 3600 * 24 * 365 * 100; // a century of frames
    const LONGLONG deadline = KxUsbScheduleNext(schedule, 0, 96000, 96000, false);
    EXPECT_EQ(deadline, (3600ll * 24 * 365 * 100 + 1) * kSecond);
}

TEST(UsbPacing, TransfersMayCompleteTheirDurationOrTheWindowEarlyWhicheverIsLonger) {
    EXPECT_EQ(KxUsbCompletionAllowance(0), kKxUsbCompletionWindow);
    EXPECT_EQ(KxUsbCompletionAllowance(kKxUsbCompletionWindow / 3), kKxUsbCompletionWindow);
    EXPECT_EQ(KxUsbCompletionAllowance(kKxUsbCompletionWindow * 3), kKxUsbCompletionWindow * 3);
}

TEST(UsbPacing, AWakeUpTakesEveryDueHeadInDeadlineOrderAndSleepsUntilTheNextDeadline) {
    const KxUsbPacingHead heads[] = {
        {1, 1000, 300}, // due exactly now
        {17, 900, 100}, // overdue
        {3, 1250, 300}, // due early: its device is already working on it
        {5, 2000, 500}, // not yet: due from 1500, but the wake-up is at a deadline
        {6, 1800, 0},   // the next deadline
        {20, 1001, 0},  // one tick short
    };
    KxUsbWakeUpPlan plan;
    KxUsbPlanWakeUp(heads, 6, 1000, &plan);
    ASSERT_EQ(plan.dueCount, 3u);
    EXPECT_EQ(plan.due[0], 17u);
    EXPECT_EQ(plan.due[1], 1u);
    EXPECT_EQ(plan.due[2], 3u);
    EXPECT_TRUE(plan.hasNext);
    EXPECT_EQ(plan.nextDeadline, 1001);

    KxUsbPlanWakeUp(heads, 0, 1000, &plan);
    EXPECT_EQ(plan.dueCount, 0u);
    EXPECT_FALSE(plan.hasNext) << "nothing queued: sleep until woken";
}

// The worker in virtual time: each endpoint keeps `inFlight` transfers queued and
// resubmits from the completion; time only moves to the deadlines the planner names.
struct Endpoint {
    ULONG frames;
    ULONG rate;
    ULONG inFlight;
};

struct PacedRun {
    ULONGLONG wakeUps = 0;
    ULONGLONG completions = 0;
    ULONGLONG gaps = 0;
    std::vector<LONGLONG> earliest; // per endpoint: the most a completion came before its deadline
    LONGLONG latest = 0;            // the most any came after it
};

PacedRun RunPaced(const std::vector<Endpoint>& endpoints, LONGLONG until) {
    struct Queue {
        KxUsbEndpointSchedule schedule;
        std::deque<LONGLONG> deadlines;
        LONGLONG duration = 0;
    };
    std::vector<Queue> queues(endpoints.size());
    PacedRun run;
    run.earliest.assign(endpoints.size(), 0);
    LONGLONG now = 0;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& e = endpoints[i];
        queues[i].duration = KxUsbTransferDuration(e.frames, e.rate);
        for (ULONG n = 0; n < e.inFlight; ++n) {
            queues[i].deadlines.push_back(
                KxUsbScheduleNext(queues[i].schedule, now, e.frames, e.rate, n == 0));
        }
    }
    while (now < until) {
        KxUsbPacingHead heads[kKxUsbMaxPacingHeads];
        for (size_t i = 0; i < queues.size(); ++i) {
            heads[i] = {static_cast<ULONG>(i), queues[i].deadlines.front(),
                        KxUsbCompletionAllowance(queues[i].duration)};
        }
        KxUsbWakeUpPlan plan;
        KxUsbPlanWakeUp(heads, static_cast<ULONG>(queues.size()), now, &plan);
        if (plan.dueCount == 0) {
            EXPECT_TRUE(plan.hasNext);
            now = plan.nextDeadline;
            run.wakeUps++;
            continue;
        }
        for (ULONG d = 0; d < plan.dueCount; ++d) {
            Queue& q = queues[plan.due[d]];
            const Endpoint& e = endpoints[plan.due[d]];
            const LONGLONG deadline = q.deadlines.front();
            q.deadlines.pop_front();
            run.completions++;
            run.earliest[plan.due[d]] = std::max(run.earliest[plan.due[d]], deadline - now);
            run.latest = std::max(run.latest, now - deadline);
            // The completion resubmits; the endpoint restarts only if it ran dry.
            q.deadlines.push_back(KxUsbScheduleNext(q.schedule, now, e.frames, e.rate, q.deadlines.empty()));
        }
    }
    for (const Queue& q : queues) {
        run.gaps += q.schedule.gaps;
    }
    return run;
}

TEST(UsbPacing, DueTransfersShareWakeUpsWithoutGapsOrDrift) {
    struct Case {
        const char* name;
        std::vector<Endpoint> endpoints;
        ULONGLONG transfersPerSecond;
    };
    // OUT transfers of 2 packets of 20 frames, IN of 2 packets of 16, MIDI IN at 1 kHz.
    const Case cases[] = {
        {"96 kHz, two in flight", {{40, 96000, 2}, {32, 96000, 2}, {1, 1000, 1}}, 2400 + 3000 + 1000},
        {"44.1 kHz, four in flight", {{80, 44100, 4}, {64, 44100, 4}, {1, 1000, 1}}, 551 + 689 + 1000},
        {"one endpoint, one in flight", {{1, 1000, 1}}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacedRun run = RunPaced(c.endpoints, kSecond);
        EXPECT_EQ(run.gaps, 0u);
        EXPECT_EQ(run.latest, 0) << "virtual time: nothing completes after its deadline";
        // At most one allowance ahead, and the count over a second is the device's pace.
        for (size_t i = 0; i < c.endpoints.size(); ++i) {
            EXPECT_LE(run.earliest[i], KxUsbCompletionAllowance(KxUsbTransferDuration(c.endpoints[i].frames,
                                                                                      c.endpoints[i].rate)));
        }
        EXPECT_NEAR(static_cast<double>(run.completions), static_cast<double>(c.transfersPerSecond),
                    static_cast<double>(c.endpoints.size() * 2));
        // Every transfer due within the window shares the wake-up, so wake-ups lie more
        // than a window apart whatever the endpoints' transfer sizes.
        EXPECT_LE(run.wakeUps, static_cast<ULONGLONG>(kSecond / kKxUsbCompletionWindow) + 1);
    }
}

} // namespace
