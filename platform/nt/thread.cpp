/*
 * System threads run on host std::threads whose bookkeeping lives in one global list guarded by
 * its own mutex, while the thread objects themselves are dispatcher objects signalled under the
 * dispatcher lock. PsCreateSystemThread makes the object and a handle, registers the entry and
 * starts SystemThreadMain. That function runs the start routine, catches the termination exception
 * that PsTerminateSystemThread throws, checks the exit conditions, marks the entry ended and
 * signals the object. Ended entries are joined lazily by ReapEndedThreads on the next creation or
 * at shutdown, and threads not created here get a thread object on their first PsGetCurrentThread
 * call.
 */
#include "platform/nt/thread.h"

#include <list>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "platform/nt/bugcheck.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/spinlock.h"

namespace {

// Unwinds a system thread's stack from PsTerminateSystemThread to its start frame.
struct SystemThreadTermination {
    NTSTATUS status;
};

struct SystemThreadEntry {
    PKTHREAD thread;
    const char* driver;
    // Joined only by ReapEndedThreads, after the thread has set ended.
    std::thread host;
    bool ended = false;
};

struct Threads {
    std::mutex lock;
    // A list, so that the entry reference taken at creation stays valid while other entries are
    // added or spliced out.
    std::list<SystemThreadEntry> entries;
    SIZE_T running = 0;
};

Threads g_threads;
std::atomic<ULONG_PTR> g_nextThreadId{1};

// Thread objects of threads the kernel did not create: one per OS thread, for its
// lifetime, outside the pool (they are never leaks).
struct ForeignThread {
    kalix::nt::ObjectHeader header;
    KTHREAD thread;
};
static_assert(offsetof(ForeignThread, thread) == sizeof(kalix::nt::ObjectHeader));

thread_local PKTHREAD t_currentThread = nullptr;
thread_local std::unique_ptr<ForeignThread> t_foreignThread;

HANDLE NewThreadId() {
    // Ids are multiples of four: the first call returns 4, the next 8.
    return reinterpret_cast<HANDLE>(g_nextThreadId.fetch_add(1) * 4);
}

void InitThreadBody(PKTHREAD thread, bool system) {
    // Value-initializes every field before the dispatcher header is set up as an unsignalled
    // thread object with an empty wait list.
    new (thread) KTHREAD{};
    thread->Header.Type = ThreadObject;
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    thread->ThreadId = NewThreadId();
    thread->ExitStatus.store(STATUS_PENDING);
    thread->Priority.store(8);
    thread->System = system;
}

// Joins the system threads that have ended (they are past their last kernel call).
void ReapEndedThreads() {
    std::list<SystemThreadEntry> ended;
    {
        std::lock_guard lock(g_threads.lock);
        for (auto it = g_threads.entries.begin(); it != g_threads.entries.end();) {
            auto next = std::next(it);
            if (it->ended) {
                // Moves the node out under the lock and joins only after releasing it, because an
                // ending thread needs this same lock to mark itself ended.
                ended.splice(ended.end(), g_threads.entries, it);
            }
            it = next;
        }
    }
    for (SystemThreadEntry& entry : ended) {
        entry.host.join();
    }
}

void SystemThreadMain(PKTHREAD thread) {
    // Setting t_currentThread first lets PsGetCurrentThread return this object and lets
    // PsTerminateSystemThread accept the call.
    t_currentThread = thread;
    KxSetRunningDriver(thread->Driver);
    NTSTATUS status = STATUS_SUCCESS;
    try {
        thread->StartRoutine(thread->StartContext);
    } catch (const SystemThreadTermination& termination) {
        status = termination.status;
    } catch (...) {
        KxBugCheck(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, "PsCreateSystemThread",
                   "a C++ exception escaped a system thread's start routine");
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KxBugCheckFormat(IRQL_GT_ZERO_AT_SYSTEM_SERVICE, "PsTerminateSystemThread",
                         "system thread ended at %s", KxIrqlName(KeGetCurrentIrql()));
    }
    if (KxSpinLocksHeld() != 0) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "PsTerminateSystemThread",
                         "system thread ended holding %u spin lock(s)", KxSpinLocksHeld());
    }
    // Counted as ended before it is signalled, so a waiter that wakes sees it gone;
    // what follows runs no driver code and joins promptly.
    {
        std::lock_guard lock(g_threads.lock);
        for (SystemThreadEntry& entry : g_threads.entries) {
            if (entry.thread == thread) {
                entry.ended = true;
            }
        }
        --g_threads.running;
    }
    {
        std::lock_guard lock(kalix::nt::DispatcherLock());
        // The status is stored before the signal, so a waiter woken by it reads the final status
        // rather than STATUS_PENDING.
        thread->ExitStatus.store(status);
        thread->Header.SignalState = 1;
        kalix::nt::SignalObjectLocked(&thread->Header);
    }
    t_currentThread = nullptr;
    KxSetRunningDriver(nullptr);
    ObDereferenceObject(thread); // the thread's own reference
}

} // namespace

