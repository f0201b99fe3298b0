// Waiting on several events of a process (process_io.h).
#include "platform/nt/kernel_internal.h"
#include "platform/nt/process_io.h"

NTSTATUS KxProcessWaitForEvents(PEPROCESS process, ULONG count, const HANDLE* handles, BOOLEAN waitAll,
                                ULONG timeoutMs) {
    // The caller must be in a running kernel at PASSIVE_LEVEL; count is limited to
    // MAXIMUM_WAIT_OBJECTS because objects and blocks below are fixed arrays of that size.
    kalix::nt::RequireKernel("KxProcessWaitForEvents");
    KxAssertPassive("KxProcessWaitForEvents");
    if (process == nullptr || handles == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID objects[MAXIMUM_WAIT_OBJECTS] = {};
    ULONG referenced = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Handles are referenced in order, and the loop stops at the first failure. So `referenced`
    // counts only the objects actually held, and the release loop at the end drops exactly those.
    while (referenced < count && NT_SUCCESS(status)) {
        status = KxProcessReferenceObjectByHandle(process, handles[referenced], SYNCHRONIZE,
                                                  *ExEventObjectType, UserMode, &objects[referenced]);
        if (NT_SUCCESS(status)) {
            ++referenced;
        }
    }
    // For a wait-all, two handles that lead to the same event object are refused. Objects are
    // compared rather than handles, so two different handles to one event count as a duplicate.
    for (ULONG i = 0; waitAll && NT_SUCCESS(status) && i < count; ++i) {
        for (ULONG j = 0; j < i; ++j) {
            if (objects[i] == objects[j]) {
                status = STATUS_INVALID_PARAMETER_MIX;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        LARGE_INTEGER timeout;
        // A negative value is a relative timeout in 100 ns units; for example, 250 ms becomes
        // -2,500,000. With KX_INFINITE a null timeout is passed, so the wait has no time limit.
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
        status = KeWaitForMultipleObjects(count, objects, waitAll ? WaitAll : WaitAny, UserRequest, UserMode,
                                          FALSE, timeoutMs == KX_INFINITE ? nullptr : &timeout, blocks);
    }
    // References are released whether the wait succeeded, timed out or never ran.
    for (ULONG i = 0; i < referenced; ++i) {
        ObDereferenceObject(objects[i]);
    }
    return status;
}
