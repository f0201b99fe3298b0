// Program processes: the process of a user-mode program that runs inside the machine's
// own host process (embedded), so that its ordinary memory — stack, heap, globals —
// is its user address space.
//
// An embedded process (process.h) knows only the memory allocated for it; a program
// that calls DeviceIoControl with a block on its stack, or puts the address of a heap
// buffer into a control request, needs the kernel to reach that memory as the
// caller's. In a program process every address of this host process is a user
// address whose access the host's own page protection decides: an unmapped, PROT_NONE
// or (for writes) read-only page fails with STATUS_ACCESS_VIOLATION, never with a
// crash. Kernel and user code share one address space here, so a kernel address is
// not refused as it would be on Windows.
//
// Copies are whole or nothing, also against another thread that unmaps or protects
// the memory meanwhile (a write that the host refuses halfway is undone). Mappings
// (mdl.h) are a second view of the pool pages at another address; allocations
// (KxProcessAllocateUserMemory) are fresh host pages with the asked protection. At
// exit the views and allocations go and every later access fails, while the
// program's own memory of course stays.
//
// Needs a running kernel; PASSIVE_LEVEL.
#pragma once

#include "platform/nt/process.h"

// Creates a program process named `name` (for reports). *process receives the
// creator's reference; the process ends with KxTerminateProcess as any other.
// STATUS_INSUFFICIENT_RESOURCES when it cannot be made.
NTSTATUS KxCreateProgramProcess(const char* name, PEPROCESS* process);
