// IRQL bookkeeping and the spin lock / fast mutex rules the verifier enforces.
#include <thread>

#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

// KeRaiseIrql reports the previous level through its out parameter, while KeRaiseIrqlToDpcLevel
// returns it. The level is then lowered in two steps back to PASSIVE_LEVEL.
TEST(NtIrql, RaiseAndLowerTrackTheLevel) {
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(APC_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// A new thread starts at PASSIVE_LEVEL while this one is at DISPATCH_LEVEL. Starting seen at
// HIGH_LEVEL shows that the thread really wrote it.
TEST(NtIrql, EachThreadHasItsOwnLevel) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KIRQL seen = HIGH_LEVEL;
    std::thread([&] { seen = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(seen, PASSIVE_LEVEL);
    KeLowerIrql(old);
}

TEST(NtSpinLock, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK a;
    KSPIN_LOCK b;
    KeInitializeSpinLock(&a);
    std::memset(static_cast<void*>(&b), 0, sizeof b); // zeroed memory is a free lock
    KIRQL oldA;
    // KeAcquireSpinLock raises to DISPATCH_LEVEL itself. The AtDpcLevel variants expect the caller
    // to be there already and leave the level alone.
    KeAcquireSpinLock(&a, &oldA);
    EXPECT_EQ(oldA, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&b);
    EXPECT_EQ(KxSpinLocksHeld(), 2u);
    KeReleaseSpinLockFromDpcLevel(&b);
    // b was just released, so the try succeeds.
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&b));
    KeReleaseSpinLockFromDpcLevel(&b);
    // Releasing with the saved oldA restores PASSIVE_LEVEL.
    KeReleaseSpinLock(&a, oldA);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(KxSpinLocksHeld(), 0u);

    KLOCK_QUEUE_HANDLE handle;
    // The queued form keeps the old level in the handle, so the release needs only the handle.
    KeAcquireInStackQueuedSpinLock(&a, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The other thread raises to DISPATCH_LEVEL first, as the AtDpcLevel try requires, and lowers
// again before it exits. join() makes acquired safe to read afterwards.
TEST(NtSpinLock, TryFailsWhileAnotherThreadHoldsIt) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    BOOLEAN acquired = TRUE;
    std::thread([&] {
        KIRQL otherOld;
        KeRaiseIrql(DISPATCH_LEVEL, &otherOld);
        acquired = KeTryToAcquireSpinLockAtDpcLevel(&lock);
        KeLowerIrql(otherOld);
    }).join();
    EXPECT_FALSE(acquired);
    KeReleaseSpinLock(&lock, old);
}

// Holding a fast mutex puts the thread at APC_LEVEL. Another thread's try fails while the mutex is
// held, and a try succeeds again after the release.
TEST(NtFastMutex, RaisesToApcWhileHeld) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    BOOLEAN acquired = TRUE;
    std::thread([&] { acquired = ExTryToAcquireFastMutex(&mutex); }).join();
    EXPECT_FALSE(acquired);
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

// Each statement breaks one rule; the report names the rule and the service.
TEST(NtLockDeathTest, VerifierViolationsAreBugchecks) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Each EXPECT_DEATH runs its block in a child process, so no block affects the lock or mutex
    // state seen by the next.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeReleaseSpinLock(&lock, old);
        },
        "BUGCHECK 0x00000010 SPIN_LOCK_NOT_OWNED.*What: releasing spin lock .* that is not held.*"
        "Where: KeReleaseSpinLock");
    // The other thread takes the lock and exits without releasing it, so this thread's release
    // runs into a lock that another holder owns.
    EXPECT_DEATH(
        {
            std::thread([&] {
                KIRQL ignored;
                KeAcquireSpinLock(&lock, &ignored);
            }).join();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeReleaseSpinLockFromDpcLevel(&lock);
        },
        "SPIN_LOCK_NOT_OWNED.*that another thread holds");
    // Acquiring the same lock again on the thread that holds it is reported instead of spinning
    // forever.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "SPIN_LOCK_ALREADY_OWNED.*acquired again by the thread that holds it");
    // Lowering the IRQL to a level above the current one is refused.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(APC_LEVEL, &old);
            KeLowerIrql(DISPATCH_LEVEL);
        },
        "IRQL_NOT_LESS_OR_EQUAL.*lowering the IRQL from APC_LEVEL to the higher DISPATCH_LEVEL");
    // Raising the IRQL to a level below the current one is refused.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeRaiseIrql(APC_LEVEL, &old);
        },
        "IRQL_NOT_GREATER_OR_EQUAL");
    // The AtDpcLevel acquire requires the caller to be at DISPATCH_LEVEL already.
    EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "KeAcquireSpinLockAtDpcLevel called at PASSIVE_LEVEL");
    KSPIN_LOCK second;
    KeInitializeSpinLock(&second);
    // Releasing the outer lock first drops to PASSIVE_LEVEL with the inner one held.
    EXPECT_DEATH(
        {
            KIRQL outerOld;
            KIRQL innerOld;
            KeAcquireSpinLock(&lock, &outerOld);
            KeAcquireSpinLock(&second, &innerOld);
            KeReleaseSpinLock(&lock, outerOld);
        },
        "lowering the IRQL to PASSIVE_LEVEL while holding 1 spin lock");
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    // A freshly initialised mutex was never acquired, so releasing it is a bugcheck.
    EXPECT_DEATH(ExReleaseFastMutex(&mutex), "releasing fast mutex .* that is not held");
    // A fast mutex can be acquired only at APC_LEVEL or below.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAcquireFastMutex(&mutex);
        },
        "ExAcquireFastMutex called at DISPATCH_LEVEL; it needs APC_LEVEL or lower");
}

// KxAssertPassive names its caller in the report; called from a test body, that caller is
// TestBody.
TEST(NtIrqlDeathTest, PassiveOnlyServicesNameTheCaller) {
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KxAssertPassive();
        },
        "IRQL_NOT_LESS_OR_EQUAL.*TestBody called at DISPATCH_LEVEL; it needs PASSIVE_LEVEL");
}

} // namespace
} // namespace kalix::nt::test
