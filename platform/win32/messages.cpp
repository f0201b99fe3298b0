/*
 * Win32 message calls over the per-thread MessageQueue. GetMessageW and PeekMessageW retrieve from
 * the caller's own queue, and DispatchMessageW runs a retrieved message's window or timer
 * procedure. PostMessageW appends to the target window's queue. SendMessageW and
 * SendMessageTimeoutW go through SendAny, which calls the procedure directly for the caller's own
 * windows, queues a SentMessage and waits for another thread's, or hands off to the station for
 * another process's. DeliverStationPost and DeliverStationSend are where messages arriving from
 * the station enter a local queue, and failures everywhere go to the last error.
 */
#include "platform/win32/message_queue.h"
#include "platform/win32/window_station.h"

#include <chrono>
#include <condition_variable>
#include <optional>

namespace kalix::win32 {
namespace {

using Clock = std::chrono::steady_clock;

// What a sender on another thread waits for.
struct SendState {
    // Guards done, result and error, which the completion callback writes on the receiving thread
    // and the sender reads.
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    LRESULT result = 0;
    DWORD error = ERROR_SUCCESS;
};

// Sends to a window of another thread of this process and waits for the answer
// (until `deadline` when given), running the messages sent to the calling thread
// meanwhile when `runSent`.
DWORD SendToThread(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam,
                   std::optional<Clock::time_point> deadline, bool runSent, LRESULT* result) {
    // Null when no queue can be made for the calling thread; the wait below then uses the
    // condition variable even when runSent asks for running sent messages.
    const std::shared_ptr<MessageQueue> sender = MessageQueue::Current();
    // Shared with the completion callback, so when the sender returns ERROR_TIMEOUT and leaves, a
    // later answer still writes into live state and is then dropped.
    auto state = std::make_shared<SendState>();
    auto sent = std::make_unique<SentMessage>();
    sent->window = window->handle;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    // Weak, so a pending message never keeps the sender's queue alive; when that queue is gone,
    // the answer only lands in state.
    std::weak_ptr<MessageQueue> wake = sender;
    sent->complete = [state, wake](LRESULT answer, DWORD error) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->result = answer;
            state->error = error;
        }
        // The sender's queue is woken as well, because a sender running sent messages sleeps in
        // WaitForWake, not on answered.
        state->answered.notify_all();
        if (const auto queue = wake.lock()) {
            queue->Wake();
        }
    };
    // Send's return value is not needed here: when the receiving thread has ended, Send completes
    // the message at once with ERROR_INVALID_WINDOW_HANDLE, which sets done and reaches the error
    // return below.
    window->ownerQueue->Send(std::move(sent));

    const auto finished = [&] {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->done;
    };
    // Running the messages sent to this thread while waiting lets two threads that send to each
    // other both make progress instead of each blocking on the other.
    if (runSent && sender != nullptr) {
        for (;;) {
            sender->RunSentMessages();
            // Checked after running sent messages and before sleeping, so an answer that arrived
            // while they ran is not slept through.
            if (finished()) {
                break;
            }
            int timeoutMs = -1;
            if (deadline.has_value()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) {
                    // The message stays queued on the other thread and may still run there later;
                    // only this sender stops waiting for it.
                    return ERROR_TIMEOUT;
                }
                timeoutMs = static_cast<int>(std::min<long long>(left, INT32_MAX));
            }
            sender->WaitForWake(timeoutMs);
        }
    } else {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (deadline.has_value()) {
            if (!state->answered.wait_until(lock, *deadline, [&] { return state->done; })) {
                return ERROR_TIMEOUT;
            }
        } else {
            state->answered.wait(lock, [&] { return state->done; });
        }
    }
    // On failure *result is left untouched and the error goes back to the caller, which puts it in
    // the last error.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->error == ERROR_SUCCESS) {
        *result = state->result;
    }
    return state->error;
}

