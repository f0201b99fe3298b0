/*
 * Keeps the timers of each MessageQueue and the process-wide tick clock behind GetTickCount and
 * those timers. CurrentTicks reads either the monotonic clock or a virtual counter that is used
 * while a flag is set; installing, advancing or removing KxVirtualTickSource changes those atomics
 * and then wakes every queue so waiting threads look at their timers again. The free SetTimer and
 * KillTimer check the window, pick its queue and let the queue edit timers_ under mutex_.
 * DueTimerLocked and Reschedule take no lock, so their callers must hold mutex_.
 */
#include "platform/win32/message_queue.h"
#include "platform/win32/tick_source.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kalix::win32 {
namespace {

std::atomic<bool> g_virtualTicks{false};
std::atomic<ULONGLONG> g_virtualNow{0};

ULONGLONG RealTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds since an unspecified monotonic origin; 12 s and 345,678,901 ns give 12,345 ms.
    return static_cast<ULONGLONG>(now.tv_sec) * 1000 + static_cast<ULONGLONG>(now.tv_nsec) / 1'000'000;
}

} // namespace

ULONGLONG CurrentTicks() {
    return g_virtualTicks.load(std::memory_order_acquire) ? g_virtualNow.load(std::memory_order_acquire)
                                                          : RealTicks();
}

int WaitMsUntil(ULONGLONG dueMs, ULONGLONG now) {
    // With virtual ticks the result is -1, the same as when no timer is pending (ULLONG_MAX), so
    // the real clock never bounds the wait; the tick source's Advance wakes the queues instead.
    if (dueMs == ULLONG_MAX || g_virtualTicks.load(std::memory_order_acquire)) {
        return -1;
    }
    if (dueMs <= now) {
        return 0;
    }
    // The gap is capped at INT_MAX ms so that it fits the int result.
    return static_cast<int>(std::min<ULONGLONG>(dueMs - now, INT_MAX));
}

MessageQueue::Timer* MessageQueue::DueTimerLocked(HWND filter, UINT filterMin, UINT filterMax, ULONGLONG now,
                                                  ULONGLONG* nextDue) {
    Timer* due = nullptr;
    for (Timer& timer : timers_) {
        // A WM_TIMER probe lets the same filter that screens posted messages decide whether this
        // timer counts.
        const MSG probe{timer.window, WM_TIMER, timer.id, 0, 0, {}};
        if (!PassesFilter(probe, filter, filterMin, filterMax)) {
            continue;
        }
        *nextDue = std::min(*nextDue, timer.dueMs);
        // Among timers already due the earliest due time wins, and a tie goes to the lower order,
        // the timer set or reset first.
        if (timer.dueMs <= now && (due == nullptr || timer.dueMs < due->dueMs ||
                                   (timer.dueMs == due->dueMs && timer.order < due->order))) {
            due = &timer;
        }
    }
    return due;
}

// The next due time stays on the timer's own grid; periods that passed unseen are
// skipped rather than delivered in a burst.
void MessageQueue::Reschedule(Timer& timer, ULONGLONG now) {
    // Requires now >= dueMs. For elapse 100, due 1000 and now 1350: missed = 3 and the new due
    // time is 1400, so one WM_TIMER covers the periods that passed and the grid 1000, 1100, … is
    // kept.
    const ULONGLONG missed = (now - timer.dueMs) / timer.elapseMs;
    timer.dueMs += (missed + 1) * timer.elapseMs;
}

