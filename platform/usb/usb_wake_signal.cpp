#include "platform/usb/usb_wake_signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

void KxUsbWakeSignal::NotifyAll() {
    sequence_.fetch_add(1);
    // A sleeper counted itself before it read the sequence in the kernel, so either it is
    // counted here or it sees the new sequence and does not sleep.
    if (sleepers_.load() != 0) {
        syscall(SYS_futex, &sequence_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

void KxUsbWakeSignal::Sleep(std::unique_lock<std::mutex>& lock, const LONGLONG* deadline) {
    const uint32_t seen = sequence_.load();
    sleepers_.fetch_add(1);
    lock.unlock();
    timespec at{};
    if (deadline != nullptr) {
        const LONGLONG ticks = *deadline < 0 ? 0 : *deadline;
        at.tv_sec = static_cast<time_t>(ticks / 10000000);
        at.tv_nsec = static_cast<long>(ticks % 10000000) * 100;
    }
    // One absolute wait on the monotonic clock (FUTEX_WAIT_BITSET takes an absolute time).
    syscall(SYS_futex, &sequence_, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline != nullptr ? &at : nullptr,
            nullptr, FUTEX_BITSET_MATCH_ANY);
    sleepers_.fetch_sub(1);
    lock.lock();
}

LONGLONG KxUsbMonotonicTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<LONGLONG>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}
