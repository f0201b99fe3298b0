// Event semantics seen from one thread (polls), the kernel clock, and the wait rules
// the verifier enforces.
#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

// Poll waits with a zero timeout, so it returns at once: STATUS_SUCCESS if the object is
// signalled, STATUS_TIMEOUT if not.
class EventTest : public KernelTest {
protected:
    NTSTATUS Poll(PVOID object) {
        // This must be a zero value and not a null pointer, because a null timeout means waiting
        // with no limit.
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
    }
};

TEST_F(EventTest, NotificationStaysSignalledSynchronizationIsConsumedByOneWait) {
    struct Case {
        EVENT_TYPE type;
        NTSTATUS secondPoll; // after a first successful poll
    };
    // Both event types go through the same steps; only the result of the second poll after a set
    // differs.
    for (const Case& c :
         {Case{NotificationEvent, STATUS_SUCCESS}, Case{SynchronizationEvent, STATUS_TIMEOUT}}) {
        SCOPED_TRACE(c.type == NotificationEvent ? "notification" : "synchronization");
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
        // KeSetEvent returns the state before the call: 0 for the first set and 1 when the event
        // was already signalled.
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1); // previous state
        EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
        // A notification event stays signalled through a successful wait, while a synchronization
        // event is reset by it, so its second poll times out.
        EXPECT_EQ(Poll(&event), c.secondPoll);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        // KeResetEvent also returns the previous state, which is 1 after the set just before it.
        EXPECT_EQ(KeResetEvent(&event), 1);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
        // A pulse with nobody waiting leaves nothing behind.
        KePulseEvent(&event, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

// a starts unsignalled and b signalled, so WaitAny reports index 1, and WaitAll times out until a
// is set as well.
TEST_F(EventTest, WaitAnyReportsTheIndexWaitAllNeedsEveryObject) {
    KEVENT a;
    KEVENT b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, TRUE);
    PVOID both[] = {&a, &b};
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&a), 0); // consumed with the others
    // b is a notification event, so satisfying the wait leaves it signalled.
    EXPECT_EQ(KeReadStateEvent(&b), 1);
}

// A zero-timeout poll is accepted at DISPATCH_LEVEL. It consumes the synchronization event once,
// so the second poll times out.
TEST_F(EventTest, ZeroTimeoutPollIsAllowedAtDispatchLevel) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
    KeLowerIrql(old);
}

using EventDeathTest = EventTest;

TEST_F(EventDeathTest, WaitingAtDispatchLevelOrOnGarbageIsABugcheck) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A relative timeout of -10'000 (1 ms in 100 ns units) is nonzero, so waiting with it at
    // DISPATCH_LEVEL is bugcheck 0xA, and the report names the service.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10'000;
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        },
        "BUGCHECK 0x0000000A IRQL_NOT_LESS_OR_EQUAL.*waiting with a nonzero timeout at DISPATCH_LEVEL.*"
        "Where: KeWaitForSingleObject");
    // A null timeout means waiting with no limit, which is refused at DISPATCH_LEVEL as well.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "IRQL_NOT_LESS_OR_EQUAL.*waiting without a timeout at DISPATCH_LEVEL");
    KEVENT zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);
    // A zero-filled KEVENT never went through KeInitializeEvent, so the verifier rejects it as a
    // dispatcher object.
    EXPECT_DEATH(KeSetEvent(&zeroed, IO_NO_INCREMENT, FALSE), "is not an initialised dispatcher object");
    PVOID many[4] = {&event, &event, &event, &event};
    // With no wait-block array the call takes only a small number of objects. Four objects, even
    // four copies of one event, exceed that limit.
    EXPECT_DEATH(KeWaitForMultipleObjects(4, many, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
                 "MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

using ClockTest = KernelTest;

// The virtual clock starts at 0 and counts in 100 ns units. Advancing by 1'000 reads 1'000, a 100
// us stall adds another 1'000 for 2'000, and a 10 ms relative delay adds 100'000 for 102'000.
TEST_F(ClockTest, VirtualTimeMovesOnlyWhenAdvancedStalledOrDelayed) {
    EXPECT_EQ(KxKernelClockKind(), KxClockKind::Virtual);
    EXPECT_EQ(KeQueryInterruptTime(), 0u);
    KxVirtualClockAdvance(1'000);
    EXPECT_EQ(KeQueryInterruptTime(), 1'000u);
    KeStallExecutionProcessor(100); // 100 us
    EXPECT_EQ(KeQueryInterruptTime(), 2'000u);
    LARGE_INTEGER interval;
    interval.QuadPart = -10 * 10'000; // 10 ms relative
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(KeQueryInterruptTime(), 102'000u);

    LARGE_INTEGER frequency;
    // With KX_PERFORMANCE_FREQUENCY as the frequency, the counter reads the same 102'000 as the
    // interrupt time.
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, KX_PERFORMANCE_FREQUENCY);
    EXPECT_EQ(counter.QuadPart, 102'000); // 10 MHz counts are 100 ns units

    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    // An absolute delay to one second later moves the clock there; one in the past does nothing.
    interval.QuadPart = systemTime.QuadPart + 10'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    EXPECT_EQ(KeQueryInterruptTime(), 10'102'000u);
    // The original system time now lies in the past, so this delay returns without moving the
    // clock.
    interval.QuadPart = systemTime.QuadPart;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    EXPECT_EQ(KeQueryInterruptTime(), 10'102'000u);
    LARGE_INTEGER later;
    KeQuerySystemTime(&later);
    // System time moved forward by exactly the one-second delay, just as the interrupt time did.
    EXPECT_EQ(later.QuadPart - systemTime.QuadPart, 10'000'000);
}

// The deadline is an absolute system time, and the clock is then moved 5 units past it. The wait
// therefore finds it already expired and returns STATUS_TIMEOUT without blocking.
TEST_F(ClockTest, TimedOutPollAndPastAbsoluteDeadlineReturnAtOnce) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    KxVirtualClockAdvance(5);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
}

// Runs the kernel on the monotonic clock, where time moves on its own and cannot be advanced by
// hand.
class MonotonicClockTest : public KernelTest {
protected:
    void Configure(KxKernelConfig& config) override { config.clock = KxClockKind::Monotonic; }
};

TEST_F(MonotonicClockTest, ReadingsNeverGoBackAndSystemTimeIsNow) {
    const ULONGLONG first = KeQueryInterruptTime();
    const ULONGLONG second = KeQueryInterruptTime();
    EXPECT_LE(first, second);
    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    // After 2020-01-01 (100 ns since 1601).
    EXPECT_GT(systemTime.QuadPart, 132'223'104'000'000'000);
}

using MonotonicClockDeathTest = MonotonicClockTest;

TEST_F(MonotonicClockDeathTest, AdvancingTheRealClockIsABugcheck) {
    // KxVirtualClockAdvance is only valid on the virtual clock; on the monotonic clock it
    // bugchecks with this message.
    EXPECT_DEATH(KxVirtualClockAdvance(1),
                 "the virtual clock was advanced but the kernel runs on the monotonic clock");
}

} // namespace
} // namespace kalix::nt::test