UINT_PTR MessageQueue::SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc) {
    // Out-of-range periods are clamped, so 0 still becomes USER_TIMER_MINIMUM.
    const ULONGLONG elapse = std::clamp<ULONGLONG>(elapseMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    const ULONGLONG due = CurrentTicks() + elapse;
    std::lock_guard<std::mutex> lock(mutex_);
    auto existing = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& timer) {
        // A null window with id 0 never matches, so it always makes a new thread timer; a null
        // window with a nonzero id resets that thread timer.
        return timer.window == window && timer.id == id && (window != nullptr || id != 0);
    });
    if (existing != timers_.end()) {
        existing->elapseMs = elapse;
        existing->timerProc = timerProc;
        existing->dueMs = due;
        // A reset restarts the period from now and moves the timer behind the others in tie order.
        existing->order = nextTimerOrder_++;
    } else {
        if (window == nullptr) {
            const auto inUse = [&](UINT_PTR candidate) {
                return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& timer) {
                    return timer.window == nullptr && timer.id == candidate;
                });
            };
            // Generated thread timer ids skip 0 and any id a thread timer already uses.
            while (nextThreadTimerId_ == 0 || inUse(nextThreadTimerId_)) {
                ++nextThreadTimerId_;
            }
            id = nextThreadTimerId_++;
        }
        timers_.push_back(Timer{window, id, elapse, timerProc, due, nextTimerOrder_++});
    }
    // A window timer set with id 0 reports 1, because 0 is the failure value callers see.
    return id != 0 ? id : 1;
}

bool MessageQueue::KillTimer(HWND window, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // erase_if returns how many timers were removed; 0 means there was no such timer.
    return std::erase_if(timers_,
                         [&](const Timer& timer) { return timer.window == window && timer.id == id; }) != 0;
}

bool MessageQueue::HasTimerProc(HWND window, UINT_PTR id, TIMERPROC timerProc) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& timer) {
        return timer.window == window && timer.id == id && timer.timerProc == timerProc;
    });
}

} // namespace kalix::win32

using kalix::win32::MessageQueue;

KxVirtualTickSource::KxVirtualTickSource(ULONGLONG startMs) {
    kalix::win32::g_virtualNow.store(startMs, std::memory_order_release);
    // startMs is stored before the flag is raised, so a reader that sees the flag also sees
    // startMs.
    if (kalix::win32::g_virtualTicks.exchange(true, std::memory_order_acq_rel)) {
        std::fputs("KxVirtualTickSource: a virtual tick source is already installed\n", stderr);
        std::abort();
    }
    // Waking every queue makes threads that were waiting on the real clock look at their timers
    // under the virtual one.
    MessageQueue::WakeAll();
}

KxVirtualTickSource::~KxVirtualTickSource() {
    kalix::win32::g_virtualTicks.store(false, std::memory_order_release);
    MessageQueue::WakeAll();
}

void KxVirtualTickSource::Advance(ULONGLONG ms) {
    kalix::win32::g_virtualNow.fetch_add(ms, std::memory_order_acq_rel);
    MessageQueue::WakeAll();
}

ULONGLONG KxVirtualTickSource::Now() const {
    return kalix::win32::g_virtualNow.load(std::memory_order_acquire);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc) {
    const std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    if (queue == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return 0;
    }
    // A window must belong to this thread's queue: a handle of another process gives
    // ERROR_ACCESS_DENIED, an unknown one ERROR_INVALID_WINDOW_HANDLE.
    if (window != nullptr) {
        const auto target = kalix::win32::FindLocalWindow(window);
        if (target == nullptr) {
            SetLastError(kalix::win32::IsForeignHandle(window) ? ERROR_ACCESS_DENIED
                                                               : ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (target->ownerQueue != queue) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    return queue->SetTimer(window, id, elapseMs, timerProc);
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    // For a window, the window's own queue replaces the current one, so this works from a thread
    // without a queue or from another thread.
    MessageQueue* queue = MessageQueue::CurrentIfAny();
    std::shared_ptr<kalix::win32::Window> target;
    if (window != nullptr) {
        target = kalix::win32::FindLocalWindow(window);
        if (target == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = target->ownerQueue.get();
    }
    if (queue == nullptr || !queue->KillTimer(window, id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

DWORD GetTickCount() {
    // Truncated to 32 bits, so it wraps about every 49.7 days, like the Windows counter.
    return static_cast<DWORD>(kalix::win32::CurrentTicks());
}

ULONGLONG GetTickCount64() {
    return kalix::win32::CurrentTicks();
}
