// Mutual exclusion under contention: spin locks, fast mutexes and interlocked
// operations keep a shared count exact (ThreadSanitizer checks the ordering).
#include <thread>
#include <vector>

#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

// Four threads of 20,000 rounds each should give exactly 80,000 increments; any lost update leaves
// the count lower.
constexpr int kThreads = 4;
constexpr int kRounds = 20'000;

// Each thread gets a copy of body, but the reference captures in the lambdas make all copies share
// one lock and counter; joining every thread before returning means the count is read only after
// all work is done.
template <typename Body> void RunOnThreads(Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(body);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Plain TEST, not KernelTest, so these locks run without a started kernel.
TEST(NtLockContention, SpinLockSerialisesCriticalSections) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long long count = 0;
    RunOnThreads([&] {
        for (int i = 0; i < kRounds; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            // A non-atomic read-modify-write on purpose, so only the lock keeps the total exact.
            count = count + 1;
            KeReleaseSpinLock(&lock, old);
        }
    });
    EXPECT_EQ(count, static_cast<long long>(kThreads) * kRounds);
}

TEST(NtLockContention, QueuedSpinLockAtDpcLevelSerialises) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long long count = 0;
    RunOnThreads([&] {
        KIRQL old;
        // The AtDpcLevel calls do not raise IRQL themselves, so each thread raises once to
        // DISPATCH_LEVEL before its loop and restores the old level after it.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (int i = 0; i < kRounds; ++i) {
            // The queue handle lives on this thread's stack for a single acquire and release.
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
            count = count + 1;
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
        }
        KeLowerIrql(old);
    });
    EXPECT_EQ(count, static_cast<long long>(kThreads) * kRounds);
}

TEST(NtLockContention, FastMutexSerialisesAndSleepersAreWoken) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    long long count = 0;
    RunOnThreads([&] {
        // A quarter of the rounds, 5,000 per thread, so the expected total is 4 × 5,000 = 20,000.
        for (int i = 0; i < kRounds / 4; ++i) {
            ExAcquireFastMutex(&mutex);
            count = count + 1;
            ExReleaseFastMutex(&mutex);
        }
    });
    EXPECT_EQ(count, static_cast<long long>(kThreads) * (kRounds / 4));
}

TEST(NtLockContention, InterlockedOperationsAreAtomic) {
    volatile LONG counter = 0;
    volatile LONGLONG wide = 0;
    RunOnThreads([&] {
        for (int i = 0; i < kRounds; ++i) {
            InterlockedIncrement(&counter);
            // Each round adds 3, so wide should end at 3 × 4 × 20,000 = 240,000.
            InterlockedExchangeAdd64(&wide, 3);
        }
    });
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(wide, 3ll * kThreads * kRounds);
}

} // namespace
} // namespace kalix::nt::test
