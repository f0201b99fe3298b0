// The main device's remove lock: every request that may still be running when the
// device is removed holds it, and the removal waits until the last holder let go.
//
// Contexts: Acquire and Release at IRQL <= DISPATCH_LEVEL from any thread;
// ReleaseAndWait at PASSIVE_LEVEL, only from IRP_MN_REMOVE_DEVICE, once, by a caller
// that holds the lock.
#pragma once

#include "engine/driver/device_extension.h"

// Count 1, not removing, event not signalled.
void KalixRemoveLockInitialize(KALIX_REMOVE_LOCK* lock);
// STATUS_SUCCESS with the lock held; STATUS_DELETE_PENDING (not held) once removal began.
NTSTATUS KalixRemoveLockAcquire(KALIX_REMOVE_LOCK* lock);
void KalixRemoveLockRelease(KALIX_REMOVE_LOCK* lock);
// Marks the device as being removed, drops the caller's hold and the initial count, and
// returns when no other holder is left. Later acquires fail.
void KalixRemoveLockReleaseAndWait(KALIX_REMOVE_LOCK* lock);
