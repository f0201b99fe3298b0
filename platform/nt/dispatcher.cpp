// Waits on dispatcher objects. One dispatcher lock guards every object's signal
// state and wait list, as in the NT dispatcher; each waiting thread sleeps on its own
// condition variable and is woken by whoever satisfies its wait (a signal, the
// virtual clock passing its deadline, or its own real-time timeout).
#include <algorithm>

#include "platform/nt/bugcheck.h"
#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"

namespace {

struct Waiter;

// Links one waiter into one object's wait list; index is the object's position in the waiter's
// array.
struct WaitBlock {
    LIST_ENTRY entry; // in the object's WaitListHead
    Waiter* waiter;
    ULONG index;
};

// Lives on the waiting thread's stack. FinishLocked sets done and status under the dispatcher
// lock.
struct Waiter {
    std::condition_variable wake;
    bool done = false;
    NTSTATUS status = STATUS_SUCCESS;
    WAIT_TYPE type = WaitAny;
    ULONG count = 0;
    DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS] = {};
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS] = {};
    bool timed = false; // in the virtual clock's list
    ULONGLONG deadline = 0;
    LIST_ENTRY timedEntry = {};
};

// blocked counts threads asleep in Wait. blockedChanged is notified when that count rises.
struct Dispatcher {
    std::mutex lock;
    LIST_ENTRY timedWaiters; // virtual-clock waits with a deadline
    ULONG blocked = 0;
    std::condition_variable blockedChanged;
    Dispatcher() { InitializeListHead(&timedWaiters); }
};

Dispatcher& TheDispatcher() {
    static Dispatcher dispatcher;
    return dispatcher;
}

// Any positive SignalState counts as signalled.
bool Signalled(const DISPATCHER_HEADER* object) {
    return object->SignalState > 0;
}

// Synchronization events reset when a wait takes them; notification events and thread objects stay
// signalled.
void Consume(DISPATCHER_HEADER* object) {
    if (object->Type == EventSynchronizationObject) {
        object->SignalState = 0;
    }
}

// Ends `waiter`'s wait with `status`: unlinks it everywhere and wakes it.
void FinishLocked(Waiter& waiter, NTSTATUS status) {
    for (ULONG i = 0; i < waiter.count; ++i) {
        RemoveEntryList(&waiter.blocks[i].entry);
    }
    if (waiter.timed) {
        RemoveEntryList(&waiter.timedEntry);
        waiter.timed = false;
    }
    waiter.done = true;
    waiter.status = status;
    // Keeps blocked matching the number of waits not yet finished.
    --TheDispatcher().blocked;
    waiter.wake.notify_one();
}

// The status that satisfies the wait now (consuming what it takes), or
// STATUS_PENDING when it cannot be satisfied yet.
NTSTATUS TrySatisfyLocked(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type) {
    // The lowest signalled index wins and only that object is consumed: with 0 unsignalled and 1
    // signalled, the result is STATUS_WAIT_0 + 1.
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            if (Signalled(objects[i])) {
                Consume(objects[i]);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
        return STATUS_PENDING;
    }
    // Every object is checked before any is consumed, so a wait that is still pending changes no
    // state.
    for (ULONG i = 0; i < count; ++i) {
        if (!Signalled(objects[i])) {
            return STATUS_PENDING;
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        Consume(objects[i]);
    }
    return STATUS_SUCCESS;
}

} // namespace

namespace kalix::nt {

// Other kernel code takes this lock before changing a signal state and calling SignalObjectLocked.
std::mutex& DispatcherLock() {
    return TheDispatcher().lock;
}

void CheckDispatcherObject(const DISPATCHER_HEADER* object, const char* service) {
    if (object == nullptr) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, service, "null dispatcher object");
    }
    const bool knownType = object->Type == EventNotificationObject ||
                           object->Type == EventSynchronizationObject || object->Type == ThreadObject;
    // Null list links mean the header was never initialised, for example zeroed memory.
    if (!knownType || object->WaitListHead.Flink == nullptr || object->WaitListHead.Blink == nullptr) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, service,
                         "object %p is not an initialised dispatcher object (was KeInitializeEvent called?)",
                         static_cast<const void*>(object));
    }
}

// The caller holds the dispatcher lock and has already raised SignalState.
void SignalObjectLocked(DISPATCHER_HEADER* object) {
    // Release waiters in arrival order while the object stays signalled; a wait that
    // cannot be satisfied yet (WaitAll) keeps its place.
    bool progress = true;
    // Stops once the object is consumed or a full pass releases nobody. For a synchronization
    // event with two waiters, the first is released, SignalState drops to 0, and the loop ends.
    while (progress && Signalled(object)) {
        progress = false;
        for (PLIST_ENTRY entry = object->WaitListHead.Flink; entry != &object->WaitListHead;
             entry = entry->Flink) {
            WaitBlock* block = CONTAINING_RECORD(entry, WaitBlock, entry);
            Waiter& waiter = *block->waiter;
            const NTSTATUS status = TrySatisfyLocked(waiter.count, waiter.objects, waiter.type);
            if (status != STATUS_PENDING) {
                FinishLocked(waiter, status);
                progress = true;
                break; // the list changed; start again from its head
            }
        }
    }
}

