// Checked access to the user memory of the current process (process.h).
//
// The kernel never dereferences a caller's address: it probes it or copies through
// these operations, which check the whole range against the current process's user
// address space first. An address that is not readable (or, for writes, writable) for
// the whole length fails with STATUS_ACCESS_VIOLATION and nothing is copied: there
// are no partial copies. A length of 0 always succeeds. A range that wraps around the
// end of the address space fails with STATUS_ACCESS_VIOLATION. The system process has
// no user memory: every nonempty range fails there.
//
// A successful probe says the range was accessible at that moment only; another
// thread of the process may free it right after, so reads and writes must still go
// through KxCopyFromUser/KxCopyToUser (which are safe against that).
//
// IRQL: PASSIVE_LEVEL or APC_LEVEL (a bugcheck above). Need a running kernel.
#pragma once

#include "platform/nt/process.h"

// Protections of user memory (Windows values); other values are refused.
constexpr ULONG PAGE_NOACCESS = 0x01;
constexpr ULONG PAGE_READONLY = 0x02;
constexpr ULONG PAGE_READWRITE = 0x04;

// Probes the range in the current process. STATUS_DATATYPE_MISALIGNMENT when
// `address` is not a multiple of `alignment` (1, 2, 4, 8 or 16; checked only for a
// nonempty range, as on Windows), STATUS_ACCESS_VIOLATION as above.
NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

// Copies between a kernel buffer and the current process's user memory.
NTSTATUS KxCopyFromUser(void* kernelDestination, const void* userSource, SIZE_T bytes);
NTSTATUS KxCopyToUser(void* userDestination, const void* kernelSource, SIZE_T bytes);

// ---- User memory of a process, as the process itself makes it (tests: VirtualAlloc) ----
// Allocates `bytes` (rounded up to whole pages) of zeroed user memory in `process`
// with `protection`. STATUS_INVALID_PARAMETER for 0 bytes or an unknown protection,
// STATUS_INSUFFICIENT_RESOURCES, STATUS_PROCESS_IS_TERMINATING after exit,
// STATUS_NOT_SUPPORTED for a kind of process without user allocations. PASSIVE_LEVEL.
NTSTATUS KxProcessAllocateUserMemory(PEPROCESS process, SIZE_T bytes, ULONG protection, PVOID* address);
// Changes the protection of a whole allocation (VirtualProtect); the process's own
// accesses obey it too. STATUS_INVALID_PARAMETER when `address` is not the start of an
// allocation of `process` or the protection is unknown.
NTSTATUS KxProcessProtectUserMemory(PEPROCESS process, PVOID address, ULONG protection);
// Frees an allocation (VirtualFree with MEM_RELEASE); its addresses become invalid.
// Safe while kernel copies run: a copy sees the memory either whole or gone.
NTSTATUS KxProcessFreeUserMemory(PEPROCESS process, PVOID address);
