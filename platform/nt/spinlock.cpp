/*
 * Spin locks whose lock word holds the owning thread's identity, with a per-thread IRQL and a
 * per-thread count of held locks as verifier state. Every acquire path ends in AcquireAtDispatch
 * and every release in ReleaseAtDispatch; the public routines differ only in how they raise the
 * IRQL beforehand and where they keep or restore the old level. The IRQL must be DISPATCH_LEVEL
 * when a lock is taken and still be there when it is released, and the held-lock count decides
 * whether KeReleaseSpinLock may lower the level directly.
 */
#include "platform/nt/spinlock.h"

#include <thread>

#include "platform/nt/bugcheck.h"
#include "platform/nt/kernel_internal.h"

using kalix::nt::t_irql;
using kalix::nt::t_spinLocksHeld;

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void AcquireAtDispatch(PKSPIN_LOCK lock, const char* service) {
    const ULONG_PTR self = kalix::nt::FastThreadIdentity();
    ULONG_PTR expected = 0;
    // The acquire order pairs with the release store in ReleaseAtDispatch, so writes the previous
    // holder made under the lock are visible here. A failed exchange leaves the current owner in
    // expected, which is how a recursive acquire is spotted.
    if (!lock->Owner.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        if (expected == self) {
            KxBugCheckFormat(SPIN_LOCK_ALREADY_OWNED, service,
                             "spin lock %p acquired again by the thread that holds it (it would deadlock)",
                             static_cast<void*>(lock));
        }
        // The holder may have been preempted on a loaded machine: yield now and then.
        unsigned spins = 0;
        for (;;) {
            // Waits with plain loads and attempts the exchange only once the word reads free, so
            // contending threads do not keep writing the shared cache line; a weak exchange
            // suffices because a spurious failure just loops.
            while (lock->Owner.load(std::memory_order_relaxed) != 0) {
                if (++spins % 1024 == 0) {
                    std::this_thread::yield();
                } else {
                    CpuRelax();
                }
            }
            expected = 0;
            if (lock->Owner.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                break;
            }
        }
    }
    ++t_spinLocksHeld;
}

// Declared ahead because ReleaseAtDispatch calls it before its definition.
void RequireDispatch(const char* service);

// Ownership is checked before the IRQL: "not held" is the more specific report.
void ReleaseAtDispatch(PKSPIN_LOCK lock, const char* service) {
    const ULONG_PTR self = kalix::nt::FastThreadIdentity();
    const ULONG_PTR owner = lock->Owner.load(std::memory_order_relaxed);
    if (owner != self) {
        KxBugCheckFormat(SPIN_LOCK_NOT_OWNED, service, "releasing spin lock %p that %s",
                         static_cast<void*>(lock), owner == 0 ? "is not held" : "another thread holds");
    }
    RequireDispatch(service);
    lock->Owner.store(0, std::memory_order_release);
    --t_spinLocksHeld;
}

void RequireDispatch(const char* service) {
    if (t_irql != DISPATCH_LEVEL) [[unlikely]] {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, service,
                         "%s called at %s; it needs DISPATCH_LEVEL", service, KxIrqlName(KeGetCurrentIrql()));
    }
}

} // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    lock->Owner.store(0, std::memory_order_relaxed);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    // Only the reporting call sits behind the branch, which keeps the common case to a comparison
    // and a direct store of t_irql.
    if (t_irql > DISPATCH_LEVEL) [[unlikely]] {
        KxAssertIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    }
    *oldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
    AcquireAtDispatch(lock, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    KIRQL old;
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLockRaiseToDpc");
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AcquireAtDispatch(lock, "KeAcquireSpinLockRaiseToDpc");
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
    ReleaseAtDispatch(lock, "KeReleaseSpinLock");
    // The level is stored directly only when dropping below DISPATCH_LEVEL with no other spin lock
    // still held by this thread.
    if (oldIrql < DISPATCH_LEVEL && t_spinLocksHeld == 0) [[likely]] {
        t_irql = oldIrql;
    } else {
        KeLowerIrql(oldIrql); // the checked path reports the fault
    }
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    RequireDispatch("KeAcquireSpinLockAtDpcLevel");
    AcquireAtDispatch(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    ReleaseAtDispatch(lock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel");
    const ULONG_PTR self = kalix::nt::FastThreadIdentity();
    ULONG_PTR expected = 0;
    // One exchange and no waiting: the held count rises only on success.
    if (lock->Owner.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
        ++t_spinLocksHeld;
        return TRUE;
    }
    if (expected == self) {
        KxBugCheckFormat(SPIN_LOCK_ALREADY_OWNED, "KeTryToAcquireSpinLockAtDpcLevel",
                         "spin lock %p tried again by the thread that holds it", static_cast<void*>(lock));
    }
    return FALSE;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock");
    // The lock goes into the handle so that the release, which takes only the handle, finds it;
    // KeRaiseIrql writes the old level straight into the handle.
    handle->Lock = lock;
    KeRaiseIrql(DISPATCH_LEVEL, &handle->OldIrql);
    AcquireAtDispatch(lock, "KeAcquireInStackQueuedSpinLock");
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    ReleaseAtDispatch(handle->Lock, "KeReleaseInStackQueuedSpinLock");
    KeLowerIrql(handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    RequireDispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    handle->Lock = lock;
    // Records DISPATCH_LEVEL as the old level, since the caller was already there and the matching
    // FromDpcLevel release leaves the IRQL unchanged.
    handle->OldIrql = DISPATCH_LEVEL;
    AcquireAtDispatch(lock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
    ReleaseAtDispatch(handle->Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}