namespace kalix::nt {

void ThreadsShutdown() {
    {
        std::lock_guard lock(g_threads.lock);
        for (const SystemThreadEntry& entry : g_threads.entries) {
            if (!entry.ended) {
                KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "KxKernelShutdown",
                                 "system thread %p created by %s is still running at shutdown",
                                 static_cast<void*>(entry.thread),
                                 entry.driver != nullptr ? entry.driver : "the kernel");
            }
        }
    }
    ReapEndedThreads();
}

} // namespace kalix::nt

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, PVOID objectAttributes,
                              HANDLE process, PVOID clientId, PKSTART_ROUTINE start, PVOID context) {
    (void)objectAttributes;
    kalix::nt::RequireKernel("PsCreateSystemThread");
    KxAssertPassive("PsCreateSystemThread");
    if (threadHandle == nullptr || start == nullptr || process != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Each creation first joins any system threads that have already ended, so their host threads
    // do not pile up.
    ReapEndedThreads();

    PVOID body = nullptr;
    NTSTATUS status = KxCreateObject(*PsThreadType, sizeof(KTHREAD), &body);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* thread = static_cast<PKTHREAD>(body);
    InitThreadBody(thread, true);
    thread->StartRoutine = start;
    thread->StartContext = context;
    thread->Driver = KxRunningDriver();

    HANDLE handle = nullptr;
    status = KxCreateKernelHandle(thread, desiredAccess, &handle);
    if (!NT_SUCCESS(status)) {
        // No thread runs yet, so dropping the creation reference is the whole cleanup.
        ObDereferenceObject(thread);
        return status;
    }
    // The creation reference becomes the running thread's own.
    {
        // The entry is added and the host thread started while the lock is held, so the new
        // thread, which looks for its entry under this lock, cannot mark it ended or decrement
        // running before both exist.
        std::lock_guard lock(g_threads.lock);
        SystemThreadEntry& entry = g_threads.entries.emplace_back();
        entry.thread = thread;
        entry.driver = thread->Driver;
        try {
            entry.host = std::thread(SystemThreadMain, thread);
        } catch (const std::system_error&) {
            // std::thread reports a failure to start with std::system_error; the entry is removed
            // so that shutdown does not see it as still running.
            g_threads.entries.pop_back();
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (NT_SUCCESS(status)) {
            ++g_threads.running;
        }
    }
    if (!NT_SUCCESS(status)) {
        // Both the handle and the creation reference are released, since the thread never started.
        ZwClose(handle);
        ObDereferenceObject(thread);
        return status;
    }
    if (clientId != nullptr) {
        auto* id = static_cast<PCLIENT_ID>(clientId);
        id->UniqueProcess = reinterpret_cast<HANDLE>(4); // the system process
        id->UniqueThread = thread->ThreadId;
    }
    *threadHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    if (t_currentThread == nullptr || !t_currentThread->System) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unwinds to the catch in SystemThreadMain, which takes the exit status from the exception.
    throw SystemThreadTermination{exitStatus};
}

PETHREAD PsGetCurrentThread() {
    if (t_currentThread != nullptr) {
        return t_currentThread;
    }
    if (!t_foreignThread) {
        // Built once per OS thread and freed with the thread-local storage when that thread exits.
        t_foreignThread = std::make_unique<ForeignThread>();
        kalix::nt::InitPermanentObjectHeader(&t_foreignThread->header, *PsThreadType);
        InitThreadBody(&t_foreignThread->thread, false);
    }
    return &t_foreignThread->thread;
}

PKTHREAD KeGetCurrentThread() {
    return PsGetCurrentThread();
}

HANDLE PsGetCurrentThreadId() {
    return PsGetCurrentThread()->ThreadId;
}

BOOLEAN PsIsSystemThread(PETHREAD thread) {
    return thread->System ? TRUE : FALSE;
}

NTSTATUS KxThreadExitStatus(PETHREAD thread) {
    return thread->ExitStatus.load();
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    // Returns the previous priority.
    return thread->Priority.exchange(priority);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
    return thread->Priority.load();
}

SIZE_T KxSystemThreadsRunning() {
    std::lock_guard lock(g_threads.lock);
    return g_threads.running;
}
