#include "engine/state/process_mapping.h"

NTSTATUS MapIntoCurrentProcess(PVOID kernel, ULONG bytes, ULONG priorityFlags, PMDL* mdl, PVOID* user,
                               PEPROCESS* process) {
    PMDL built = IoAllocateMdl(kernel, bytes, FALSE, FALSE, nullptr);
    if (built == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(built);
    PVOID mapped = MmMapLockedPagesSpecifyCache(built, UserMode, MmCached, nullptr, FALSE,
                                                NormalPagePriority | priorityFlags);
    if (mapped == nullptr) {
        IoFreeMdl(built);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PEPROCESS owner = PsGetCurrentProcess();
    ObReferenceObject(owner);
    *mdl = built;
    *user = mapped;
    *process = owner;
    return STATUS_SUCCESS;
}

void UnmapFromProcess(PMDL mdl, PVOID user, PEPROCESS process) {
    // A user mapping can only be undone while its process is current.
    if (PsGetCurrentProcess() == process) {
        MmUnmapLockedPages(user, mdl);
    } else {
        KAPC_STATE apc;
        KeStackAttachProcess(process, &apc);
        MmUnmapLockedPages(user, mdl);
        KeUnstackDetachProcess(&apc);
    }
    IoFreeMdl(mdl);
    ObDereferenceObject(process);
}
