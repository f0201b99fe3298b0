/*
 * Models processes as Process-type objects. KxCreateProcess builds one in an object body, lists it
 * and calls the notify routines; KxTerminateProcess runs the I/O rundown, notifies, releases
 * handles and views, and unlists it. Each process keeps a handle table of referenced objects keyed
 * by index, where a handle value is the index times four, plus a table of user views filled by
 * ProcessAddView. A thread-local pointer holds the attached process, with null meaning the system
 * process; PsGetCurrentProcess and user handle resolution read it. The list and the notify table
 * share one mutex, and each process has its own.
 */
#include "platform/nt/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/nt/bugcheck.h"
#include "platform/nt/irql.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/pool.h"
#include "platform/nt/process_internal.h"

namespace {

constexpr ULONG_PTR kMaxUserHandleIndex = 0x1FFFFFFF;
// Written to Reserved by KeStackAttachProcess and required by KeUnstackDetachProcess, so a state
// never attached, or already detached, is rejected.
constexpr ULONG_PTR kAttachMarker = 0x4B78417474616368ull; // "KxAttach"
constexpr size_t kMaxNotifyRoutines = 64;
constexpr ULONG_PTR kSystemProcessId = 4;
constexpr ULONG_PTR kFirstProcessId = 0x100;

void DeleteProcess(PVOID body);

// Built during static initialisation with DeleteProcess as the type's delete routine; the
// declaration above lets it be named here.
POBJECT_TYPE g_processTypePointer = KxCreateObjectType("Process", KX_TAG("Proc"), DeleteProcess);

// The system process lives outside the pool for the whole program, like the thread
// objects of threads the kernel did not create.
struct SystemProcessStorage {
    kalix::nt::ObjectHeader header;
    KxProcess process;
    SystemProcessStorage() {
        kalix::nt::InitPermanentObjectHeader(&header, g_processTypePointer);
        process.id = reinterpret_cast<HANDLE>(kSystemProcessId);
        process.parentId = nullptr;
        process.operations = nullptr;
        process.context = nullptr;
        std::snprintf(process.name, sizeof process.name, "System");
        process.exitStatus = STATUS_PENDING;
        process.exiting = false;
        process.nextHandleIndex = 1;
    }
};
// The body must follow the header directly, as in pool objects.
static_assert(sizeof(kalix::nt::ObjectHeader) % alignof(KxProcess) == 0);

// A function-local static is built on first call, so PsInitialSystemProcess, set during static
// initialisation, sees a constructed process whatever the order of initialisation across files.
PEPROCESS TheSystemProcess() {
    static SystemProcessStorage storage;
    return &storage.process;
}

struct NotifyRoutine {
    PCREATE_PROCESS_NOTIFY_ROUTINE routine;
    const char* driver;
};

// The system's process list and notify routines.
struct Processes {
    std::mutex lock;
    std::vector<PEPROCESS> active;
    std::array<NotifyRoutine, kMaxNotifyRoutines> notify{};
    // Holds ids divided by four. The first fetch_add returns 0x40, giving id 0x100, then 0x104, so
    // ids stay multiples of four.
    std::atomic<ULONG_PTR> nextId{kFirstProcessId / 4};
};

Processes& TheProcesses() {
    static Processes processes;
    return processes;
}

// Stored by SetProcessIoRundown with release order and loaded with acquire order in
// KxTerminateProcess; null means no rundown runs.
std::atomic<kalix::nt::ProcessIoRundown> g_ioRundown{nullptr};

// nullptr: not attached (the system process).
thread_local PEPROCESS t_attached = nullptr;

// Lets the operations free the context, then runs the destructor explicitly because
// KxCreateProcess built the body with placement new. It frees no storage itself.
void DeleteProcess(PVOID body) {
    auto* process = static_cast<PEPROCESS>(body);
    if (process->operations != nullptr && process->operations->deleteContext != nullptr) {
        process->operations->deleteContext(process->context);
    }
    process->~KxProcess();
}

// Index 3 gives handle 12. The low two bits stay clear, which ReferenceInProcess and
// KxProcessCloseHandle require before shifting back.
HANDLE HandleOfIndex(ULONG_PTR index) {
    return reinterpret_cast<HANDLE>(index << 2);
}

// The table is copied under the lock and the routines are called without it, so a routine may
// register or remove routines without deadlock. A routine removed after the copy is still called
// this once.
void CallNotifyRoutines(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    std::array<NotifyRoutine, kMaxNotifyRoutines> routines;
    {
        Processes& processes = TheProcesses();
        std::lock_guard lock(processes.lock);
        routines = processes.notify;
    }
    for (const NotifyRoutine& entry : routines) {
        if (entry.routine != nullptr) {
            KxRunningDriverScope driver(entry.driver);
            entry.routine(parentId, processId, create);
        }
    }
}

// The reference is taken while the process lock is held, so a close on another thread cannot drop
// the object between lookup and reference. Access is checked only for UserMode, and *granted is
// written only on success.
NTSTATUS ReferenceInProcess(PEPROCESS process, HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                            KPROCESSOR_MODE mode, PVOID* object, ACCESS_MASK* granted) {
    *object = nullptr;
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (value == 0 || (value & 3) != 0 || KxIsKernelHandle(handle)) {
        return STATUS_INVALID_HANDLE;
    }
    std::lock_guard lock(process->lock);
    auto it = process->handles.find(value >> 2);
    if (it == process->handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    if (type != nullptr && KxObjectType(it->second.object) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (mode == UserMode && (desiredAccess & ~it->second.granted) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    ObReferenceObject(it->second.object);
    *object = it->second.object;
    *granted = it->second.granted;
    return STATUS_SUCCESS;
}

// Installed as the user handle resolver by KxCreateProcess. With no attachment it looks in the
// system process, which never receives handles, so the result is STATUS_INVALID_HANDLE.
NTSTATUS ResolveUserHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                           PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation) {
    ACCESS_MASK granted = 0;
    const NTSTATUS status =
        ReferenceInProcess(PsGetCurrentProcess(), handle, desiredAccess, type, mode, object, &granted);
    if (NT_SUCCESS(status) && handleInformation != nullptr) {
        handleInformation->HandleAttributes = 0;
        handleInformation->GrantedAccess = granted;
    }
    return status;
}

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 characters is cut by vsnprintf before it is logged.
void LogLine(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    KxKernelLog(line);
}

} // namespace

POBJECT_TYPE* PsProcessType = &g_processTypePointer;
PEPROCESS PsInitialSystemProcess = TheSystemProcess();

// ---- Views (for the memory manager) ----

namespace kalix::nt {

// Refused once the process is exiting, so the view table KxTerminateProcess swaps out is final. A
// view at a base already present replaces the old one.
bool ProcessAddView(PEPROCESS process, void* userBase, const UserView& view) {
    std::lock_guard lock(process->lock);
    if (process->exiting) {
        return false;
    }
    process->views.insert_or_assign(reinterpret_cast<ULONG_PTR>(userBase), view);
    return true;
}

bool ProcessTakeView(PEPROCESS process, void* userBase, UserView* view) {
    std::lock_guard lock(process->lock);
    auto it = process->views.find(reinterpret_cast<ULONG_PTR>(userBase));
    if (it == process->views.end()) {
        return false;
    }
    *view = it->second;
    process->views.erase(it);
    return true;
}

// Takes the list lock and then each process lock, in that order. Returns the first other process
// holding a view at that base, or null.
PEPROCESS ProcessOwningView(void* userBase, PEPROCESS except) {
    Processes& processes = TheProcesses();
    std::lock_guard listLock(processes.lock);
    for (PEPROCESS process : processes.active) {
        if (process == except) {
            continue;
        }
        std::lock_guard lock(process->lock);
        if (process->views.count(reinterpret_cast<ULONG_PTR>(userBase)) != 0) {
            return process;
        }
    }
    return nullptr;
}

void SetProcessIoRundown(ProcessIoRundown rundown) {
    g_ioRundown.store(rundown, std::memory_order_release);
}

// Empties the list without terminating or dereferencing the processes in it.
void ProcessesForgetAll() {
    Processes& processes = TheProcesses();
    std::lock_guard lock(processes.lock);
    processes.active.clear();
}

} // namespace kalix::nt

// ---- Life ----

NTSTATUS KxCreateProcess(const KxProcessOperations* operations, void* context, const char* name,
                         PEPROCESS* process) {
    kalix::nt::RequireKernel("KxCreateProcess");
    KxAssertPassive("KxCreateProcess");
    *process = nullptr;
    if (operations == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID body = nullptr;
    const NTSTATUS status = KxCreateObject(*PsProcessType, sizeof(KxProcess), &body);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Processes& processes = TheProcesses();
    // The KxProcess is constructed inside the raw object body; DeleteProcess destroys it.
    auto* created = new (body) KxProcess{};
    created->id = reinterpret_cast<HANDLE>(processes.nextId.fetch_add(1) * 4);
    // The parent is the process the creating thread is attached to, or the system process (id 4)
    // when there is none.
    created->parentId = PsGetCurrentProcessId();
    created->operations = operations;
    created->context = context;
    std::snprintf(created->name, sizeof created->name, "%s", name != nullptr ? name : "(unnamed)");
    created->exitStatus = STATUS_PENDING;
    created->exiting = false;
    created->nextHandleIndex = 1;
    {
        std::lock_guard lock(processes.lock);
        // Listed before the notify routines run. A failure earlier than this leaves nothing
        // listed.
        processes.active.push_back(created);
    }
    KxSetUserHandleResolver(ResolveUserHandle);
    CallNotifyRoutines(created->parentId, created->id, TRUE);
    *process = created;
    return STATUS_SUCCESS;
}

NTSTATUS KxTerminateProcess(PEPROCESS process, NTSTATUS exitStatus) {
    kalix::nt::RequireKernel("KxTerminateProcess");
    KxAssertPassive("KxTerminateProcess");
    // The system process cannot end, and it is never in the active list.
    if (process == TheSystemProcess()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (t_attached == process) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "KxTerminateProcess",
                         "process %s terminated by a thread attached to it", process->name);
    }
    {
        std::lock_guard lock(process->lock);
        // A second call returns at once; only the first call goes on.
        if (process->exiting) {
            return STATUS_PROCESS_IS_TERMINATING;
        }
        process->exiting = true; // no new handles, views or requests from here on
    }
    // Its requests end first, as a thread's do before its process goes: their
    // completions must not reach into what follows.
    if (kalix::nt::ProcessIoRundown rundown = g_ioRundown.load(std::memory_order_acquire)) {
        rundown(process);
    }
    {
        KAPC_STATE state;
        // The notify routines run attached to the ending process, so PsGetCurrentProcess inside
        // them returns it.
        KeStackAttachProcess(process, &state);
        CallNotifyRoutines(process->parentId, process->id, FALSE);
        KeUnstackDetachProcess(&state);
    }
    std::map<ULONG_PTR, kalix::nt::UserHandle> handles;
    std::map<ULONG_PTR, kalix::nt::UserView> views;
    {
        std::lock_guard lock(process->lock);
        // Both tables are swapped out under the lock and released outside it, so object deletion
        // and unmapping never run with the process lock held.
        handles.swap(process->handles);
        views.swap(process->views);
    }
    for (const auto& [index, entry] : handles) {
        ObDereferenceObject(entry.object);
    }
    // A view still present at exit is logged with the driver that left it and unmapped through the
    // process's operations.
    for (const auto& [base, view] : views) {
        LogLine("Process %s (%p) ended with a mapping of %zu bytes at %p left by %s; unmapped at exit",
                process->name, process->id, view.pageBytes, reinterpret_cast<void*>(base),
                view.driver != nullptr ? view.driver : "the kernel");
        process->operations->unmapPages(process->context, reinterpret_cast<void*>(base), view.pageBytes);
    }
    process->operations->exitAddressSpace(process->context);
    Processes& processes = TheProcesses();
    {
        std::lock_guard lock(processes.lock);
        processes.active.erase(std::remove(processes.active.begin(), processes.active.end(), process),
                               processes.active.end());
    }
    std::lock_guard lock(process->lock);
    // PsGetProcessExitStatus reports STATUS_PENDING for a live process, so an exit status of
    // STATUS_PENDING is stored as STATUS_SUCCESS.
    process->exitStatus = exitStatus == STATUS_PENDING ? STATUS_SUCCESS : exitStatus;
    return STATUS_SUCCESS;
}

NTSTATUS PsGetProcessExitStatus(PEPROCESS process) {
    std::lock_guard lock(process->lock);
    return process->exitStatus;
}

const char* KxProcessName(PEPROCESS process) {
    return process->name;
}

SIZE_T KxActiveProcessCount() {
    Processes& processes = TheProcesses();
    std::lock_guard lock(processes.lock);
    return processes.active.size();
}

// ---- Current process and attaching ----

PEPROCESS PsGetCurrentProcess() {
    // No attachment means the system process.
    return t_attached != nullptr ? t_attached : TheSystemProcess();
}

HANDLE PsGetCurrentProcessId() {
    return PsGetCurrentProcess()->id;
}

HANDLE PsGetProcessId(PEPROCESS process) {
    return process->id;
}

void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apcState) {
    KxAssertIrqlAtMost(APC_LEVEL, "KeStackAttachProcess");
    if (process == nullptr || apcState == nullptr) {
        KxBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "KeStackAttachProcess", "null process or state");
    }
    // Attachments nest: each state saves the outer attachment. The system process is stored as
    // null, so attaching to it reads as unattached.
    apcState->PreviousProcess = t_attached;
    apcState->Process = process == TheSystemProcess() ? nullptr : process;
    apcState->Reserved = kAttachMarker;
    t_attached = apcState->Process;
}

