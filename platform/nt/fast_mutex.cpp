/*
 * Implements fast mutexes on an atomic State word: 0 means free, 1 means held, and 2 means held
 * with possible sleepers. The Owner field records the holding thread's identity. Holding the mutex
 * raises IRQL to APC_LEVEL, and the caller's previous IRQL is stored for release to restore.
 * Acquire first tries to move State from 0 to 1. Under contention it writes 2 and sleeps on the
 * atomic until a release stores 0. Release notifies one sleeper only if it saw 2. Owner is
 * compared with the current thread before acquiring, so a recursive acquire is a bugcheck, and on
 * release, so a release by a non-owner is a bugcheck.
 */
#include "platform/nt/bugcheck.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/spinlock.h"

using kalix::nt::CurrentThreadIdentity;

namespace {

void CheckNotOwner(PFAST_MUTEX mutex, const char* service) {
    if (mutex->Owner.load(std::memory_order_relaxed) == CurrentThreadIdentity()) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, service,
                         "fast mutex %p acquired again by the thread that holds it (it would deadlock)",
                         static_cast<void*>(mutex));
    }
}

void TakeOwnership(PFAST_MUTEX mutex, KIRQL oldIrql) {
    mutex->Owner.store(CurrentThreadIdentity(), std::memory_order_relaxed);
    mutex->OldIrql = oldIrql;
}

} // namespace

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
    mutex->State.store(0, std::memory_order_relaxed);
    mutex->Owner.store(0, std::memory_order_relaxed);
    mutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
    KxAssertIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    CheckNotOwner(mutex, "ExAcquireFastMutex");
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    uint32_t expected = 0;
    if (!mutex->State.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        // Mark "held with sleepers" and sleep until a release hands the lock over.
        while (mutex->State.exchange(2, std::memory_order_acquire) != 0) {
            mutex->State.wait(2, std::memory_order_relaxed);
        }
    }
    TakeOwnership(mutex, old);
}

// IRQL is raised only after the exchange succeeds, so a failed try leaves the caller's IRQL
// unchanged.
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
    KxAssertIrqlAtMost(APC_LEVEL, "ExTryToAcquireFastMutex");
    CheckNotOwner(mutex, "ExTryToAcquireFastMutex");
    uint32_t expected = 0;
    if (!mutex->State.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return FALSE;
    }
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    TakeOwnership(mutex, old);
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
    const ULONG_PTR owner = mutex->Owner.load(std::memory_order_relaxed);
    if (owner != CurrentThreadIdentity()) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "ExReleaseFastMutex",
                         "releasing fast mutex %p that %s", static_cast<void*>(mutex),
                         owner == 0 ? "is not held" : "another thread holds");
    }
    // OldIrql is read before State is released, because once State is 0 another thread can take
    // the mutex and overwrite OldIrql.
    const KIRQL old = mutex->OldIrql;
    mutex->Owner.store(0, std::memory_order_relaxed);
    if (mutex->State.exchange(0, std::memory_order_release) == 2) {
        mutex->State.notify_one();
    }
    KeLowerIrql(old);
}
