#include "engine/driver/remove_lock.h"

void KalixRemoveLockInitialize(KALIX_REMOVE_LOCK* lock) {
    lock->count = 1;
    lock->removing = 0;
    KeInitializeEvent(&lock->removeEvent, NotificationEvent, FALSE);
}

NTSTATUS KalixRemoveLockAcquire(KALIX_REMOVE_LOCK* lock) {
    InterlockedIncrement(&lock->count);
    // Counted first, then checked: a removal that starts in between waits for this hold.
    if (__atomic_load_n(&lock->removing, __ATOMIC_SEQ_CST) != 0) {
        KalixRemoveLockRelease(lock);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void KalixRemoveLockRelease(KALIX_REMOVE_LOCK* lock) {
    if (InterlockedDecrement(&lock->count) == 0) {
        KeSetEvent(&lock->removeEvent, IO_NO_INCREMENT, FALSE);
    }
}

void KalixRemoveLockReleaseAndWait(KALIX_REMOVE_LOCK* lock) {
    __atomic_store_n(&lock->removing, static_cast<UCHAR>(1), __ATOMIC_SEQ_CST);
    KalixRemoveLockRelease(lock); // the caller's hold
    KalixRemoveLockRelease(lock); // the initial count
    KeWaitForSingleObject(&lock->removeEvent, Executive, KernelMode, FALSE, nullptr);
}
