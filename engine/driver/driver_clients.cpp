#include "engine/driver/driver_clients.h"

#include "platform/nt/process.h"

namespace {

// Driver-wide, as on Windows: a process notify routine has no context of its own.
struct KALIX_CLIENTS {
    KEVENT lock; // synchronization event, signalled while free: a mutex that keeps PASSIVE_LEVEL
    MAIN_DEVICE_EXTENSION* devices[KALIX_MAX_MAIN_DEVICES];
    SHARED_BUFFER_TABLE sharedBuffers;
    BOOLEAN notifyRegistered;
};

KALIX_CLIENTS g_clients;

void ProcessNotify(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    (void)parentId;
    if (create) {
        return;
    }
    KalixClientsLock();
    ENGINE_STATE* engines[KALIX_MAX_MAIN_DEVICES];
    CONTROL_CONTEXT context{};
    KalixClientsControlContext(nullptr, engines, &context);
    // Channels first: disabling one silences its buffers, which may be shared buffers.
    for (ULONG i = 0; i < context.engineCount; ++i) {
        ControlReleaseProcessOnDevice(engines[i], processId);
    }
    ControlReleaseProcessSharedBuffers(&context, processId);
    KalixClientsUnlock();
}

} // namespace

NTSTATUS KalixClientsInitialize() {
    RtlZeroMemory(&g_clients, sizeof(g_clients));
    KeInitializeEvent(&g_clients.lock, SynchronizationEvent, TRUE);
    const NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcessNotify, FALSE);
    g_clients.notifyRegistered = NT_SUCCESS(status);
    return status;
}

void KalixClientsShutdown() {
    if (g_clients.notifyRegistered) {
        (void)PsSetCreateProcessNotifyRoutine(ProcessNotify, TRUE);
        g_clients.notifyRegistered = FALSE;
    }
    KalixClientsLock();
    SharedBufferReleaseAll(&g_clients.sharedBuffers);
    KalixClientsUnlock();
}

void KalixClientsLock() {
    KeWaitForSingleObject(&g_clients.lock, Executive, KernelMode, FALSE, nullptr);
}

void KalixClientsUnlock() {
    KeSetEvent(&g_clients.lock, IO_NO_INCREMENT, FALSE);
}

NTSTATUS KalixClientsAddDevice(MAIN_DEVICE_EXTENSION* extension) {
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    KalixClientsLock();
    for (MAIN_DEVICE_EXTENSION*& place : g_clients.devices) {
        if (place == nullptr) {
            place = extension;
            status = STATUS_SUCCESS;
            break;
        }
    }
    KalixClientsUnlock();
    return status;
}

void KalixClientsRemoveDevice(MAIN_DEVICE_EXTENSION* extension) {
    KalixClientsLock();
    for (MAIN_DEVICE_EXTENSION*& place : g_clients.devices) {
        if (place == extension) {
            place = nullptr;
        }
    }
    KalixClientsUnlock();
}

void KalixClientsControlContext(ENGINE_STATE* state, ENGINE_STATE** engines, CONTROL_CONTEXT* context) {
    ULONG count = 0;
    for (MAIN_DEVICE_EXTENSION* device : g_clients.devices) {
        if (device != nullptr && device->engineState != nullptr) {
            engines[count++] = device->engineState;
        }
    }
    context->state = state;
    context->sharedBuffers = &g_clients.sharedBuffers;
    context->engines = engines;
    context->engineCount = count;
}