void KeUnstackDetachProcess(PRKAPC_STATE apcState) {
    KxAssertIrqlAtMost(APC_LEVEL, "KeUnstackDetachProcess");
    // Detaching must use the innermost state. With A and then B attached, detaching A's state
    // first finds B attached and bugchecks. Clearing Reserved makes a second detach of the same
    // state fail the marker check.
    if (apcState == nullptr || apcState->Reserved != kAttachMarker || apcState->Process != t_attached) {
        KxBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "KeUnstackDetachProcess",
                   "detaching with a state that is not the thread's innermost attachment");
    }
    apcState->Reserved = 0;
    t_attached = apcState->PreviousProcess;
}

// The reference keeps the process alive while attached; the destructor detaches before releasing
// it.
KxProcessContextScope::KxProcessContextScope(PEPROCESS process) : process_(process), state_{} {
    ObReferenceObject(process_);
    KeStackAttachProcess(process_, &state_);
}

KxProcessContextScope::~KxProcessContextScope() {
    KeUnstackDetachProcess(&state_);
    ObDereferenceObject(process_);
}

// ---- Notify routines ----

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove) {
    KxAssertPassive("PsSetCreateProcessNotifyRoutine");
    if (routine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Processes& processes = TheProcesses();
    std::lock_guard lock(processes.lock);
    // Each routine may be registered once. Removing an absent routine, registering a duplicate or
    // filling all 64 slots returns STATUS_INVALID_PARAMETER.
    auto same = std::find_if(processes.notify.begin(), processes.notify.end(),
                             [&](const NotifyRoutine& entry) { return entry.routine == routine; });
    if (remove) {
        if (same == processes.notify.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        *same = NotifyRoutine{};
        return STATUS_SUCCESS;
    }
    auto free = std::find_if(processes.notify.begin(), processes.notify.end(),
                             [](const NotifyRoutine& entry) { return entry.routine == nullptr; });
    if (same != processes.notify.end() || free == processes.notify.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    *free = NotifyRoutine{routine, KxRunningDriver()};
    return STATUS_SUCCESS;
}

// ---- User handles ----

NTSTATUS KxProcessInsertObject(PEPROCESS process, PVOID object, ACCESS_MASK grantedAccess, PHANDLE handle) {
    kalix::nt::RequireKernel("KxProcessInsertObject");
    KxAssertPassive("KxProcessInsertObject");
    KxObjectType(object); // a bugcheck for something that is not an object
    std::lock_guard lock(process->lock);
    if (process->exiting || process == TheSystemProcess()) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    // Indices are never reused, so the index limit bounds insertions over the process's whole
    // life, while the quota bounds open handles.
    if (process->nextHandleIndex > kMaxUserHandleIndex || process->handles.size() >= kKxProcessHandleQuota) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG_PTR index = process->nextHandleIndex++;
    // The handle owns one reference, released by KxProcessCloseHandle or at termination.
    ObReferenceObject(object);
    process->handles.emplace(index, kalix::nt::UserHandle{object, grantedAccess});
    *handle = HandleOfIndex(index);
    return STATUS_SUCCESS;
}

NTSTATUS KxProcessCloseHandle(PEPROCESS process, HANDLE handle) {
    kalix::nt::RequireKernel("KxProcessCloseHandle");
    KxAssertPassive("KxProcessCloseHandle");
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (value == 0 || (value & 3) != 0 || KxIsKernelHandle(handle)) {
        return STATUS_INVALID_HANDLE;
    }
    PVOID object = nullptr;
    {
        std::lock_guard lock(process->lock);
        auto it = process->handles.find(value >> 2);
        if (it == process->handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        object = it->second.object;
        // Erased under the lock and dereferenced after it, since the last reference may delete the
        // object.
        process->handles.erase(it);
    }
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS KxProcessReferenceObjectByHandle(PEPROCESS process, HANDLE handle, ACCESS_MASK desiredAccess,
                                          POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object) {
    kalix::nt::RequireKernel("KxProcessReferenceObjectByHandle");
    ACCESS_MASK granted = 0;
    return ReferenceInProcess(process, handle, desiredAccess, type, mode, object, &granted);
}

SIZE_T KxProcessHandleCount(PEPROCESS process) {
    std::lock_guard lock(process->lock);
    return process->handles.size();
}

// ---- Events, user side ----

NTSTATUS KxProcessCreateEvent(PEPROCESS process, BOOLEAN manualReset, BOOLEAN initialState, PHANDLE handle) {
    PKEVENT event = nullptr;
    NTSTATUS status =
        KxCreateEventObject(manualReset ? NotificationEvent : SynchronizationEvent, initialState, &event);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = KxProcessInsertObject(process, event, EVENT_ALL_ACCESS, handle);
    ObDereferenceObject(event); // the handle holds it now (or nothing does)
    return status;
}

namespace {

template <typename Action>
NTSTATUS WithProcessEvent(PEPROCESS process, HANDLE handle, ACCESS_MASK access, Action action) {
    PVOID object = nullptr;
    NTSTATUS status =
        KxProcessReferenceObjectByHandle(process, handle, access, *ExEventObjectType, UserMode, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = action(static_cast<PKEVENT>(object));
    ObDereferenceObject(object);
    return status;
}

} // namespace

NTSTATUS KxProcessSetEvent(PEPROCESS process, HANDLE handle) {
    return WithProcessEvent(process, handle, EVENT_MODIFY_STATE, [](PKEVENT event) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxProcessResetEvent(PEPROCESS process, HANDLE handle) {
    return WithProcessEvent(process, handle, EVENT_MODIFY_STATE, [](PKEVENT event) {
        KeClearEvent(event);
        return STATUS_SUCCESS;
    });
}

NTSTATUS KxProcessWaitEvent(PEPROCESS process, HANDLE handle, ULONG timeoutMs) {
    KxAssertPassive("KxProcessWaitEvent");
    return WithProcessEvent(process, handle, SYNCHRONIZE, [timeoutMs](PKEVENT event) {
        LARGE_INTEGER timeout;
        // Relative timeouts are negative in 100 ns units, so 250 ms gives -2,500,000. KX_INFINITE
        // passes no timeout, so the wait has no limit.
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
        return KeWaitForSingleObject(event, UserRequest, UserMode, FALSE,
                                     timeoutMs == KX_INFINITE ? nullptr : &timeout);
    });
}
