/*
 * Implements the event services on the shared dispatcher header. Every call takes the dispatcher
 * lock and checks that the header was set up as an event, then reads or changes SignalState.
 * Setting and pulsing pass the header to SignalObjectLocked to release waiters. While still
 * holding the lock, they also read whether the event carries the signal-hook mark, and they run
 * the hook only after the lock is dropped. Reset, clear and read only touch SignalState and
 * release nobody.
 */
#include "platform/nt/bugcheck.h"
#include "platform/nt/event_hook_internal.h"
#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"

using kalix::nt::DispatcherLock;

namespace {

// Adds a type test to the generic dispatcher check, so passing a thread object or any other
// non-event dispatcher object to an event service is a bugcheck naming that service.
void CheckDispatcherObject(DISPATCHER_HEADER* header, const char* service) {
    kalix::nt::CheckDispatcherObject(header, service);
    if (header->Type != EventNotificationObject && header->Type != EventSynchronizationObject) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, service, "object %p is not an event",
                         static_cast<void*>(header));
    }
}

} // namespace

// Any EVENT_TYPE other than the two known ones is a bugcheck before the header is written.
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    if (type != NotificationEvent && type != SynchronizationEvent) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "KeInitializeEvent", "unknown event type %d",
                         static_cast<int>(type));
    }
    event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    // Zeroing Reserved also drops the kEventHasSignalHook mark, so after re-initialisation the
    // setters no longer call RunEventSignalHook for this event even if the hook table still holds
    // an entry.
    event->Header.Reserved[0] = event->Header.Reserved[1] = event->Header.Reserved[2] = 0;
    // Any nonzero initial state is stored as 1, so the previous state returned by the setters is 0
    // or 1.
    event->Header.SignalState = state ? 1 : 0;
    InitializeListHead(&event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    (void)increment;
    (void)wait;
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    LONG previous;
    bool hooked;
    {
        std::lock_guard lock(DispatcherLock());
        CheckDispatcherObject(&event->Header, "KeSetEvent");
        previous = event->Header.SignalState;
        event->Header.SignalState = 1;
        kalix::nt::SignalObjectLocked(&event->Header);
        // The mark is read under the dispatcher lock because that is where it is changed.
        hooked = (event->Header.Reserved[0] & kalix::nt::kEventHasSignalHook) != 0;
    }
    // The hook runs after the lock is released, so another thread may already have reset the event
    // when the hook is called.
    if (hooked) {
        kalix::nt::RunEventSignalHook(event);
    }
    return previous;
}

LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    (void)increment;
    (void)wait;
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "KePulseEvent");
    LONG previous;
    bool hooked;
    {
        std::lock_guard lock(DispatcherLock());
        CheckDispatcherObject(&event->Header, "KePulseEvent");
        previous = event->Header.SignalState;
        event->Header.SignalState = 1;
        kalix::nt::SignalObjectLocked(&event->Header);
        // SignalState is 1 only while SignalObjectLocked releases the current waiters; forcing it
        // back to 0 means a pulse leaves nothing signalled for later waiters, even on a
        // notification event.
        event->Header.SignalState = 0;
        hooked = (event->Header.Reserved[0] & kalix::nt::kEventHasSignalHook) != 0;
    }
    if (hooked) {
        kalix::nt::RunEventSignalHook(event);
    }
    return previous;
}

LONG KeResetEvent(PRKEVENT event) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard lock(DispatcherLock());
    CheckDispatcherObject(&event->Header, "KeResetEvent");
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    std::lock_guard lock(DispatcherLock());
    CheckDispatcherObject(&event->Header, "KeClearEvent");
    event->Header.SignalState = 0;
}

// Unlike the other services, this one asserts no IRQL.
LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard lock(DispatcherLock());
    CheckDispatcherObject(&event->Header, "KeReadStateEvent");
    return event->Header.SignalState;
}
