// One thread's message queue: the messages posted to the thread and its windows, the
// messages other threads and processes send to them, its timers and its quit mark.
//
// Any thread may post, send and wake; only the owning thread retrieves, runs sent
// messages and sets timers. The queue's lock is never held while a window procedure
// runs or while the window manager's lock (window_object.h) is taken.
//
// The owner blocks on a wake handle (an eventfd) that every change signals, so a
// thread can also wait for its queue together with another descriptor (a reply from
// another process, window_station.h).
#pragma once

#include "platform/win32/window_object.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kalix::win32 {

// A message sent to a window of the queue's thread, run by that thread before it
// looks at posted messages.
struct SentMessage {
    enum class Payload {
        None,      // lParam as given
        Broadcast, // lParam points to the payload (a device broadcast)
        CopyData,  // lParam points to a COPYDATASTRUCT over the payload and copyDataTag
    };

    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    Payload payloadKind = Payload::None;
    ULONG_PTR copyDataTag = 0;
    std::vector<BYTE> payload; // valid while the window procedure runs
    // Called exactly once: (result, 0) after the window procedure returned, or
    // (0, error) when the message could not be delivered. Empty for notifications.
    std::function<void(LRESULT, DWORD)> complete;
};

class MessageQueue {
public:
    enum class Retrieval { Message, Quit, Nothing };

    MessageQueue(int wakeHandle, uint32_t threadId);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // The calling thread's queue, made at the thread's first call. Null once the
    // thread has begun to end, or when no wake handle could be made.
    static std::shared_ptr<MessageQueue> Current();
    // Without creating one.
    static MessageQueue* CurrentIfAny();
    // Wakes every queue of the process (the tick source moved).
    static void WakeAll();

    bool IsCurrentThread() const { return this == CurrentIfAny(); }
    // The owning thread's system id (for diagnostics and tests).
    uint32_t ThreadId() const { return threadId_; }

    // ---- Any thread ----
    // Appends a posted message. `window` is the window it is for (null: a thread
    // message). Returns 0, ERROR_NOT_ENOUGH_QUOTA, or ERROR_INVALID_WINDOW_HANDLE when
    // the thread has ended.
    DWORD Post(const MSG& message, std::shared_ptr<Window> window);
    // Queues a sent message. When the thread has ended, completes it at once with
    // ERROR_INVALID_WINDOW_HANDLE and returns that code; else returns 0.
    DWORD Send(std::unique_ptr<SentMessage> message);
    void PostQuit(int exitCode);
    void Wake();
    int WakeHandle() const { return wakeHandle_; }

    // ---- Owning thread ----
    // Runs every sent message waiting (and those that arrive meanwhile); returns
    // whether any ran.
    bool RunSentMessages();
    // One retrieval in the order of win_user.h; with `wait`, blocks until a message
    // passes the filter.
    Retrieval Retrieve(MSG& out, HWND filter, UINT filterMin, UINT filterMax, bool remove, bool wait);
    // Blocks until woken or `timeoutMs` passed (-1: no limit), then clears the wake.
    void WaitForWake(int timeoutMs);
    // Drops the window's posted messages and timers and fails its sent messages.
    void ForgetWindow(HWND window);
    // The thread is ending: fails every waiting sender, drops everything, and
    // discards the thread's windows.
    void Shutdown();

    // ---- Timers (timers.cpp) ----
    // Owning thread. Returns the id (see SetTimer in win_user.h).
    UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc);
    // Any thread.
    bool KillTimer(HWND window, UINT_PTR id);
    // Whether (window, id) is a live timer of this queue with that procedure.
    bool HasTimerProc(HWND window, UINT_PTR id, TIMERPROC timerProc);

private:
    struct Posted {
        MSG message;
        std::shared_ptr<Window> window;
    };
    struct Timer {
        HWND window;
        UINT_PTR id;
        ULONGLONG elapseMs;
        TIMERPROC timerProc;
        ULONGLONG dueMs;
        uint64_t order; // creation order breaks ties between timers due together
    };

    void Deliver(SentMessage& message);
    // With mutex_ held: the due timer to report, or null; the earliest due time of the
    // timers that pass the filter goes to *nextDue (ULLONG_MAX when none).
    Timer* DueTimerLocked(HWND filter, UINT filterMin, UINT filterMax, ULONGLONG now, ULONGLONG* nextDue);
    static void Reschedule(Timer& timer, ULONGLONG now);

    const int wakeHandle_;
    const uint32_t threadId_;
    std::mutex mutex_;
    bool alive_ = true;
    std::deque<Posted> posted_;
    std::deque<std::unique_ptr<SentMessage>> sent_;
    bool quit_ = false;
    int quitCode_ = 0;
    std::vector<Timer> timers_;
    uint64_t nextTimerOrder_ = 0;
    UINT_PTR nextThreadTimerId_ = 1;
};

// Whether `message` passes a retrieval filter (win_user.h).
bool PassesFilter(const MSG& message, HWND filter, UINT filterMin, UINT filterMax);

// Ticks of the current tick clock (timers.cpp) and how long a real wait for `dueMs`
// lasts: -1 when nothing is due or under the virtual tick source (an advance wakes the
// queue), else the milliseconds until due (0 when due).
ULONGLONG CurrentTicks();
int WaitMsUntil(ULONGLONG dueMs, ULONGLONG now);

} // namespace kalix::win32
