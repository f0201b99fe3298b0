// The bus worker's wake signal: a notification releases a waiter, a deadline in the past
// does not block, and the caller's lock is held again on return.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/usb/usb_wake_signal.h"

namespace {

TEST(UsbWakeSignal, NotificationsReleaseWaitersAndPastDeadlinesDoNotBlock) {
    KxUsbWakeSignal signal;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    signal.WaitUntil(lock, KxUsbMonotonicTicks() - 1);
    EXPECT_TRUE(lock.owns_lock());
    signal.WaitUntil(lock, 0);
    EXPECT_TRUE(lock.owns_lock());

    // A waiter that looks at its condition under the lock, as the worker does: however
    // the notifier's turn falls against its sleep, it is released.
    for (int round = 0; round < 200; ++round) {
        bool ready = false;
        std::thread notifier([&] {
            std::lock_guard guard(mutex);
            ready = true;
            signal.NotifyAll();
        });
        while (!ready) {
            signal.Wait(lock);
        }
        EXPECT_TRUE(lock.owns_lock());
        lock.unlock();
        notifier.join();
        lock.lock();
    }
}

TEST(UsbWakeSignal, ANotifierOutsideTheLockIsNotLost) {
    KxUsbWakeSignal signal;
    std::mutex mutex;
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> ready{false};
        std::unique_lock lock(mutex);
        std::thread notifier([&] {
            ready.store(true);
            signal.NotifyAll();
        });
        while (!ready.load()) {
            signal.Wait(lock);
        }
        lock.unlock();
        notifier.join();
    }
}

} // namespace
