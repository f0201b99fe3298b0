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
NTSTATUS KxProcessDeviceControl(PEPROCESS process, HANDLE fileHandle, ULONG ioControlCode, PVOID inputBuffer,
                                ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                PIO_STATUS_BLOCK ioStatus);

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
