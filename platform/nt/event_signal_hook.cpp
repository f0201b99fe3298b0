// Signal hooks of events (event.h). The table lock is held while a hook runs, so
// clearing a hook waits for a call in progress and no call starts after it.
#include <map>
#include <mutex>

#include "platform/nt/bugcheck.h"
#include "platform/nt/event_hook_internal.h"
#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"

namespace {

// The routine and context exactly as passed to KxSetEventSignalHook.
struct Hook {
    PKX_EVENT_SIGNAL_HOOK routine;
    PVOID context;
};

// Hooks keyed by event address; the mutex guards the map and is also held for the whole duration
// of a hook call.
struct HookTable {
    std::mutex lock;
    std::map<PRKEVENT, Hook> hooks;
};

HookTable& Hooks() {
    static HookTable table;
    return table;
}

// Sets or clears the mark under the dispatcher lock, which is the lock KeSetEvent and KePulseEvent
// read it under. Because the header is checked here, a non-dispatcher object is a bugcheck even
// when a hook is only being cleared.
void MarkEvent(PRKEVENT event, bool hooked) {
    std::lock_guard lock(kalix::nt::DispatcherLock());
    kalix::nt::CheckDispatcherObject(&event->Header,
                                     hooked ? "KxSetEventSignalHook" : "KxClearEventSignalHook");
    if (hooked) {
        event->Header.Reserved[0] |= kalix::nt::kEventHasSignalHook;
    } else {
        event->Header.Reserved[0] &= static_cast<UCHAR>(~kalix::nt::kEventHasSignalHook);
    }
}

} // namespace

namespace kalix::nt {

void RunEventSignalHook(PRKEVENT event) {
    HookTable& table = Hooks();
    // Holding the table lock across the call is what lets KxClearEventSignalHook wait for a call
    // in progress.
    std::lock_guard lock(table.lock);
    auto it = table.hooks.find(event);
    if (it != table.hooks.end()) {
        it->second.routine(it->second.context);
    }
}

} // namespace kalix::nt

NTSTATUS KxSetEventSignalHook(PRKEVENT event, PKX_EVENT_SIGNAL_HOOK hook, PVOID context) {
    KxAssertPassive("KxSetEventSignalHook");
    if (event == nullptr || hook == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HookTable& table = Hooks();
    {
        std::lock_guard lock(table.lock);
        // emplace keeps an existing entry, so a second registration fails without replacing the
        // first hook.
        if (!table.hooks.emplace(event, Hook{hook, context}).second) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // The mark is set only after the entry exists, so any signal that sees the mark can find the
    // hook in the table.
    MarkEvent(event, true);
    return STATUS_SUCCESS;
}

void KxClearEventSignalHook(PRKEVENT event) {
    KxAssertPassive("KxClearEventSignalHook");
    if (event == nullptr) {
        return;
    }
    // Clearing the mark first stops new signals from calling RunEventSignalHook. The erase then
    // takes the table lock, so it waits for any hook call already running.
    MarkEvent(event, false);
    HookTable& table = Hooks();
    std::lock_guard lock(table.lock);
    table.hooks.erase(event);
}