// One send to any window: this thread's, another thread's or another process's.
// `timeoutMs` bounds the wait for another thread (none when empty) and for another
// process (KX_CROSS_PROCESS_SEND_TIMEOUT_MS when empty).
DWORD SendAny(HWND handle, UINT message, WPARAM wParam, LPARAM lParam, std::optional<UINT> timeoutMs,
              bool runSent, LRESULT* result) {
    // A window of this process is looked for first; a handle is checked as belonging to another
    // process only when no local window matches it.
    if (const std::shared_ptr<Window> window = FindLocalWindow(handle); window != nullptr) {
        // Own-thread windows are called directly, with no queue and no timeout.
        if (window->ownerQueue->IsCurrentThread()) {
            *result = CallWindowProcedure(window, message, wParam, lParam);
            return ERROR_SUCCESS;
        }
        std::optional<Clock::time_point> deadline;
        if (timeoutMs.has_value()) {
            deadline = Clock::now() + std::chrono::milliseconds(*timeoutMs);
        }
        return SendToThread(window, message, wParam, lParam, deadline, runSent, result);
    }
    if (IsForeignHandle(handle)) {
        return SendToForeignWindow(handle, message, wParam, lParam,
                                   timeoutMs.value_or(KX_CROSS_PROCESS_SEND_TIMEOUT_MS), runSent, result);
    }
    return ERROR_INVALID_WINDOW_HANDLE;
}

// A window that the station may hand messages to.
std::shared_ptr<Window> StationTarget(HWND handle) {
    auto lock = WindowLock();
    std::shared_ptr<Window> window = FindLocalWindowLocked(handle);
    // A window that is not findable or no longer Alive is refused just like an unknown handle.
    if (window == nullptr || !window->findable || window->life != WindowLife::Alive) {
        return nullptr;
    }
    return window;
}

bool IsOwnWindowFilter(HWND filter, const MessageQueue& queue) {
    // A null filter and the value -1 pass without a lookup, and PassesFilter decides what they
    // select. Any other handle must be a window owned by this queue, so a thread cannot retrieve
    // another thread's messages.
    if (filter == nullptr || filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        return true;
    }
    const std::shared_ptr<Window> window = FindLocalWindow(filter);
    return window != nullptr && window->ownerQueue.get() == &queue;
}

} // namespace

DWORD DeliverStationPost(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    // Same rule as PostMessageW: a message CarriesPointer flags can only be sent, never posted.
    if (CarriesPointer(message)) {
        return ERROR_MESSAGE_SYNC_ONLY;
    }
    const std::shared_ptr<Window> window = StationTarget(handle);
    if (window == nullptr) {
        return ERROR_INVALID_WINDOW_HANDLE;
    }
    return window->ownerQueue->Post(MSG{handle, message, wParam, lParam, GetTickCount(), {}}, window);
}

DWORD DeliverStationSend(std::unique_ptr<SentMessage> message) {
    const bool copyData = message->payloadKind == SentMessage::Payload::CopyData;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Window> window;
    // A CopyData payload is accepted only with WM_COPYDATA; without one, the message must not be
    // one CarriesPointer flags.
    if (copyData ? message->message != WM_COPYDATA : CarriesPointer(message->message)) {
        error = ERROR_MESSAGE_SYNC_ONLY;
    } else if (window = StationTarget(message->window); window == nullptr) {
        error = ERROR_INVALID_WINDOW_HANDLE;
    }
    if (error != ERROR_SUCCESS) {
        // The message never reaches a queue, so the sender is completed here with the error,
        // keeping the exactly-once rule and ending its wait.
        if (message->complete) {
            message->complete(0, error);
        }
        return error;
    }
    return window->ownerQueue->Send(std::move(message));
}

} // namespace kalix::win32

