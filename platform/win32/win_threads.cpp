/*
 * Implements Windows thread calls over detached POSIX threads. CreateThread enters a ThreadRecord
 * under a tagged handle in g_threads and starts Trampoline, which runs the routine, then stores
 * its exit code and wakes waiters. Priority, exit-code and wait calls find the record through the
 * table, or through the thread-local t_self for the current-thread pseudo handle. Threads not
 * started here keep their priority in thread-locals only. A record lives as long as the table or
 * its running thread holds it.
 */
#include "platform/win32/win_threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/win32/last_error.h"
#include "platform/win32/win_errors.h"
#include "platform/win32/win_events.h"

namespace {

// Handle values of this table carry a tag no kernel handle value has.
constexpr uintptr_t kThreadHandleTag = uintptr_t{0x7A5D} << 48;
// KxIsThreadHandle compares the top 16 bits with the tag; the serial sits in the bits below,
// shifted left by 2.
constexpr uintptr_t kThreadHandleTagMask = uintptr_t{0xFFFF} << 48;
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

struct ThreadRecord {
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    pthread_t native{};
    std::mutex lock;
    std::condition_variable endedChanged;
    bool ended = false;
    // Stays STILL_ACTIVE until Trampoline stores the routine's result.
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
    // True only while the host grants the real-time policy asked for by TIME_CRITICAL.
    bool realTime = false;
};

std::mutex g_tableLock;
std::unordered_map<HANDLE, std::shared_ptr<ThreadRecord>> g_threads;
// Guarded by g_tableLock; each CreateThread takes the next value.
uintptr_t g_nextSerial = 1;

// The calling thread's own record when this table started it; threads it did not start
// keep their priority here.
thread_local std::shared_ptr<ThreadRecord> t_self;
thread_local int t_foreignPriority = THREAD_PRIORITY_NORMAL;
thread_local bool t_foreignRealTime = false;

std::shared_ptr<ThreadRecord> Find(HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    const auto found = g_threads.find(handle);
    return found != g_threads.end() ? found->second : nullptr;
}

void* Trampoline(void* argument) {
    // Takes ownership of the heap copy made by CreateThread and frees it here, so the record stays
    // alive for the whole run even after its handle is closed.
    std::unique_ptr<std::shared_ptr<ThreadRecord>> owned(
        static_cast<std::shared_ptr<ThreadRecord>*>(argument));
    t_self = *owned;
    const DWORD result = t_self->start(t_self->parameter);
    {
        // ended and exitCode change together under the lock, and the notify follows, so
        // KxWaitForThread sees both.
        std::lock_guard<std::mutex> guard(t_self->lock);
        t_self->ended = true;
        t_self->exitCode = result;
    }
    t_self->endedChanged.notify_all();
    // Releases this thread's reference before it exits.
    t_self.reset();
    return nullptr;
}

bool ValidPriority(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

// Asks for the real-time policy (lowest real-time level: enough to run before every
// normal thread) or goes back to the normal one. False when the host refused.
bool ApplyPolicy(pthread_t native, bool realTime) {
    sched_param parameter{};
    if (realTime) {
        parameter.sched_priority = sched_get_priority_min(SCHED_FIFO);
        return pthread_setschedparam(native, SCHED_FIFO, &parameter) == 0;
    }
    // Going back to SCHED_OTHER needs priority 0. Its result is not checked, and false is returned
    // because the thread is not real-time afterwards.
    parameter.sched_priority = 0;
    (void)pthread_setschedparam(native, SCHED_OTHER, &parameter);
    return false;
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    (void)attributes;
    (void)stackSize; // the host's default stack: see the header
    // Any creation flag but STACK_SIZE_PARAM_IS_A_RESERVATION is refused.
    if (start == nullptr || (creationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto record = std::make_shared<ThreadRecord>();
    record->start = start;
    record->parameter = parameter;
    HANDLE handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        // E.g. the first thread gets the tag with 1 << 2 = 4 in the low bits; the record is in the
        // table before the thread exists.
        handle = reinterpret_cast<HANDLE>(kThreadHandleTag | (g_nextSerial++ << 2));
        g_threads.emplace(handle, record);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached: nothing joins the thread, and its end is seen through the record instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* argument = new std::shared_ptr<ThreadRecord>(record);
    // The record's native id is written under its lock before anyone can look it up
    // for a priority change; the new thread never reads it.
    std::unique_lock<std::mutex> hold(record->lock);
    const int failed = pthread_create(&record->native, &attr, Trampoline, argument);
    hold.unlock();
    pthread_attr_destroy(&attr);
    // On failure the heap copy and the table entry are both undone, so the handle is never
    // returned.
    if (failed != 0) {
        delete argument;
        std::lock_guard<std::mutex> guard(g_tableLock);
        g_threads.erase(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is the handle shifted back by 2 and cut to 32 bits, which leaves the serial: 1 for
    // the first thread.
    if (threadId != nullptr) {
        *threadId = static_cast<DWORD>(reinterpret_cast<uintptr_t>(handle) >> 2);
    }
    return handle;
}

HANDLE GetCurrentThread() {
    return kCurrentThreadPseudoHandle;
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (!ValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only TIME_CRITICAL asks for real time; every other valid level returns the thread to the
    // normal policy.
    const bool realTime = priority == THREAD_PRIORITY_TIME_CRITICAL;
    std::shared_ptr<ThreadRecord> record = thread == kCurrentThreadPseudoHandle ? t_self : Find(thread);
    if (record == nullptr) {
        // Without a record, only the pseudo handle succeeds: the calling thread was not started
        // here and keeps the level in its thread-locals.
        if (thread != kCurrentThreadPseudoHandle) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        t_foreignPriority = priority;
        t_foreignRealTime = ApplyPolicy(pthread_self(), realTime);
        return TRUE;
    }
    std::lock_guard<std::mutex> guard(record->lock);
    record->priority = priority;
    // An ended thread keeps only the value.
    record->realTime = !record->ended && ApplyPolicy(record->native, realTime);
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    // The pseudo handle resolves through t_self, so it names the calling thread's own record.
    std::shared_ptr<ThreadRecord> record = thread == kCurrentThreadPseudoHandle ? t_self : Find(thread);
    if (record == nullptr) {
        if (thread == kCurrentThreadPseudoHandle) {
            return t_foreignPriority;
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::lock_guard<std::mutex> guard(record->lock);
    return record->priority;
}

BOOL KxThreadHasRealTimePolicy(HANDLE thread) {
    std::shared_ptr<ThreadRecord> record = thread == kCurrentThreadPseudoHandle ? t_self : Find(thread);
    if (record == nullptr) {
        // Another thread's handle without a record reads as not real-time rather than as an error.
        return thread == kCurrentThreadPseudoHandle && t_foreignRealTime ? TRUE : FALSE;
    }
    std::lock_guard<std::mutex> guard(record->lock);
    return record->realTime ? TRUE : FALSE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only table handles are looked up; the result is STILL_ACTIVE until the thread has ended.
    std::shared_ptr<ThreadRecord> record = Find(thread);
    if (record == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(record->lock);
    *exitCode = record->exitCode;
    return TRUE;
}

bool KxIsThreadHandle(HANDLE handle) {
    return (reinterpret_cast<uintptr_t>(handle) & kThreadHandleTagMask) == kThreadHandleTag;
}

DWORD KxWaitForThread(HANDLE thread, DWORD milliseconds) {
    std::shared_ptr<ThreadRecord> record = Find(thread);
    if (record == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> hold(record->lock);
    // The predicate is checked on each wakeup, so a thread that ended before the wait returns at
    // once and spurious wakeups are absorbed; 0 milliseconds makes the wait a test.
    const auto ended = [&] { return record->ended; };
    if (milliseconds == INFINITE) {
        record->endedChanged.wait(hold, ended);
        return WAIT_OBJECT_0;
    }
    return record->endedChanged.wait_for(hold, std::chrono::milliseconds(milliseconds), ended) ? WAIT_OBJECT_0
                                                                                               : WAIT_TIMEOUT;
}

bool KxCloseThreadHandle(HANDLE thread) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    // Only the table entry goes. A running thread keeps its record through its own reference, and
    // a later wait or priority call on the handle fails with ERROR_INVALID_HANDLE.
    return g_threads.erase(thread) != 0;
}
