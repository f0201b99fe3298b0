// Internal to the I/O manager: the body of a file object and the requests that end it.
#pragma once

#include <string_view>

#include "platform/nt/io_internal.h"
#include "platform/nt/kernel_internal.h"
#include "platform/nt/process_io.h"

namespace kalix::nt::io {

// A file object: the FILE_OBJECT drivers see, then the I/O manager's part.
struct FileBody {
    FILE_OBJECT file;            // file.DeviceObject is `target`
    PDEVICE_OBJECT target;       // top of the stack at open; referenced
    PDRIVER_OBJECT targetDriver; // referenced, so it stays readable after its driver unloaded
    PEPROCESS process;           // the opener; referenced
    // Allocated at open, so that ending a file never fails for want of memory.
    PIRP cleanupIrp;
    PIRP closeIrp;
    PWCHAR nameBuffer; // behind file.FileName; nonpaged pool
    LONG opened;       // IRP_MJ_CREATE succeeded: cleanup and close are owed
    LONG cleanupSent;
};

inline FileBody* BodyOf(PVOID object) {
    return static_cast<FileBody*>(object);
}

// Whether IoDeleteDevice ran for the device. Any IRQL up to DISPATCH_LEVEL.
bool DeviceDeleted(PDEVICE_OBJECT device);

// Sends the file's IRP_MJ_CLEANUP unless it was sent already; the file must have been
// opened. PASSIVE_LEVEL; attaches to the opener itself.
void SendCleanup(FileBody* body);

// Gives the file its FileName (a copy in the pool). STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SetFileName(FileBody* body, std::u16string_view name);

// Sends one of the file's own requests (its next location filled) to its target,
// attached to the opener, waits and frees the IRP; returns the status. A deleted
// target gets nothing (STATUS_DELETE_PENDING). PASSIVE_LEVEL.
NTSTATUS SendFileRequest(FileBody* body, PIRP irp);

// Whether a status is an error (a warning is not).
bool IsErrorStatus(NTSTATUS status);
// The file rights a device-control code needs (FILE_READ_DATA / FILE_WRITE_DATA).
ACCESS_MASK AccessOfCode(ULONG ioControlCode);
// A user-mode IRP_MJ_DEVICE_CONTROL for the file's target, its next location filled;
// nullptr when the pool fails.
PIRP BuildControlRequest(FileBody* body, ULONG ioControlCode, ULONG inputLength, ULONG outputLength);

// Cancels the overlapped requests of `process` on `file` (any file when nullptr) named
// `key` (any when 0); returns how many. PASSIVE_LEVEL.
ULONG CancelProcessRequests(PEPROCESS process, PFILE_OBJECT file, ULONG_PTR key);

// Stops the I/O completion thread (kernel shutdown) after it finished what was queued.
void StopCompletionThread();

} // namespace kalix::nt::io
