/*
 * Gives each thread a message queue, created on first use, woken through an eventfd and shut down
 * when the thread ends. Other threads post bounded messages, send messages with a completion
 * callback, or request quit. The owner's Retrieve runs sent messages first, then takes posted
 * messages, quit, paint messages and due timers, and sleeps on the eventfd when nothing passes its
 * filter. A registry of weak pointers lets WakeAll rouse every queue.
 */
#include "platform/win32/message_queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kalix::win32 {
namespace {

// Every queue of the process, so that a tick advance can wake them all.
struct QueueRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<MessageQueue>> queues;
};

QueueRegistry& Registry() {
    // Allocated once and never destroyed, so it stays usable from destructors that run during
    // process exit.
    static auto* registry = new QueueRegistry;
    return *registry;
}

// The thread's queue; ending the thread shuts it down.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    bool ended = false;

    // Setting ended first makes Current and CurrentIfAny answer null from here on, so nothing run
    // by Shutdown creates a fresh queue for the ending thread.
    ~QueueHolder() {
        ended = true;
        if (queue != nullptr) {
            queue->Shutdown();
        }
    }
};

thread_local QueueHolder t_holder;

// Completes each message with result 0 and the given error, then empties the list; callers take
// the list out of the queue first, so completions run without the queue's mutex.
void FailSent(std::deque<std::unique_ptr<SentMessage>>& messages, DWORD error) {
    for (auto& message : messages) {
        if (message->complete) {
            message->complete(0, error);
        }
    }
    messages.clear();
}

std::atomic<PaintMessageSource> paintSource{nullptr};

} // namespace

void SetPaintMessageSource(PaintMessageSource source) {
    paintSource.store(source, std::memory_order_release);
}

bool PassesFilter(const MSG& message, HWND filter, UINT filterMin, UINT filterMax) {
    // (HWND)-1 selects only thread messages, null selects every window, and any other value
    // selects that window. A range of 0..0 means all messages; otherwise both bounds are
    // inclusive, so with 0x100..0x108, 0x102 passes and 0x109 does not.
    const HWND threadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
    if (filter == threadOnly) {
        if (message.hwnd != nullptr) {
            return false;
        }
    } else if (filter != nullptr && message.hwnd != filter) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) {
        return true;
    }
    return message.message >= filterMin && message.message <= filterMax;
}

MessageQueue::MessageQueue(int wakeHandle, uint32_t threadId)
    : wakeHandle_(wakeHandle), threadId_(threadId) {}

MessageQueue::~MessageQueue() {
    close(wakeHandle_);
}

std::shared_ptr<MessageQueue> MessageQueue::Current() {
    QueueHolder& holder = t_holder;
    // Once the holder is destroyed this answers null; a failed eventfd leaves queue null and ended
    // false, so the next call tries again.
    if (holder.queue != nullptr || holder.ended) {
        return holder.queue != nullptr && !holder.ended ? holder.queue : nullptr;
    }
    // Non-blocking, so Wake never blocks on a full counter and the read in WaitForWake never
    // blocks on an empty one.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return nullptr;
    }
    holder.queue = std::make_shared<MessageQueue>(wake, static_cast<uint32_t>(gettid()));
    QueueRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Entries of ended threads are pruned on each registration, so the list does not keep growing.
    std::erase_if(registry.queues, [](const std::weak_ptr<MessageQueue>& queue) { return queue.expired(); });
    registry.queues.push_back(holder.queue);
    return holder.queue;
}

MessageQueue* MessageQueue::CurrentIfAny() {
    const QueueHolder& holder = t_holder;
    return holder.ended ? nullptr : holder.queue.get();
}

void MessageQueue::WakeAll() {
    std::vector<std::shared_ptr<MessageQueue>> queues;
    {
        QueueRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (const auto& weak : registry.queues) {
            if (auto queue = weak.lock()) {
                queues.push_back(std::move(queue));
            }
        }
    }
    for (const auto& queue : queues) {
        queue->Wake();
    }
}

