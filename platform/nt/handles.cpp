/*
 * Provides the object manager and the kernel handle table. Each object body sits right after an
 * ObjectHeader that holds a magic value, a type and an atomic reference count. Bodies come from
 * pool tagged with the type's tag. When the count reaches zero, the type's delete callback runs
 * and the memory is freed. Kernel handles are indexes into a global map, encoded as pointer-sized
 * values with the high kernel bits set, and each handle holds one reference. ZwClose drops that
 * reference, and HandlesReportAndClose drops it for handles still open at shutdown. Handles
 * without the kernel bits go to an optional resolver installed by KxSetUserHandleResolver.
 */
#include "platform/nt/handles.h"

#include <deque>
#include <map>
#include <mutex>
#include <new>

#include "platform/nt/bugcheck.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/pool.h"

// The name shown in reports, the pool tag of object allocations, and an optional callback run
// before an object's memory is freed.
struct OBJECT_TYPE {
    const char* name;
    ULONG tag;
    void (*deleteObject)(PVOID body);
};

namespace {

static_assert(sizeof(void*) == 8, "kernel handles assume 64-bit pointers");
// A handle is these high 33 bits OR'ed with the index shifted left by 2. For example, index 1
// gives 0xFFFFFFFF80000004. The largest index, 0x1FFFFFFF, shifts to 0x7FFFFFFC, which stays below
// bit 31.
constexpr ULONG_PTR kKernelHandleBits = 0xFFFFFFFF80000000ull;
constexpr ULONG_PTR kMaxHandleIndex = 0x1FFFFFFF;

// Thread and event objects have no delete callback; freeing the pool block is all that happens.
OBJECT_TYPE g_threadType{"Thread", KX_TAG("Thre"), nullptr};
OBJECT_TYPE g_eventType{"Event", KX_TAG("Even"), nullptr};
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_eventTypePointer = &g_eventType;

struct HandleEntry {
    PVOID body;
    ACCESS_MASK granted;
    // The running driver when the handle was created; nullptr means the kernel, as the shutdown
    // report prints.
    const char* driver;
};

struct HandleTable {
    std::mutex lock;
    std::map<ULONG_PTR, HandleEntry> entries; // by index; indexes are not reused
    // Indexes start at 1 and only grow, so the value of a closed handle never names a later
    // object.
    ULONG_PTR nextIndex = 1;
};

HandleTable g_handles;
std::atomic<KxUserHandleResolver> g_userResolver{nullptr};

// The header sits immediately before the body. Deletion zeroes the magic, so a pointer to a
// deleted object fails this test as long as that memory still holds the zero.
kalix::nt::ObjectHeader* HeaderOf(PVOID body, const char* service) {
    if (body == nullptr) {
        KxBugCheckFormat(REFERENCE_BY_POINTER, service, "null object pointer");
    }
    auto* header = reinterpret_cast<kalix::nt::ObjectHeader*>(body) - 1;
    if (header->magic != kalix::nt::kObjectMagic) {
        KxBugCheckFormat(REFERENCE_BY_POINTER, service, "%p is not a kernel object (or was already deleted)",
                         body);
    }
    return header;
}

HANDLE HandleOfIndex(ULONG_PTR index) {
    return reinterpret_cast<HANDLE>(kKernelHandleBits | (index << 2));
}

// Strips the kernel bits and the shift; for example, 0xFFFFFFFF80000004 gives index 1.
ULONG_PTR IndexOfHandle(HANDLE handle) {
    return (reinterpret_cast<ULONG_PTR>(handle) & ~kKernelHandleBits) >> 2;
}

} // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;

