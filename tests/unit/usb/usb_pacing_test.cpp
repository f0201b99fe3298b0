// Real-time pacing as a function of time: absolute deadlines from an anchor, no drift.
#include <gtest/gtest.h>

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

} // namespace