void MessageQueue::Wake() {
    const uint64_t one = 1;
    // A full counter already means "woken".
    (void)!write(wakeHandle_, &one, sizeof one);
}

DWORD MessageQueue::Post(const MSG& message, std::shared_ptr<Window> window) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A shut-down queue refuses posts; Wake runs after the lock is released.
        if (!alive_) {
            return ERROR_INVALID_WINDOW_HANDLE;
        }
        if (posted_.size() >= KX_POSTED_MESSAGE_LIMIT) {
            return ERROR_NOT_ENOUGH_QUOTA;
        }
        posted_.push_back(Posted{message, std::move(window)});
    }
    Wake();
    return ERROR_SUCCESS;
}

DWORD MessageQueue::Send(std::unique_ptr<SentMessage> message) {
    std::unique_ptr<SentMessage> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (alive_) {
            sent_.push_back(std::move(message));
        } else {
            refused = std::move(message);
        }
    }
    // A refused message is completed here, outside the lock, with the same error the call returns;
    // an accepted one is completed later by Deliver or FailSent.
    if (refused != nullptr) {
        if (refused->complete) {
            refused->complete(0, ERROR_INVALID_WINDOW_HANDLE);
        }
        return ERROR_INVALID_WINDOW_HANDLE;
    }
    Wake();
    return ERROR_SUCCESS;
}

void MessageQueue::PostQuit(int exitCode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        quitCode_ = exitCode;
    }
    Wake();
}

bool MessageQueue::RunSentMessages() {
    bool ran = false;
    // Each message is delivered with the mutex released, so the window procedure can post or send
    // to this queue without deadlocking; messages sent meanwhile run in the same loop.
    for (;;) {
        std::unique_ptr<SentMessage> message;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sent_.empty()) {
                return ran;
            }
            message = std::move(sent_.front());
            sent_.pop_front();
        }
        Deliver(*message);
        ran = true;
    }
}

void MessageQueue::Deliver(SentMessage& message) {
    std::shared_ptr<Window> window = FindLocalWindow(message.window);
    // The window may have been destroyed, or may belong to another queue, since the message was
    // sent; such a message fails instead of running.
    if (window == nullptr || window->ownerQueue.get() != this) {
        if (message.complete) {
            message.complete(0, ERROR_INVALID_WINDOW_HANDLE);
        }
        return;
    }
    LPARAM lParam = message.lParam;
    COPYDATASTRUCT copyData{};
    switch (message.payloadKind) {
    case SentMessage::Payload::None:
        break;
    case SentMessage::Payload::Broadcast:
        lParam = reinterpret_cast<LPARAM>(message.payload.data());
        break;
    // copyData lives on this frame and points into the payload, so the lParam is valid only during
    // the window procedure call; an empty payload gives a null lpData.
    case SentMessage::Payload::CopyData:
        copyData.dwData = message.copyDataTag;
        copyData.cbData = static_cast<DWORD>(message.payload.size());
        copyData.lpData = message.payload.empty() ? nullptr : message.payload.data();
        lParam = reinterpret_cast<LPARAM>(&copyData);
        break;
    }
    const LRESULT result = CallWindowProcedure(window, message.message, message.wParam, lParam);
    if (message.complete) {
        message.complete(result, ERROR_SUCCESS);
    }
}

