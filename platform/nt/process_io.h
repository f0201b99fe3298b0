// The I/O manager's entry points for processes: what NtCreateFile, NtDeviceIoControlFile,
// NtClose and NtWaitForMultipleObjects do for a user-mode caller.
//
// Callers: the user-mode transports (the embedded transport on the program's own
// thread, the daemon on the thread that serves a client), never drivers. Each call
// names the process it acts for and runs at PASSIVE_LEVEL on the calling thread; the
// requests a call sends to drivers run on that thread attached to the process
// (KxProcessContextScope), so drivers find the caller as the current process and its
// addresses and event handles resolve there. Calls may come from several threads of
// one process at once; requests are not serialised. Need a running kernel.
#pragma once

#include "platform/nt/io_file.h"
#include "platform/nt/irp.h"
#include "platform/nt/process.h"

// Opens a device for `process` and puts a file handle into its handle table. `path`:
//  - "\??\<device interface link>[\...]": an enabled device interface
//    (device_interface.h); the request goes to the top of the stack of its device;
//  - "\Device\<name>[\...]": a named device in the Plug and Play tree (a PDO or a
//    device attached above one); the request goes to the top of its stack.
// The file object's FileName is what follows the interface class ("\<reference
// string>...") or the device name; empty when nothing does. `desiredAccess` is granted
// as asked (GENERIC_* as the FILE_* rights they stand for); `shareAccess` reaches the
// driver, which may refuse.
// Results: STATUS_SUCCESS with *fileHandle; STATUS_OBJECT_NAME_INVALID for a path of
// another form; STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface or device
// answers to it; STATUS_DELETE_PENDING when the device was deleted meanwhile; the
// driver's failure of IRP_MJ_CREATE; STATUS_INSUFFICIENT_RESOURCES;
// STATUS_PROCESS_IS_TERMINATING after the process ended.
NTSTATUS KxProcessOpenDevice(PEPROCESS process, PCUNICODE_STRING path, ACCESS_MASK desiredAccess,
                             ULONG shareAccess, PHANDLE fileHandle);

// Sends IRP_MJ_DEVICE_CONTROL on an open file of `process` and waits for it.
// METHOD_BUFFERED: a system buffer of max(inputLength, outputLength) bytes is filled
// from the caller's input by the process's checked copy (the rest zeroed), and when
// the request does not fail (a warning status included) IoStatus.Information bytes go
// back to `outputBuffer` the same way; Information beyond outputLength is a bugcheck
// (the driver's fault). METHOD_NEITHER: the caller's addresses reach the driver
// unchanged (Type3InputBuffer, UserBuffer) and the driver accesses them itself. The
// direct methods are not served (STATUS_NOT_SUPPORTED).
// *ioStatus receives the request's status and Information (Information 0 when the
// request did not reach the driver). Returns that status, or without a request:
// STATUS_INVALID_HANDLE (or STATUS_OBJECT_TYPE_MISMATCH) for a handle that is not an
// open file of the process; STATUS_ACCESS_DENIED when the code needs read or write
// access the handle was not opened with; STATUS_ACCESS_VIOLATION when the input is not
// readable or the output not writable for its whole length (a null address with a
// nonzero length included); STATUS_DELETE_PENDING when the device was deleted;
// STATUS_INSUFFICIENT_RESOURCES. An output that becomes unwritable while the driver
// works fails the call with STATUS_ACCESS_VIOLATION after the driver acted.
// METHOD_IN_DIRECT / METHOD_OUT_DIRECT: the input goes through a system buffer as for
// METHOD_BUFFERED; the output range is locked (mdl.h, MmProbeAndLockPages: for reading
// with IN_DIRECT, for writing with OUT_DIRECT) and reaches the driver as
// irp->MdlAddress, unlocked when the request is done; the driver's bytes are in place,
// nothing is copied back. A range that cannot be locked fails with
// STATUS_ACCESS_VIOLATION before the driver sees the request.
NTSTATUS KxProcessDeviceControl(PEPROCESS process, HANDLE fileHandle, ULONG ioControlCode, PVOID inputBuffer,
                                ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                PIO_STATUS_BLOCK ioStatus);