namespace kalix::nt {

// Permanent objects keep a count of 1 that reference and dereference never change, so they are
// never freed.
void InitPermanentObjectHeader(ObjectHeader* header, POBJECT_TYPE type) {
    header->magic = kObjectMagic;
    header->type = type;
    header->references.store(1);
    header->permanent = 1;
    header->reserved = 0;
}

void HandlesStart() {
    std::lock_guard lock(g_handles.lock);
    g_handles.entries.clear();
    g_handles.nextIndex = 1;
}

// The map is swapped out under the lock, so the dereferences, which may run delete callbacks,
// happen without holding it. All lines are logged before any dereference, so every type lookup
// reads a live header even when several handles share one object.
SIZE_T HandlesReportAndClose() {
    std::map<ULONG_PTR, HandleEntry> open;
    {
        std::lock_guard lock(g_handles.lock);
        open.swap(g_handles.entries);
    }
    for (const auto& [index, entry] : open) {
        char line[160];
        std::snprintf(line, sizeof line, "Open kernel handle %p (%s object) at shutdown, opened by ",
                      HandleOfIndex(index), KxObjectTypeName(KxObjectType(entry.body)));
        LogText("kernel", "INFO", line + std::string(entry.driver != nullptr ? entry.driver : "the kernel"));
    }
    for (const auto& [index, entry] : open) {
        ObDereferenceObject(entry.body);
    }
    return open.size();
}

} // namespace kalix::nt

// A deque does not move existing elements when it grows, so every returned type pointer stays
// valid.
POBJECT_TYPE KxCreateObjectType(const char* name, ULONG tag, void (*deleteObject)(PVOID body)) {
    // Types live as long as the process; a deque keeps their addresses stable.
    static std::mutex lock;
    static std::deque<OBJECT_TYPE> types;
    std::lock_guard guard(lock);
    return &types.emplace_back(OBJECT_TYPE{name, tag, deleteObject});
}

const char* KxObjectTypeName(POBJECT_TYPE type) {
    return type != nullptr ? type->name : "(no type)";
}

// type must be non-null, because its tag is read. The new body is zeroed and starts with a count
// of 1 owned by the caller.
NTSTATUS KxCreateObject(POBJECT_TYPE type, SIZE_T bodyBytes, PVOID* body) {
    kalix::nt::RequireKernel("KxCreateObject");
    void* memory =
        ExAllocatePoolWithTag(NonPagedPool, sizeof(kalix::nt::ObjectHeader) + bodyBytes, type->tag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* header = new (memory) kalix::nt::ObjectHeader;
    header->magic = kalix::nt::kObjectMagic;
    header->type = type;
    header->references.store(1);
    header->permanent = 0;
    header->reserved = 0;
    *body = header + 1;
    RtlZeroMemory(*body, bodyBytes);
    return STATUS_SUCCESS;
}

POBJECT_TYPE KxObjectType(PVOID body) {
    return HeaderOf(body, "KxObjectType")->type;
}

LONG_PTR ObReferenceObject(PVOID object) {
    kalix::nt::ObjectHeader* header = HeaderOf(object, "ObReferenceObject");
    if (header->permanent) {
        return header->references.load();
    }
    const LONG_PTR count = header->references.fetch_add(1) + 1;
    // A count of 1 or less after the increment means the object had already dropped to 0, so it is
    // being used after release.
    if (count <= 1) {
        KxBugCheckFormat(REFERENCE_BY_POINTER, "ObReferenceObject",
                         "referencing %s object %p after its last reference was released",
                         KxObjectTypeName(header->type), object);
    }
    return count;
}

LONG_PTR ObDereferenceObject(PVOID object) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");
    kalix::nt::ObjectHeader* header = HeaderOf(object, "ObDereferenceObject");
    if (header->permanent) {
        return header->references.load();
    }
    const LONG_PTR count = header->references.fetch_sub(1) - 1;
    if (count < 0) {
        KxBugCheckFormat(REFERENCE_BY_POINTER, "ObDereferenceObject",
                         "%s object %p dereferenced more often than referenced",
                         KxObjectTypeName(header->type), object);
    }
    if (count == 0) {
        // The type is copied out first, because the header is destroyed before the pool free needs
        // its tag.
        POBJECT_TYPE type = header->type;
        if (type->deleteObject != nullptr) {
            type->deleteObject(object);
        }
        header->magic = 0;
        header->~ObjectHeader();
        ExFreePoolWithTag(header, type->tag);
    }
    return count;
}