MessageQueue::Retrieval MessageQueue::Retrieve(MSG& out, HWND filter, UINT filterMin, UINT filterMax,
                                               bool remove, bool wait) {
    for (;;) {
        RunSentMessages();
        std::unique_lock<std::mutex> lock(mutex_);
        // A message sent after RunSentMessages released the mutex is run before any posted message
        // is returned.
        if (!sent_.empty()) {
            continue;
        }
        for (auto it = posted_.begin(); it != posted_.end();) {
            // Messages whose window is gone are dropped before the filter is checked.
            if (it->window != nullptr && it->window->gone.load(std::memory_order_acquire)) {
                it = posted_.erase(it);
                continue;
            }
            if (PassesFilter(it->message, filter, filterMin, filterMax)) {
                out = it->message;
                if (remove) {
                    posted_.erase(it);
                }
                return Retrieval::Message;
            }
            ++it;
        }
        const ULONGLONG now = CurrentTicks();
        // Quit is offered only when no posted message passed the filter; retrieving it with remove
        // clears the request, while peeking leaves it set.
        if (quit_) {
            const MSG quit{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, static_cast<DWORD>(now), {}};
            if (PassesFilter(quit, filter, filterMin, filterMax)) {
                out = quit;
                if (remove) {
                    quit_ = false;
                }
                return Retrieval::Quit;
            }
        }
        if (const PaintMessageSource paint = paintSource.load(std::memory_order_acquire); paint != nullptr) {
            // The paint source runs without the queue's mutex, which is taken again only if the
            // source produced nothing.
            lock.unlock();
            if (paint(filter, filterMin, filterMax, &out)) {
                return Retrieval::Message;
            }
            lock.lock();
        }
        ULONGLONG nextDue = ULLONG_MAX;
        // nextDue starts at ULLONG_MAX and is handed to DueTimerLocked; its value sets how long
        // the wait below lasts.
        if (Timer* timer = DueTimerLocked(filter, filterMin, filterMax, now, &nextDue); timer != nullptr) {
            out =
                MSG{timer->window,           WM_TIMER, timer->id, reinterpret_cast<LPARAM>(timer->timerProc),
                    static_cast<DWORD>(now), {}};
            if (remove) {
                Reschedule(*timer, now);
            }
            return Retrieval::Message;
        }
        if (!wait) {
            return Retrieval::Nothing;
        }
        lock.unlock();
        WaitForWake(WaitMsUntil(nextDue, now));
    }
}

void MessageQueue::WaitForWake(int timeoutMs) {
    pollfd wake{wakeHandle_, POLLIN, 0};
    // A signal restarts poll with the full timeout. The read resets the eventfd counter to zero,
    // consuming every wake so far, and fails harmlessly after a timeout.
    while (poll(&wake, 1, timeoutMs) < 0 && errno == EINTR) {
    }
    uint64_t count = 0;
    (void)!read(wakeHandle_, &count, sizeof count);
}

void MessageQueue::ForgetWindow(HWND window) {
    std::deque<std::unique_ptr<SentMessage>> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The window's posted messages, pending sends and timers are removed under the lock; the
        // sends are failed only after the lock is released.
        std::erase_if(posted_, [&](const Posted& posted) { return posted.message.hwnd == window; });
        for (auto it = sent_.begin(); it != sent_.end();) {
            if ((*it)->window == window) {
                failed.push_back(std::move(*it));
                it = sent_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(timers_, [&](const Timer& timer) { return timer.window == window; });
    }
    FailSent(failed, ERROR_INVALID_WINDOW_HANDLE);
}

void MessageQueue::Shutdown() {
    std::deque<std::unique_ptr<SentMessage>> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With alive_ false, later Post and Send calls refuse with ERROR_INVALID_WINDOW_HANDLE.
        alive_ = false;
        failed.swap(sent_);
        posted_.clear();
        timers_.clear();
    }
    FailSent(failed, ERROR_INVALID_WINDOW_HANDLE);

    std::vector<std::shared_ptr<Window>> owned;
    {
        // Owned windows are collected under the window lock and discarded after it is released.
        auto lock = WindowLock();
        for (const auto& [value, window] : Windows().windows) {
            if (window->ownerQueue.get() == this) {
                owned.push_back(window);
            }
        }
    }
    for (const auto& window : owned) {
        DiscardWindow(window);
    }
}

} // namespace kalix::win32
