// Processes: every user-mode caller of the kernel is a process object.
//
// A process owns a user handle table (events, later files) and a user address space
// that the kernel reaches only through the checked operations of user_memory.h and
// the mappings of mdl.h. How that address space and the memory behind a mapping are
// reached depends on the kind of process, through a table of operations:
// - embedded (KxCreateEmbeddedProcess): an object in the calling program; its user
//   memory is memory of this program, and a mapping is a second view of the same
//   pages at another address, as kernel and user addresses differ on Windows;
// - other kinds (a connected client of the daemon) supply their own table to
//   KxCreateProcess.
//
// Current process: a thread runs in the system process (which has no user address
// space and an empty handle table) unless it is attached to a process
// (KeStackAttachProcess, or KxProcessContextScope around a request made by that
// process). The attachment is per thread.
//
// Life: a process is created with one reference for its creator and runs until
// KxTerminateProcess, which runs the exit notify routines attached to the process
// (so a driver can release what the process registered, unmapping its views in the
// right context), closes its handles, unmaps the views left over (with a kernel log
// line naming the driver) and invalidates its user memory. The object stays while
// referenced; dropping the last reference of a process that was never terminated is a
// bugcheck (a process ends by terminating).
//
// Needs a running kernel, except PsGetCurrentProcess, PsGetCurrentProcessId and
// attaching.
#pragma once

#include "platform/nt/event.h"
#include "platform/nt/handles.h"
#include "platform/nt/shared_pages.h"

struct KxProcess; // the process object body (opaque)
using PEPROCESS = KxProcess*;
using PKPROCESS = KxProcess*;
using PRKPROCESS = KxProcess*;

extern POBJECT_TYPE* PsProcessType;
// The system process: the current process of every thread that is not attached.
extern PEPROCESS PsInitialSystemProcess;

// ---- Kinds of process ----

// What a kind of process does for the kernel. `context` is the one given to
// KxCreateProcess. Called at PASSIVE_LEVEL, on any thread, possibly concurrently
// (each entry keeps its own locking), never after deleteContext.
struct KxProcessOperations {
    const char* kind;
    // Checks that [address, address + bytes) is readable (and writable when `write`):
    // STATUS_SUCCESS or STATUS_ACCESS_VIOLATION. bytes > 0, no wrap (checked by caller).
    NTSTATUS (*probe)(void* context, const void* address, SIZE_T bytes, bool write);
    // Copies the whole range or nothing: STATUS_ACCESS_VIOLATION when any byte of the
    // user range is not accessible at the time of the copy.
    NTSTATUS (*read)(void* context, void* kernelTo, const void* userFrom, SIZE_T bytes);
    NTSTATUS (*write)(void* context, void* userTo, const void* kernelFrom, SIZE_T bytes);
    // Maps the pages into the process (read-write, or read-only): *userBase receives
    // the address of the first page. STATUS_INSUFFICIENT_RESOURCES or
    // STATUS_PROCESS_IS_TERMINATING.
    NTSTATUS (*mapPages)(void* context, const KxSharedPages& pages, bool readOnly, void** userBase);
    void (*unmapPages)(void* context, void* userBase, SIZE_T pageBytes);
    // User allocations (the VirtualAlloc of tests); nullptr when the kind has none
    // (the calls then answer STATUS_NOT_SUPPORTED).
    NTSTATUS (*allocate)(void* context, SIZE_T bytes, ULONG protection, void** address);
    NTSTATUS (*protect)(void* context, void* address, ULONG protection);
    NTSTATUS (*release)(void* context, void* address);
    // Process exit, after handles and views are gone: all user memory becomes invalid
    // and later maps fail.
    void (*exitAddressSpace)(void* context);
    // The last reference went: free the context.
    void (*deleteContext)(void* context);
    // Locks [address, address + bytes) for the kernel (MmProbeAndLockPages), checked
    // for the access as `probe` does: *systemAddress receives the kernel address of
    // its first byte, valid until the process ends. nullptr when the kind cannot lock.
    NTSTATUS (*lockPages)(void* context, const void* address, SIZE_T bytes, bool write, void** systemAddress);
    // A view the kernel withdraws from outside the process (KxMmWithdrawLockedPages):
    // its pages become read-only zero pages at the same address in one step, a user
    // allocation the process frees as its own, so a reader still holding the address
    // reads zeros instead of faulting. Null: unmapPages.
    void (*withdrawPages)(void* context, void* userBase, SIZE_T pageBytes);
};

// Creates a process of the kind `operations` describes (a static table) and runs the
// create notify routines. *process receives the creator's reference.
// STATUS_INSUFFICIENT_RESOURCES when the object cannot be made. PASSIVE_LEVEL.
NTSTATUS KxCreateProcess(const KxProcessOperations* operations, void* context, const char* name,
                         PEPROCESS* process);