NTSTATUS KxCreateKernelHandle(PVOID body, ACCESS_MASK grantedAccess, PHANDLE handle) {
    kalix::nt::RequireKernel("KxCreateKernelHandle");
    KxAssertPassive("KxCreateKernelHandle");
    HeaderOf(body, "KxCreateKernelHandle");
    std::lock_guard lock(g_handles.lock);
    // Because indexes are never reused, once the cap is passed every later creation fails with
    // STATUS_INSUFFICIENT_RESOURCES.
    if (g_handles.nextIndex > kMaxHandleIndex) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG_PTR index = g_handles.nextIndex++;
    // This is the handle's own reference, which ZwClose or the shutdown report gives back.
    ObReferenceObject(body);
    g_handles.entries.emplace(index, HandleEntry{body, grantedAccess, KxRunningDriver()});
    *handle = HandleOfIndex(index);
    return STATUS_SUCCESS;
}

// A value counts as a kernel handle only if all the kernel bits are set and the low two bits are
// clear; anything else goes to the resolver.
bool KxIsKernelHandle(HANDLE handle) {
    return (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBits) == kKernelHandleBits &&
           (reinterpret_cast<ULONG_PTR>(handle) & 3) == 0;
}

SIZE_T KxKernelHandleCount() {
    std::lock_guard lock(g_handles.lock);
    return g_handles.entries.size();
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation) {
    kalix::nt::RequireKernel("ObReferenceObjectByHandle");
    KxAssertIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
    *object = nullptr;
    if (!KxIsKernelHandle(handle)) {
        KxUserHandleResolver resolver = g_userResolver.load();
        if (handle == nullptr || resolver == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        return resolver(handle, desiredAccess, type, mode, object, handleInformation);
    }
    // The mode is checked only for kernel handles; user handles carry their mode to the resolver.
    if (mode != KernelMode) {
        return STATUS_INVALID_HANDLE; // kernel handles are out of reach of user mode
    }
    std::lock_guard lock(g_handles.lock);
    auto it = g_handles.entries.find(IndexOfHandle(handle));
    if (it == g_handles.entries.end()) {
        return STATUS_INVALID_HANDLE;
    }
    // A null type skips the type check.
    if (type != nullptr && KxObjectType(it->second.body) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Taking the reference while holding the handle lock means a concurrent ZwClose cannot drop
    // the last reference between the lookup and the reference.
    ObReferenceObject(it->second.body);
    *object = it->second.body;
    if (handleInformation != nullptr) {
        handleInformation->HandleAttributes = 0;
        handleInformation->GrantedAccess = it->second.granted;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    kalix::nt::RequireKernel("ZwClose");
    KxAssertPassive("ZwClose");
    // A non-kernel value is only an error status, while a kernel-shaped value that is not open is
    // a bugcheck.
    if (!KxIsKernelHandle(handle)) {
        return STATUS_INVALID_HANDLE;
    }
    PVOID body = nullptr;
    {
        std::lock_guard lock(g_handles.lock);
        auto it = g_handles.entries.find(IndexOfHandle(handle));
        if (it != g_handles.entries.end()) {
            body = it->second.body;
            g_handles.entries.erase(it);
        }
    }
    if (body == nullptr) {
        KxBugCheckFormat(INVALID_KERNEL_HANDLE, "ZwClose", "closing kernel handle %p, which is not open",
                         handle);
    }
    // Dereferencing outside the handle lock lets delete callbacks run without it.
    ObDereferenceObject(body);
    return STATUS_SUCCESS;
}

// Creates an event object with no handle; the caller owns its single reference and drops it with
// ObDereferenceObject.
NTSTATUS KxCreateEventObject(EVENT_TYPE type, BOOLEAN initialState, PKEVENT* event) {
    PVOID body = nullptr;
    const NTSTATUS status = KxCreateObject(*ExEventObjectType, sizeof(KEVENT), &body);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *event = static_cast<PKEVENT>(body);
    KeInitializeEvent(*event, type, initialState);
    return STATUS_SUCCESS;
}

// Storing nullptr turns resolution of non-kernel handles off again.
void KxSetUserHandleResolver(KxUserHandleResolver resolver) {
    g_userResolver.store(resolver);
}
