// File objects (io_file.h): their type, and the cleanup and close that end them.
#include "platform/nt/io_file_internal.h"

using namespace kalix::nt::io;

namespace {

// SetFileName allocates the FileName buffer with this tag, and DeleteFile frees it with the same
// tag.
constexpr ULONG kFileNameTag = KX_TAG("IoFn");

// Fills the next stack location, which becomes the target's current one when the IRP is sent;
// IoStatus is reset so the result reflects only this request.
void PrepareOwnRequest(FileBody* body, PIRP irp, UCHAR majorFunction, KPROCESSOR_MODE mode) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = majorFunction;
    next->FileObject = &body->file;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = &body->file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
}

// Runs at the last dereference of a file object; it sends any requests still owed, then releases
// every resource the body holds.
void DeleteFile(PVOID object) {
    FileBody* body = BodyOf(object);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "ObDereferenceObject",
                         "the last reference to file object %p was released at %s; its IRP_MJ_CLOSE "
                         "needs PASSIVE_LEVEL",
                         object, KxIrqlName(KeGetCurrentIrql()));
    }
    // For an opened file, cleanup goes first (SendCleanup skips it if the handle close already
    // sent it), then close; both IRPs were allocated at open, so this path cannot fail for want of
    // memory.
    if (body->opened != 0) {
        SendCleanup(body);
        PrepareOwnRequest(body, body->closeIrp, IRP_MJ_CLOSE, KernelMode);
        SendFileRequest(body, body->closeIrp);
        InterlockedDecrement(&body->target->ReferenceCount);
    } else {
        // A file that was never opened owes no requests, so its IRPs are freed unsent; either one
        // may be null if the open failed part way.
        if (body->cleanupIrp != nullptr) {
            IoFreeIrp(body->cleanupIrp);
        }
        if (body->closeIrp != nullptr) {
            IoFreeIrp(body->closeIrp);
        }
    }
    if (body->nameBuffer != nullptr) {
        ExFreePoolWithTag(body->nameBuffer, kFileNameTag);
    }
    if (body->target != nullptr) {
        ObDereferenceObject(body->target);
    }
    if (body->targetDriver != nullptr) {
        ObDereferenceObject(body->targetDriver);
    }
    if (body->process != nullptr) {
        ObDereferenceObject(body->process);
    }
    body->file.Type = 0;
}

POBJECT_TYPE g_fileType = KxCreateObjectType("File", KX_TAG("File"), DeleteFile);

} // namespace

POBJECT_TYPE* IoFileObjectType = &g_fileType;

namespace kalix::nt::io {

// Reads the flag under DatabaseLock, a spin lock, so it can be called up to DISPATCH_LEVEL.
bool DeviceDeleted(PDEVICE_OBJECT device) {
    KIRQL irql;
    KeAcquireSpinLock(DatabaseLock(), &irql);
    const bool deleted = (ExtensionOf(device)->KxFlags & kDeviceDeleted) != 0;
    KeReleaseSpinLock(DatabaseLock(), irql);
    return deleted;
}

// The IRP is freed whether or not it was sent, so the caller must not use it again.
NTSTATUS SendFileRequest(FileBody* body, PIRP irp) {
    NTSTATUS status = STATUS_DELETE_PENDING;
    if (!DeviceDeleted(body->target)) {
        KxProcessContextScope context(body->process);
        status = KxCallDriverAndWait(body->target, irp);
    }
    IoFreeIrp(irp);
    return status;
}

void SendCleanup(FileBody* body) {
    // The exchange makes sure cleanup is sent at most once, even when a handle close and the final
    // dereference both reach here.
    if (InterlockedExchange(&body->cleanupSent, 1) != 0) {
        return;
    }
    PrepareOwnRequest(body, body->cleanupIrp, IRP_MJ_CLEANUP, UserMode);
    SendFileRequest(body, body->cleanupIrp);
    // The flag is set even when the device was deleted and no cleanup request went out.
    InterlockedOr(reinterpret_cast<volatile LONG*>(&body->file.Flags),
                  static_cast<LONG>(FO_CLEANUP_COMPLETE));
}

// The name and the buffer behind FileName.
NTSTATUS SetFileName(FileBody* body, std::u16string_view name) {
    // An empty name allocates nothing and leaves FileName as it was.
    if (name.empty()) {
        return STATUS_SUCCESS;
    }
    const SIZE_T bytes = name.size() * sizeof(WCHAR);
    body->nameBuffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kFileNameTag));
    if (body->nameBuffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(body->nameBuffer, name.data(), bytes);
    body->file.FileName.Buffer = body->nameBuffer;
    // No terminator is counted: Length equals MaximumLength equals the byte count, for example 10
    // for a five-character name.
    body->file.FileName.Length = static_cast<USHORT>(bytes);
    body->file.FileName.MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

} // namespace kalix::nt::io
