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
    // A user mapping can only be undone while its process is current. Undone from its
    // own request (an unmap, a map that replaces it, its end) it goes; undone from
    // anywhere else (a device stop, a removal) it is withdrawn: the process keeps
    // read-only zero pages at the address, so a reader of the old view never faults.
    if (PsGetCurrentProcess() == process) {
        MmUnmapLockedPages(user, mdl);
    } else {
        KAPC_STATE apc;
        KeStackAttachProcess(process, &apc);
        KxMmWithdrawLockedPages(user, mdl);
        KeUnstackDetachProcess(&apc);
    }
    IoFreeMdl(mdl);
    ObDereferenceObject(process);
}
