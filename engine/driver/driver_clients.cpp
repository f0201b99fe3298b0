/*
 * Keeps a fixed driver-wide table of main devices, each with the engine state it published, and
 * reference counts that keep a state alive while a control request or an ending process uses it. A
 * device is added first and publishes its engine at start. Each request brackets its work between
 * BeginContext, which takes a reference on every published state, and EndContext, which drops
 * those references. Withdrawing a state moves it to `releasing`, so no new reference is handed
 * out, and then blocks on the entry's event until the count reaches zero. A process-exit notify
 * routine uses the same kind of context to release what the ending process held on every device
 * and in the shared buffer table.
 */
#include "engine/driver/driver_clients.h"

#include "platform/nt/process.h"

namespace {

// An entry whose extension is null is free. The reference count covers a context begun before a
// withdraw as well as after it.
struct KALIX_CLIENT_DEVICE {
    MAIN_DEVICE_EXTENSION* extension;
    ENGINE_STATE* state;     // published engine state; null while none or withdrawn
    ENGINE_STATE* releasing; // withdrawn, waiting for its references to drop
    LONG references;         // on `state` or `releasing`
    KEVENT unreferenced;     // notification; set when `releasing` has no reference left
};

// Driver-wide, as on Windows: a process notify routine has no context of its own.
struct KALIX_CLIENTS {
    // Guards `devices` (every field of every entry). Held for a few stores only.
    KSPIN_LOCK listLock;
    // Fixed capacity: KalixClientsAddDevice fails with STATUS_INSUFFICIENT_RESOURCES once every
    // entry is taken.
    KALIX_CLIENT_DEVICE devices[KALIX_MAX_MAIN_DEVICES];
    SHARED_BUFFER_TABLE sharedBuffers; // with its own lock
    // Process-end release: one ending process at a time, so that two ends never take the
    // same buffer out of the table twice. A synchronization event.
    KEVENT processEndLock;
    // Lets shutdown unregister the notify routine only if registration succeeded.
    BOOLEAN notifyRegistered;
};

KALIX_CLIENTS g_clients;

// An unbounded kernel-mode wait, used both as the process-end mutex and for an entry's
// unreferenced event.
void Wait(KEVENT* lock) {
    KeWaitForSingleObject(lock, Executive, KernelMode, FALSE, nullptr);
}

void Signal(KEVENT* lock) {
    KeSetEvent(lock, IO_NO_INCREMENT, FALSE);
}

// Process creation is ignored. Process ends run one at a time under processEndLock. The context
// has no owning device, so context.state is null, but every published engine is listed with a
// reference held.
void ProcessNotify(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    (void)parentId;
    if (create) {
        return;
    }
    Wait(&g_clients.processEndLock);
    ENGINE_STATE* engines[KALIX_MAX_MAIN_DEVICES];
    CONTROL_CONTEXT context{};
    KalixClientsBeginContext(nullptr, engines, &context);
    // Channels first: disabling one silences its buffers, which may be shared buffers.
    for (ULONG i = 0; i < context.engineCount; ++i) {
        ControlReleaseProcessOnDevice(engines[i], processId);
    }
    ControlReleaseProcessSharedBuffers(&context, processId);
    KalixClientsEndContext(&context);
    Signal(&g_clients.processEndLock);
}

// Linear search that returns the first entry for `extension`, or null. Every caller here holds the
// list lock.
KALIX_CLIENT_DEVICE* EntryOf(MAIN_DEVICE_EXTENSION* extension) {
    for (KALIX_CLIENT_DEVICE& entry : g_clients.devices) {
        if (entry.extension == extension) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

NTSTATUS KalixClientsInitialize() {
    RtlZeroMemory(&g_clients, sizeof(g_clients));
    KeInitializeSpinLock(&g_clients.listLock);
    SharedBufferTableInitialize(&g_clients.sharedBuffers);
    // A synchronization event that starts signalled, so the first Wait passes and each Signal
    // admits exactly one waiter: it works as a mutex.
    KeInitializeEvent(&g_clients.processEndLock, SynchronizationEvent, TRUE);
    for (KALIX_CLIENT_DEVICE& entry : g_clients.devices) {
        KeInitializeEvent(&entry.unreferenced, NotificationEvent, FALSE);
    }
    const NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcessNotify, FALSE);
    // A failed registration is remembered and its status returned, so DriverEntry fails the load.
    g_clients.notifyRegistered = NT_SUCCESS(status);
    return status;
}

void KalixClientsShutdown() {
    if (g_clients.notifyRegistered) {
        (void)PsSetCreateProcessNotifyRoutine(ProcessNotify, TRUE);
        g_clients.notifyRegistered = FALSE;
    }
    // No device and no request is left: nothing else reaches the table any more.
    SharedBufferReleaseAll(&g_clients.sharedBuffers);
}

// Takes the first free entry and clears its state, releasing pointer and reference count.
NTSTATUS KalixClientsAddDevice(MAIN_DEVICE_EXTENSION* extension) {
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&g_clients.listLock, &irql);
    for (KALIX_CLIENT_DEVICE& entry : g_clients.devices) {
        if (entry.extension == nullptr) {
            entry.extension = extension;
            entry.state = nullptr;
            entry.releasing = nullptr;
            entry.references = 0;
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseSpinLock(&g_clients.listLock, irql);
    return status;
}

void KalixClientsRemoveDevice(MAIN_DEVICE_EXTENSION* extension) {
    KIRQL irql;
    KeAcquireSpinLock(&g_clients.listLock, &irql);
    KALIX_CLIENT_DEVICE* entry = EntryOf(extension);
    if (entry != nullptr) {
        entry->extension = nullptr;
    }
    KeReleaseSpinLock(&g_clients.listLock, irql);
}

// The extension's field and the table entry are updated under the same lock.
void KalixClientsPublishEngine(MAIN_DEVICE_EXTENSION* extension, ENGINE_STATE* state) {
    KIRQL irql;
    KeAcquireSpinLock(&g_clients.listLock, &irql);
    extension->engineState = state;
    KALIX_CLIENT_DEVICE* entry = EntryOf(extension);
    if (entry != nullptr) {
        entry->state = state;
    }
    KeReleaseSpinLock(&g_clients.listLock, irql);
}

// Under the lock, the published state moves to `releasing` and the event is cleared, so contexts
// begun after this point skip the entry. The wait happens outside the spin lock, and only if
// references were nonzero at that moment. For example, with two requests holding references the
// count is 2; the first EndContext takes it to 1, the second to 0 and sets the event. Returns the
// extension's engine state, which may be null.
ENGINE_STATE* KalixClientsWithdrawEngine(MAIN_DEVICE_EXTENSION* extension) {
    KIRQL irql;
    KeAcquireSpinLock(&g_clients.listLock, &irql);
    ENGINE_STATE* state = extension->engineState;
    extension->engineState = nullptr;
    KALIX_CLIENT_DEVICE* entry = EntryOf(extension);
    bool wait = false;
    if (entry != nullptr && entry->state != nullptr) {
        entry->releasing = entry->state;
        entry->state = nullptr;
        KeClearEvent(&entry->unreferenced);
        wait = entry->references != 0;
    }
    KeReleaseSpinLock(&g_clients.listLock, irql);
    if (wait) {
        Wait(&entry->unreferenced);
    }
    if (entry != nullptr) {
        KeAcquireSpinLock(&g_clients.listLock, &irql);
        entry->releasing = nullptr;
        KeReleaseSpinLock(&g_clients.listLock, irql);
    }
    return state;
}

// Entries without a published state are skipped. The count can reach at most
// KALIX_MAX_MAIN_DEVICES, which is why `engines` needs that many slots. `own` is the requesting
// device's state, or null.
void KalixClientsBeginContext(MAIN_DEVICE_EXTENSION* extension, ENGINE_STATE** engines,
                              CONTROL_CONTEXT* context) {
    ULONG count = 0;
    ENGINE_STATE* own = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g_clients.listLock, &irql);
    for (KALIX_CLIENT_DEVICE& entry : g_clients.devices) {
        if (entry.extension != nullptr && entry.state != nullptr) {
            ++entry.references;
            engines[count++] = entry.state;
            if (entry.extension == extension) {
                own = entry.state;
            }
        }
    }
    KeReleaseSpinLock(&g_clients.listLock, irql);
    context->state = own;
    context->sharedBuffers = &g_clients.sharedBuffers;
    context->engines = engines;
    context->engineCount = count;
}

// Each listed engine is matched against both `state` and `releasing`, because it may have been
// withdrawn since the context began. The event is set only when the count reaches zero while a
// withdraw waits. Zeroing engineCount makes a second call drop nothing.
void KalixClientsEndContext(CONTROL_CONTEXT* context) {
    KIRQL irql;
    KeAcquireSpinLock(&g_clients.listLock, &irql);
    for (ULONG i = 0; i < context->engineCount; ++i) {
        for (KALIX_CLIENT_DEVICE& entry : g_clients.devices) {
            if (entry.state != context->engines[i] && entry.releasing != context->engines[i]) {
                continue;
            }
            if (--entry.references == 0 && entry.releasing != nullptr) {
                KeSetEvent(&entry.unreferenced, IO_NO_INCREMENT, FALSE);
            }
            break;
        }
    }
    KeReleaseSpinLock(&g_clients.listLock, irql);
    context->engineCount = 0;
    context->state = nullptr;
}
