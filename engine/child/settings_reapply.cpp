// ReapplySettings: the current settings record applied again on a system thread of its
// own, one at a time, and the wait for that thread before the engine goes away.
#include "engine/child/child_internal.h"

namespace {

constexpr LONG kReapplyIdle = 0;
constexpr LONG kReapplyRunning = 1;

// Waits for the thread to end and drops our reference. Null is ignored. PASSIVE_LEVEL.
void ReleaseThread(PVOID thread) {
    if (thread == nullptr) {
        return;
    }
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

void ReapplyWorker(PVOID context) {
    auto* se = static_cast<STREAM_ENGINE*>(context);
    ENGINE_CONTEXT* engine = se->engine;
    engine->reapplyRecord = engine->settings;
    (void)EngineApplySettings(se, &engine->reapplyRecord);
    InterlockedExchange(&engine->reapplyRunning, kReapplyIdle);
}

} // namespace

void ChildReapplySettings(STREAM_ENGINE* se) {
    KxAssertPassive();
    ENGINE_CONTEXT* engine = se->engine;
    if (InterlockedCompareExchange(&engine->reapplyRunning, kReapplyRunning, kReapplyIdle) != kReapplyIdle) {
        return;
    }
    // While streaming runs the device is not asked and the record keeps the bytes it has.
    (void)StreamUsbReadVersion(se->usb);

    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReapplyWorker, se);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "MyThreadStart ERROR PsCreateSystemThread \n");
        // Left set, the flag would turn every later re-apply away.
        InterlockedExchange(&engine->reapplyRunning, kReapplyIdle);
        return;
    }
    PVOID thread = nullptr;
    status =
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (NT_SUCCESS(status)) {
        // A thread kept from an earlier re-apply has done its work; it is waited for here
        // so that at most one thread object is ever held.
        ReleaseThread(InterlockedExchangePointer(&engine->reapplyThread, thread));
    }
}

void DirectCallWaitForReapply(ENGINE_STATE* state) {
    if (state == nullptr || state->engine == nullptr) {
        return;
    }
    KxAssertPassive();
    ENGINE_CONTEXT* engine = state->engine->engine;
    ReleaseThread(InterlockedExchangePointer(&engine->reapplyThread, nullptr));
}
