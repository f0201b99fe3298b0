// Spin locks and fast mutexes.
//
// KSPIN_LOCK: acquired at IRQL <= DISPATCH_LEVEL, held at DISPATCH_LEVEL, never
// recursively. A zero-filled KSPIN_LOCK is a free lock (as after KeInitializeSpinLock),
// so locks inside zeroed pool or device extensions work. The lock word holds the
// owning thread's identity, which makes the verifier checks free: releasing a lock
// that is not held or that another thread holds is SPIN_LOCK_NOT_OWNED; acquiring a
// lock the thread already holds is SPIN_LOCK_ALREADY_OWNED (it would deadlock).
// Acquire/release are on the completion hot path: one compare-exchange each, a pause
// loop while contended.
//
// FAST_MUTEX: a sleeping lock, acquired at IRQL <= APC_LEVEL (raises to APC_LEVEL
// while held), not recursive, released by its owner.
//
// None of these needs a running kernel.
#pragma once

#include <atomic>

#include "platform/nt/irql.h"

struct KSPIN_LOCK {
    std::atomic<ULONG_PTR> Owner; // 0 = free, otherwise the owner's thread identity
};
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// IRQL <= DISPATCH_LEVEL; raises to DISPATCH_LEVEL, *oldIrql receives the old level.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
// Releases and lowers the IRQL to oldIrql (the value the matching acquire returned).
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);
// Caller already at DISPATCH_LEVEL (a bugcheck below it); the IRQL is left unchanged.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
// At DISPATCH_LEVEL: TRUE and the lock held, or FALSE when another thread holds it.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
// Raises to DISPATCH_LEVEL and acquires; returns the old IRQL.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);

// In-stack queued spin locks: the same lock, the old IRQL kept in the handle.
struct KLOCK_QUEUE_HANDLE {
    PKSPIN_LOCK Lock;
    KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle);

// Spin locks the calling thread holds right now (verifier bookkeeping; for tests).
ULONG KxSpinLocksHeld();

struct FAST_MUTEX {
    std::atomic<uint32_t> State; // 0 free, 1 held, 2 held with sleepers
    std::atomic<ULONG_PTR> Owner;
    KIRQL OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void ExInitializeFastMutex(PFAST_MUTEX mutex);
// IRQL <= APC_LEVEL; sleeps while another thread holds it; raises to APC_LEVEL.
void ExAcquireFastMutex(PFAST_MUTEX mutex);
// TRUE when acquired without sleeping, FALSE when held elsewhere.
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);
// By the owner only; restores the IRQL saved at acquisition.
void ExReleaseFastMutex(PFAST_MUTEX mutex);