void ExpireTimedWaitsLocked(ULONGLONG now) {
    LIST_ENTRY& list = TheDispatcher().timedWaiters;
    PLIST_ENTRY entry = list.Flink;
    while (entry != &list) {
        // The next entry is saved first because FinishLocked unlinks this one.
        PLIST_ENTRY next = entry->Flink;
        Waiter* waiter = CONTAINING_RECORD(entry, Waiter, timedEntry);
        if (waiter->deadline <= now) {
            FinishLocked(*waiter, STATUS_TIMEOUT);
        }
        entry = next;
    }
}

} // namespace kalix::nt

namespace {

NTSTATUS Wait(const char* service, ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
              PKWAIT_BLOCK waitBlocks) {
    const kalix::nt::Kernel& kernel = kalix::nt::RequireKernel(service);
    // Accepts 1 to MAXIMUM_WAIT_OBJECTS objects; more than THREAD_WAIT_OBJECTS need a wait block
    // array.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS ||
        (count > THREAD_WAIT_OBJECTS && waitBlocks == nullptr)) {
        KxBugCheckFormat(MAXIMUM_WAIT_OBJECTS_EXCEEDED, service,
                         "waiting on %u objects%s (1 to %u, more than %u need a wait block array)", count,
                         waitBlocks == nullptr ? " without wait blocks" : "", MAXIMUM_WAIT_OBJECTS,
                         THREAD_WAIT_OBJECTS);
    }
    const KIRQL irql = KeGetCurrentIrql();
    // At DISPATCH_LEVEL only a zero timeout is allowed, which can only test and never sleep.
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && (timeout == nullptr || timeout->QuadPart != 0))) {
        KxBugCheckFormat(IRQL_NOT_LESS_OR_EQUAL, service,
                         "waiting %s at %s (only a zero timeout is allowed at DISPATCH_LEVEL)",
                         timeout == nullptr ? "without a timeout" : "with a nonzero timeout",
                         KxIrqlName(irql));
    }

    Waiter waiter;
    waiter.type = waitType;
    waiter.count = count;
    for (ULONG i = 0; i < count; ++i) {
        waiter.objects[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    }
    bool poll = false;
    const ULONGLONG deadline = timeout != nullptr ? kalix::nt::DeadlineFromTimeout(*timeout, poll) : 0;

    Dispatcher& dispatcher = TheDispatcher();
    // The lock is held from the test through enqueueing, so a signal cannot slip in between and be
    // missed.
    std::unique_lock lock(dispatcher.lock);
    for (ULONG i = 0; i < count; ++i) {
        kalix::nt::CheckDispatcherObject(waiter.objects[i], service);
    }
    const NTSTATUS now = TrySatisfyLocked(count, waiter.objects, waitType);
    if (now != STATUS_PENDING) {
        return now;
    }
    // With poll, or with a deadline already passed, an unsatisfied wait returns STATUS_TIMEOUT
    // instead of sleeping.
    if (poll || (timeout != nullptr && deadline <= kalix::nt::ClockNow())) {
        return STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < count; ++i) {
        waiter.blocks[i].waiter = &waiter;
        waiter.blocks[i].index = i;
        // Tail insertion lets SignalObjectLocked serve waiters in arrival order.
        InsertTailList(&waiter.objects[i]->WaitListHead, &waiter.blocks[i].entry);
    }
    waiter.deadline = deadline;
    // Under the virtual clock only ExpireTimedWaitsLocked ends a timed wait; otherwise the thread
    // times itself out below.
    if (timeout != nullptr && kernel.virtualClock) {
        waiter.timed = true;
        InsertTailList(&dispatcher.timedWaiters, &waiter.timedEntry);
    }
    // Wakes KxKernelWaitForBlockedWaiters.
    ++dispatcher.blocked;
    dispatcher.blockedChanged.notify_all();

    if (timeout == nullptr || kernel.virtualClock) {
        // The predicate guards against spurious wakeups.
        waiter.wake.wait(lock, [&] { return waiter.done; });
    } else {
        const auto until = kalix::nt::SteadyTimeOf(deadline);
        while (!waiter.done) {
            waiter.wake.wait_until(lock, until);
            // A signal may finish the wait first; the clock is checked so an early wakeup is not
            // treated as a timeout.
            if (!waiter.done && kalix::nt::ClockNow() >= deadline) {
                FinishLocked(waiter, STATUS_TIMEOUT);
            }
        }
    }
    // When done is seen, FinishLocked has unlinked every block, so the stack Waiter may be
    // destroyed.
    return waiter.status;
}

} // namespace

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlocks) {
    (void)reason;
    (void)mode;
    (void)alertable;
    // The wait reason, processor mode and alertable flag have no effect; nothing but a signal or a
    // timeout ends a wait.
    return Wait("KeWaitForMultipleObjects", count, objects, waitType, timeout, waitBlocks);
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    (void)reason;
    (void)mode;
    (void)alertable;
    PVOID objects[1] = {object};
    // A single object is a WaitAny on one, so success is STATUS_WAIT_0.
    return Wait("KeWaitForSingleObject", 1, objects, WaitAny, timeout, nullptr);
}

ULONG KxKernelBlockedWaiters() {
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard lock(dispatcher.lock);
    return dispatcher.blocked;
}

// Returns true at once if count threads are already blocked, or false if safetyTimeoutMs passes
// first.
bool KxKernelWaitForBlockedWaiters(ULONG count, ULONG safetyTimeoutMs) {
    Dispatcher& dispatcher = TheDispatcher();
    std::unique_lock lock(dispatcher.lock);
    return dispatcher.blockedChanged.wait_for(lock, std::chrono::milliseconds(safetyTimeoutMs),
                                              [&] { return dispatcher.blocked >= count; });
}
