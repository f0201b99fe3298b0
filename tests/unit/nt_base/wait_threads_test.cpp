// Waits across threads under the virtual clock: who is released by a signal, and
// timed waits that end only when virtual time passes their deadline. The test knows
// a waiter is in place (KxKernelWaitForBlockedWaiters) before it signals or advances
// time; nothing depends on the wall clock.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

// Relative timeouts below are negative counts of these units, for example -100 * kMs = -1,000,000
// for 100 ms.
constexpr LONGLONG kMs = 10'000; // 100 ns units per millisecond

// A thread blocked in one kernel wait, with the wait's result once it returns.
class Waiter {
public:
    // Starts the wait at once on a new host thread. A timeout of 0 means no timeout (nullptr), a
    // negative one is relative and a positive one is absolute system time, so an absolute deadline
    // of 0 cannot be expressed.
    Waiter(PVOID object, LONGLONG timeout /* 0 = none */) {
        thread_ = std::thread([this, object, timeout] {
            LARGE_INTEGER t;
            t.QuadPart = timeout;
            status_.store(
                KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout != 0 ? &t : nullptr));
        });
    }
    // Join blocks until the wait returns, so every test releases or expires each of its waiters
    // before they go out of scope.
    ~Waiter() { Join(); }
    NTSTATUS Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return status_.load();
    }
    // STATUS_PENDING is only the initial value, so any stored wait result counts as returned.
    bool Returned() const { return status_.load() != STATUS_PENDING; }

private:
    // Atomic because the waiter thread writes the result while the test thread polls it through
    // Returned.
    std::atomic<NTSTATUS> status_{STATUS_PENDING};
    std::thread thread_;
};

using WaitTest = KernelTest;

TEST_F(WaitTest, SynchronizationEventReleasesOneWaiterPerSignal) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    Waiter first(&event, 0);
    Waiter second(&event, 0);
    // Signalling only after both threads are blocked keeps the counts deterministic; a signal sent
    // before a thread waits would leave the event set instead of releasing anyone.
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(2));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // A synchronization event releases exactly one waiter per signal; which one is not checked,
    // since both are joined later.
    EXPECT_EQ(KxKernelBlockedWaiters(), 1u);
    EXPECT_EQ(KeReadStateEvent(&event), 0); // the signal went to the released waiter
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(first.Join(), STATUS_SUCCESS);
    EXPECT_EQ(second.Join(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(WaitTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        // Virtual time never advances in this test, so only the signal can release these 100 ms
        // waits.
        waiters.push_back(std::make_unique<Waiter>(&event, -100 * kMs));
    }
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(3));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // Release happens inside KeSetEvent, so the blocked count is already 0 when it returns.
    EXPECT_EQ(KxKernelBlockedWaiters(), 0u);
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter->Join(), STATUS_SUCCESS);
    }
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(WaitTest, TimedWaitEndsOnlyWhenVirtualTimePassesTheDeadline) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiter waiter(&event, -100 * kMs);
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    // 100 * kMs - 1 = 999,999 units, one tick short of the deadline, so the waiter stays blocked;
    // the next tick reaches 1,000,000 and ends the wait.
    KxVirtualClockAdvance(100 * kMs - 1);
    EXPECT_EQ(KxKernelBlockedWaiters(), 1u);
    EXPECT_FALSE(waiter.Returned());
    KxVirtualClockAdvance(1);
    EXPECT_EQ(KxKernelBlockedWaiters(), 0u);
    EXPECT_EQ(waiter.Join(), STATUS_TIMEOUT);
    // The test expects interrupt time to start at 0 and to move only by the two advances, 999,999
    // + 1.
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(100 * kMs));
}

TEST_F(WaitTest, SignalBeforeTheDeadlineWinsAndLaterTimeChangesNothing) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    Waiter waiter(&event, -50 * kMs);
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    // 49 of the 50 ms pass, so the signal arrives one millisecond before the deadline.
    KxVirtualClockAdvance(49 * kMs);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // Advancing past the deadline (59 ms in total) leaves the already returned STATUS_SUCCESS
    // unchanged.
    KxVirtualClockAdvance(10 * kMs);
    EXPECT_EQ(waiter.Join(), STATUS_SUCCESS);
}

TEST_F(WaitTest, ADelayOnAnotherThreadExpiresWaitsItPasses) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiter shortWait(&event, -10 * kMs);
    Waiter longWait(&event, -30 * kMs);
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(2));
    LARGE_INTEGER interval;
    interval.QuadPart = -20 * kMs;
    // Delaying the test thread is expected to advance virtual time by 20 ms, passing the 10 ms
    // deadline but not the 30 ms one.
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    EXPECT_EQ(shortWait.Join(), STATUS_TIMEOUT);
    EXPECT_EQ(KxKernelBlockedWaiters(), 1u);
    // The argument is in microseconds: 10,000 µs = 10 ms, bringing the total to 30 ms, which is
    // longWait's deadline.
    KeStallExecutionProcessor(10'000); // 10 ms more
    EXPECT_EQ(longWait.Join(), STATUS_TIMEOUT);
}

TEST_F(WaitTest, AbsoluteDeadlineIsSystemTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // A positive value is absolute system time: the deadline is 5 ms after `now`.
    Waiter waiter(&event, now.QuadPart + 5 * kMs);
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    KxVirtualClockAdvance(5 * kMs - 1);
    EXPECT_FALSE(waiter.Returned());
    EXPECT_EQ(KxKernelBlockedWaiters(), 1u);
    KxVirtualClockAdvance(1);
    EXPECT_EQ(waiter.Join(), STATUS_TIMEOUT);
}

TEST_F(WaitTest, WaitAllIsReleasedOnlyWhenEveryObjectIsSignalled) {
    KEVENT a;
    KEVENT b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        PVOID objects[] = {&a, &b};
        status =
            KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    // One host thread is blocked on both objects together, so it counts as a single waiter.
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KxKernelBlockedWaiters(), 1u);
    // With WaitAll, a signalled object is not consumed while another object is still clear.
    EXPECT_EQ(KeReadStateEvent(&a), 1); // not taken while b is clear
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    // Both synchronization events are reset together when the wait is satisfied.
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(WaitTest, WaitAnyOnManyObjectsWithWaitBlocks) {
    KEVENT events[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    // Five objects exceed THREAD_WAIT_OBJECTS (3), so the caller must provide one wait block per
    // object.
    KWAIT_BLOCK blocks[5];
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        status = KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
    });
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    KeSetEvent(&events[3], IO_NO_INCREMENT, FALSE);
    waiter.join();
    // STATUS_WAIT_3 is STATUS_WAIT_0 plus the index of the object that satisfied the wait, here
    // events[3].
    EXPECT_EQ(status.load(), STATUS_WAIT_3);
}

class MonotonicWaitTest : public KernelTest {
protected:
    // Replaces the fixture's virtual clock, so timeouts pass in real time and the test never
    // advances time itself.
    void Configure(KxKernelConfig& config) override { config.clock = KxClockKind::Monotonic; }
};

TEST_F(MonotonicWaitTest, SignalReleasesAnUntimedWaiter) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiter waiter(&event, 0);
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(waiter.Join(), STATUS_SUCCESS);
}

TEST_F(MonotonicWaitTest, ShortRealTimeoutExpires) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -1 * kMs;
    // Nothing advances the clock, so this returns only after about 1 ms of real time.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
}

} // namespace
} // namespace kalix::nt::test
