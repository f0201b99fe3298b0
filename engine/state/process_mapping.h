// Mapping nonpaged memory into the current process and undoing it later from any
// thread, attached to the process that made it. PASSIVE_LEVEL.
#pragma once

#include "platform/nt/mdl.h"

// Builds a descriptor over [kernel, kernel + bytes) and maps it into the current
// process (user access, cached, normal priority | flags). On success *mdl, *user and
// *process (referenced) are set; otherwise nothing remains and
// STATUS_INSUFFICIENT_RESOURCES is returned.
NTSTATUS MapIntoCurrentProcess(PVOID kernel, ULONG bytes, ULONG priorityFlags, PMDL* mdl, PVOID* user,
                               PEPROCESS* process);
// Unmaps in `process` (withdraws it, leaving read-only zero pages, when called from
// outside that process), frees the descriptor and drops the process reference.
void UnmapFromProcess(PMDL mdl, PVOID user, PEPROCESS process);