// ---- Overlapped device control ----
//
// A request that may stay pending in the driver after the call returned (DeviceIoControl
// with an OVERLAPPED). Buffers as KxProcessDeviceControl, with these differences: the
// request is not waited for; buffered output is copied back and locked pages unlocked
// when it completes, whenever and at whatever IRQL the driver completes it. Several
// requests may be in flight per file and per process, and complete in any order.
//
// The end of a request: the kernel's I/O completion thread (PASSIVE_LEVEL) copies the
// results into the process, calls `completion.complete` and then sets `event`. After
// the process began to end, nothing is written into it: the callback gets `delivered`
// FALSE (its caller must not touch the process's memory either) and the event is left
// alone. Requests are cancelled (IoCancelIrp: the driver's cancel routine runs under the
// cancel spin lock) by KxProcessCancelIo, by closing their file's handle (before the
// driver's IRP_MJ_CLEANUP) and by the end of their process, which waits until every one
// of them has finished: after KxTerminateProcess no request of the process is pending
// and no callback for it runs.

// KX_DEVICE_CONTROL::flags: the buffers are memory of the caller of this function (a
// bounce copy the daemon keeps for a client), not of the process: the kernel reads and
// writes them directly, and they must stay valid until the request ends. With
// METHOD_NEITHER the request reaches the driver as a kernel-mode request (the caller
// vouches for every address inside the buffers, as for a kernel stream header it built).
constexpr ULONG KX_IO_CALLER_BUFFERS = 0x1;

struct KX_IO_COMPLETION {
    void (*complete)(PVOID context, NTSTATUS status, ULONG_PTR information, BOOLEAN delivered);
    PVOID context;
};

struct KX_DEVICE_CONTROL {
    HANDLE file;
    ULONG ioControlCode;
    PVOID input;
    ULONG inputLength;
    PVOID output;
    ULONG outputLength;
    HANDLE event;  // an event of the process, reset now and set at the end; or nullptr
    ULONG_PTR key; // the caller's name of the request (the OVERLAPPED's address): cancels name it
    ULONG flags;   // KX_IO_CALLER_BUFFERS
    KX_IO_COMPLETION completion;
};

// Sends the request. STATUS_PENDING: it went on in the driver, and its end comes as
// described above (`completion` called once). Any other status: the request is over
// (the driver completed it at once, or it never reached the driver), *ioStatus holds
// its status and Information, `completion` is never called, and the event was set if
// the driver saw the request. Failures before the driver as KxProcessDeviceControl,
// and for the event as ObReferenceObjectByHandle; STATUS_INVALID_PARAMETER for unknown
// flags; STATUS_PROCESS_IS_TERMINATING after the
// process began to end. PASSIVE_LEVEL.
NTSTATUS KxProcessDeviceControlOverlapped(PEPROCESS process, const KX_DEVICE_CONTROL& request,
                                          PIO_STATUS_BLOCK ioStatus);

// Cancels the process's overlapped requests on the file `fileHandle` (any file when
// nullptr) named `key` (any when 0). *cancelled receives how many were asked to cancel
// (they end as their driver completes them, normally with STATUS_CANCELLED).
// STATUS_SUCCESS, or STATUS_INVALID_HANDLE for a handle that is not an open file of the
// process. PASSIVE_LEVEL.
NTSTATUS KxProcessCancelIo(PEPROCESS process, HANDLE fileHandle, ULONG_PTR key, ULONG* cancelled);

// Closes a handle of `process`, whatever its object: for a file the driver gets
// IRP_MJ_CLEANUP, then IRP_MJ_CLOSE when no reference is left (io_file.h); other
// objects as KxProcessCloseHandle. STATUS_INVALID_HANDLE for a handle that is not open.
NTSTATUS KxProcessClose(PEPROCESS process, HANDLE handle);

// Waits on `count` events of `process` (1..MAXIMUM_WAIT_OBJECTS handles) until any
// (waitAll FALSE) or all of them are signalled, for up to `timeoutMs` of kernel time
// (KX_INFINITE: forever). Results: STATUS_WAIT_0 + the index of the event that ended
// a wait for any; STATUS_SUCCESS when all were; STATUS_TIMEOUT; STATUS_INVALID_PARAMETER
// for a count out of range; STATUS_INVALID_PARAMETER_MIX for an event named twice in a
// wait for all; the failure to reference a handle (STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH for a handle that is not an event, STATUS_ACCESS_DENIED
// without SYNCHRONIZE). The events stay referenced during the wait: closing a handle
// meanwhile does not end it.
NTSTATUS KxProcessWaitForEvents(PEPROCESS process, ULONG count, const HANDLE* handles, BOOLEAN waitAll,
                                ULONG timeoutMs);