using namespace kalix::win32;

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    if (queue == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return -1;
    }
    if (!IsOwnWindowFilter(window, *queue)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    // Removes and waits; a retrieved quit gives FALSE and any message TRUE, so a GetMessageW loop
    // ends on the quit. -1 comes only from the argument checks above.
    return queue->Retrieve(*message, window, filterMin, filterMax, true, true) ==
                   MessageQueue::Retrieval::Quit
               ? FALSE
               : TRUE;
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    if (queue == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    if (!IsOwnWindowFilter(window, *queue)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // PM_REMOVE is the only bit read; any other bit in removeFlags is ignored.
    const bool remove = (removeFlags & PM_REMOVE) != 0;
    // Never waits. A quit counts as a retrieval here and gives TRUE.
    return queue->Retrieve(*message, window, filterMin, filterMax, remove, false) !=
                   MessageQueue::Retrieval::Nothing
               ? TRUE
               : FALSE;
}

BOOL TranslateMessage(const MSG* message) {
    (void)message;
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message) {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A WM_TIMER with a procedure in lParam calls that procedure instead of the window's, passing
    // the current tick count as its last argument.
    if (message->message == WM_TIMER && message->lParam != 0) {
        // Only a procedure that a live timer of this thread names is ever called: a
        // WM_TIMER posted by anyone else cannot make this thread jump to an address.
        const auto timerProc = reinterpret_cast<TIMERPROC>(message->lParam);
        MessageQueue* queue = MessageQueue::CurrentIfAny();
        if (queue == nullptr || !queue->HasTimerProc(message->hwnd, message->wParam, timerProc)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        timerProc(message->hwnd, WM_TIMER, message->wParam, GetTickCount());
        return 0;
    }
    // A thread message without a timer procedure has nothing to run and gives 0 without setting an
    // error.
    if (message->hwnd == nullptr) {
        return 0;
    }
    const std::shared_ptr<Window> window = FindLocalWindow(message->hwnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Only the owning thread runs a window's procedure; a message for another thread's window is
    // refused rather than run here.
    if (!window->ownerQueue->IsCurrentThread()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return CallWindowProcedure(window, message->message, message->wParam, message->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (CarriesPointer(message)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    const MSG posted{window, message, wParam, lParam, GetTickCount(), {}};
    // Stays ERROR_INVALID_WINDOW_HANDLE when the handle is neither a local window nor a foreign
    // one.
    DWORD error = ERROR_INVALID_WINDOW_HANDLE;
    if (window == nullptr) {
        // A null window posts a thread message to the caller's own queue, creating that queue if
        // needed.
        const std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
        error = queue != nullptr ? queue->Post(posted, nullptr) : ERROR_NO_SYSTEM_RESOURCES;
    } else if (std::shared_ptr<Window> target = FindLocalWindow(window); target != nullptr) {
        const std::shared_ptr<MessageQueue> queue = target->ownerQueue;
        error = queue->Post(posted, std::move(target));
    } else if (IsForeignHandle(window)) {
        error = PostToForeignWindow(window, message, wParam, lParam);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // Waits without limit and runs sent messages meanwhile; on failure it returns 0 and sets the
    // last error.
    if (const DWORD error = SendAny(window, message, wParam, lParam, std::nullopt, true, &result);
        error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return result;
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, PDWORD_PTR result) {
    LRESULT answer = 0;
    // SMTO_BLOCK makes the sender wait on the condition variable without running the messages sent
    // to it; no other flag is read.
    const bool runSent = (flags & SMTO_BLOCK) == 0;
    if (const DWORD error = SendAny(window, message, wParam, lParam, timeoutMs, runSent, &answer);
        error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    if (result != nullptr) {
        *result = static_cast<DWORD_PTR>(answer);
    }
    // Success is TRUE with the procedure's result in *result; a timeout gives 0 with
    // ERROR_TIMEOUT.
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    // When no queue can be made, the quit is dropped without an error.
    if (const std::shared_ptr<MessageQueue> queue = MessageQueue::Current(); queue != nullptr) {
        queue->PostQuit(exitCode);
    }
}