// An embedded process (see above). `name` is for reports.
NTSTATUS KxCreateEmbeddedProcess(const char* name, PEPROCESS* process);
// Ends the process as described above. STATUS_PROCESS_IS_TERMINATING when it already
// ended (or is ending); STATUS_INVALID_PARAMETER for the system process. PASSIVE_LEVEL,
// from a thread that is not attached to it.
NTSTATUS KxTerminateProcess(PEPROCESS process, NTSTATUS exitStatus);
// STATUS_PENDING while the process runs, then its exit status.
NTSTATUS PsGetProcessExitStatus(PEPROCESS process);
const char* KxProcessName(PEPROCESS process);
// Processes created and not yet terminated (leak checks in tests).
SIZE_T KxActiveProcessCount();

// ---- The current process (any IRQL) ----
PEPROCESS PsGetCurrentProcess();
#define IoGetCurrentProcess PsGetCurrentProcess
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS process);

// Saved state of an attachment; lives on the attaching thread's stack.
struct KAPC_STATE {
    PEPROCESS PreviousProcess;
    PEPROCESS Process;
    ULONG_PTR Reserved;
};
using PKAPC_STATE = KAPC_STATE*;
using PRKAPC_STATE = KAPC_STATE*;

// Makes `process` the current process of the calling thread until the matching
// KeUnstackDetachProcess (attachments nest). The caller keeps the process referenced
// meanwhile. IRQL <= APC_LEVEL. Detaching with a state that is not the innermost
// attachment is a bugcheck.
void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apcState);
void KeUnstackDetachProcess(PRKAPC_STATE apcState);

// Binds the calling kernel thread to the process of a request for the scope's life:
// references the process and attaches to it.
class KxProcessContextScope {
public:
    explicit KxProcessContextScope(PEPROCESS process);
    ~KxProcessContextScope();
    KxProcessContextScope(const KxProcessContextScope&) = delete;
    KxProcessContextScope& operator=(const KxProcessContextScope&) = delete;

private:
    PEPROCESS process_;
    KAPC_STATE state_;
};

// ---- Notify routines ----
// Called with create = TRUE after a process is created (in the creator's context)
// and with create = FALSE when it terminates, attached to the ending process while
// its handles and views still exist. PASSIVE_LEVEL. The running driver is the one
// that registered the routine.
using CREATE_PROCESS_NOTIFY_ROUTINE = void(HANDLE parentId, HANDLE processId, BOOLEAN create);
using PCREATE_PROCESS_NOTIFY_ROUTINE = CREATE_PROCESS_NOTIFY_ROUTINE*;
// Registers (remove = FALSE) or removes a routine. STATUS_INVALID_PARAMETER when
// removing one that is not registered, registering one twice, or when all 64 places
// are taken. Drivers remove theirs before unloading. PASSIVE_LEVEL.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove);

// ---- User handles ----
// User handle values are small multiples of 4, distinct from kernel handles, unique
// per process and not reused. ObReferenceObjectByHandle resolves them in the current
// process's table; with UserMode the desired access must be within the granted
// access (STATUS_ACCESS_DENIED otherwise).

constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003;

// The most handles one process may have open at once: a program that opens handles
// without end fails alone, before it takes what every other program needs (each event
// of a daemon client also costs the daemon a descriptor).
constexpr SIZE_T kKxProcessHandleQuota = 1024;

// Opens a handle in `process` to `object` (takes a reference). STATUS_PROCESS_IS_TERMINATING
// after exit; STATUS_INSUFFICIENT_RESOURCES when the process has kKxProcessHandleQuota
// handles open or the table is full. PASSIVE_LEVEL.
NTSTATUS KxProcessInsertObject(PEPROCESS process, PVOID object, ACCESS_MASK grantedAccess, PHANDLE handle);
// Closes a handle of `process`: STATUS_INVALID_HANDLE when it is not open there.
NTSTATUS KxProcessCloseHandle(PEPROCESS process, HANDLE handle);
// ObReferenceObjectByHandle in `process`'s table, whatever the current process.
NTSTATUS KxProcessReferenceObjectByHandle(PEPROCESS process, HANDLE handle, ACCESS_MASK desiredAccess,
                                          POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object);
// Open user handles of a process.
SIZE_T KxProcessHandleCount(PEPROCESS process);

// ---- Events of a process: the user side (CreateEvent, SetEvent, ResetEvent, waits) ----
// The event is an event object (type *ExEventObjectType, body KEVENT), so a driver
// that references it by handle signals it with KeSetEvent. PASSIVE_LEVEL.
constexpr ULONG KX_INFINITE = 0xFFFFFFFF;
NTSTATUS KxProcessCreateEvent(PEPROCESS process, BOOLEAN manualReset, BOOLEAN initialState, PHANDLE handle);
// STATUS_INVALID_HANDLE / STATUS_OBJECT_TYPE_MISMATCH as ObReferenceObjectByHandle.
NTSTATUS KxProcessSetEvent(PEPROCESS process, HANDLE handle);
NTSTATUS KxProcessResetEvent(PEPROCESS process, HANDLE handle);
// Waits up to `timeoutMs` of kernel time (KX_INFINITE: forever): STATUS_SUCCESS or
// STATUS_TIMEOUT. The event stays referenced during the wait, so closing its handle
// meanwhile does not end the wait.
NTSTATUS KxProcessWaitEvent(PEPROCESS process, HANDLE handle, ULONG timeoutMs);
