// What the bus's worker sleeps on: a sequence word it waits on with the futex call
// directly, until a notification or an absolute deadline on the monotonic clock.
//
// A condition variable would do the same but hands the mutex back marked contended, so
// every wake-up also cost a second system call to release it; at thousands of wake-ups
// a second that was a good part of the worker's time. Waits are made and notifications
// given with the caller's mutex held or not, as with a condition variable; spurious
// returns are possible, so callers look again at what they wait for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/nt/ntdef.h"

class KxUsbWakeSignal {
public:
    // Wakes every thread waiting now.
    void NotifyAll();
    // Releases `lock`, sleeps until notified, and takes `lock` again.
    void Wait(std::unique_lock<std::mutex>& lock) { Sleep(lock, nullptr); }
    // The same, but wakes by itself once the monotonic clock reaches `deadline`
    // (100 ns units, the clock's own origin).
    void WaitUntil(std::unique_lock<std::mutex>& lock, LONGLONG deadline) { Sleep(lock, &deadline); }

private:
    void Sleep(std::unique_lock<std::mutex>& lock, const LONGLONG* deadline);

    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> sleepers_{0};
};

// The monotonic clock the deadlines above are in, 100 ns units.
LONGLONG KxUsbMonotonicTicks();
