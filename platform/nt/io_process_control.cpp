// Device control and closing for a process (process_io.h).
#include "platform/nt/io_file_internal.h"
#include "platform/nt/mdl.h"
#include "platform/nt/user_memory.h"

using namespace kalix::nt::io;

namespace kalix::nt::io {

// Tests the NTSTATUS severity field in the top two bits, where 3 means error. For example,
// 0xC0000005 >> 30 is 3, an error, while a warning such as 0x80000005 gives 2 and does not count.
bool IsErrorStatus(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// Reads the required-access field of the control code (bits 14 and 15) and maps each bit to the
// matching file right. For example, 3 gives FILE_READ_DATA | FILE_WRITE_DATA, and FILE_ANY_ACCESS
// (0) gives 0, so any handle to the file passes the reference check.
ACCESS_MASK AccessOfCode(ULONG ioControlCode) {
    const ULONG access = (ioControlCode >> 14) & 3;
    return ((access & FILE_READ_ACCESS) != 0 ? FILE_READ_DATA : 0) |
           ((access & FILE_WRITE_ACCESS) != 0 ? FILE_WRITE_DATA : 0);
}

// Fills the next stack location, which is the one the target driver sees as its own. The request
// is marked synchronous and user-mode. On success the caller owns the IRP and must free it or pass
// it to Send.
PIRP BuildControlRequest(FileBody* body, ULONG ioControlCode, ULONG inputLength, ULONG outputLength) {
    PIRP irp = IoAllocateIrp(body->target->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = &body->file;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    // Plain assignment, so the callers add their buffering flags after this returns.
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &body->file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return irp;
}

} // namespace kalix::nt::io

namespace {

// Allocation and free must use the same tag.
constexpr ULONG kSystemBufferTag = KX_TAG("IoUb");

bool IsError(NTSTATUS status) {
    return IsErrorStatus(status);
}

// The caller's input readable and its output writable: STATUS_ACCESS_VIOLATION, or
// STATUS_INSUFFICIENT_RESOURCES for a range longer than the process can move.
NTSTATUS ProbeCallerBuffers(PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer, ULONG outputLength) {
    // The write probe runs only after the input passed its probe.
    NTSTATUS status = ProbeForRead(inputBuffer, inputLength, 1);
    if (NT_SUCCESS(status)) {
        status = ProbeForWrite(outputBuffer, outputLength, 1);
    }
    // Every other failure is reported as STATUS_ACCESS_VIOLATION.
    if (NT_SUCCESS(status) || status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }
    return STATUS_ACCESS_VIOLATION;
}

// Sends the request and waits; *information receives the driver's Information.
NTSTATUS Send(FileBody* body, PIRP irp, ULONG_PTR* information) {
    // The IRP is never sent here, so it is freed here, and *information is left as it was.
    if (DeviceDeleted(body->target)) {
        IoFreeIrp(irp);
        return STATUS_DELETE_PENDING;
    }
    const NTSTATUS status = KxCallDriverAndWait(body->target, irp);
    *information = irp->IoStatus.Information;
    // Send owns the IRP from the call on and frees it on both paths, after Information has been
    // read.
    IoFreeIrp(irp);
    return status;
}

// METHOD_BUFFERED, in the process's context.
NTSTATUS ControlBuffered(FileBody* body, ULONG ioControlCode, PVOID inputBuffer, ULONG inputLength,
                         PVOID outputBuffer, ULONG outputLength, ULONG_PTR* information) {
    // The caller's ranges are checked before the system buffer is taken, so a length that
    // its memory does not back (or that its process cannot move) costs no memory.
    if (const NTSTATUS probed = ProbeCallerBuffers(inputBuffer, inputLength, outputBuffer, outputLength);
        !NT_SUCCESS(probed)) {
        return probed;
    }
    // Input and output share one system buffer, so it takes the larger length. For example, input
    // 16 and output 64 give a 64-byte buffer.
    const ULONG size = inputLength > outputLength ? inputLength : outputLength;
    PVOID system = nullptr;
    // With both lengths zero, no buffer is taken and SystemBuffer stays nullptr.
    if (size > 0) {
        system = ExAllocatePoolWithTag(NonPagedPool, size, kSystemBufferTag);
        if (system == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Zeroed so that bytes the input does not fill hold zeros rather than earlier pool
        // contents, which the copy back could otherwise pass to the caller.
        RtlZeroMemory(system, size);
    }
    // Every exit after the allocation goes through release, so the buffer is freed exactly once.
    auto release = [&](NTSTATUS status) {
        if (system != nullptr) {
            ExFreePoolWithTag(system, kSystemBufferTag);
        }
        return status;
    };
    // Either the input copy or the renewed write check failing ends the call before any IRP
    // exists.
    if (!NT_SUCCESS(KxCopyFromUser(system, inputBuffer, inputLength)) ||
        !NT_SUCCESS(ProbeForWrite(outputBuffer, outputLength, 1))) {
        return release(STATUS_ACCESS_VIOLATION);
    }
    PIRP irp = BuildControlRequest(body, ioControlCode, inputLength, outputLength);
    if (irp == nullptr) {
        return release(STATUS_INSUFFICIENT_RESOURCES);
    }
    irp->AssociatedIrp.SystemBuffer = system;
    // IRP_INPUT_OPERATION marks that data flows back, so it is set only when there is output.
    irp->Flags |= IRP_BUFFERED_IO | (outputLength > 0 ? IRP_INPUT_OPERATION : 0);
    irp->UserBuffer = outputBuffer;
    NTSTATUS status = Send(body, irp, information);
    // Warnings still copy back: a status of warning severity such as 0x80000005 is not an error
    // here, and its Information bytes reach the caller.
    if (!IsError(status) && *information > 0) {
        // A driver claiming more bytes than the output holds stops the system. For example, a
        // 12-byte Information against an 8-byte buffer.
        if (*information > outputLength) {
            KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCompleteRequest",
                             "device control 0x%08X completed by %s with Information %llu, more than its "
                             "%u-byte output buffer",
                             ioControlCode,
                             DriverNameOf(body->target) != nullptr ? DriverNameOf(body->target) : "(kernel)",
                             static_cast<unsigned long long>(*information), outputLength);
        }
        // A failed copy replaces the status, but *information keeps the driver's count.
        if (!NT_SUCCESS(KxCopyToUser(outputBuffer, system, *information))) {
            status = STATUS_ACCESS_VIOLATION;
        }
    }
    return release(status);
}

// METHOD_IN_DIRECT / METHOD_OUT_DIRECT, in the process's context: the input through a
// system buffer, the output locked for the request's life.
NTSTATUS ControlDirect(FileBody* body, ULONG ioControlCode, PVOID inputBuffer, ULONG inputLength,
                       PVOID outputBuffer, ULONG outputLength, ULONG_PTR* information) {
    // Only the input is probed here; the output range is checked by MmProbeAndLockPages below.
    if (const NTSTATUS probed = ProbeCallerBuffers(inputBuffer, inputLength, nullptr, 0);
        !NT_SUCCESS(probed)) {
        return probed;
    }
    PVOID system = nullptr;
    // Sized to the input alone and not zeroed, because a successful copy overwrites all of it.
    if (inputLength > 0) {
        system = ExAllocatePoolWithTag(NonPagedPool, inputLength, kSystemBufferTag);
        if (system == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    PIRP irp = nullptr;
    // Pages are unlocked only when locking succeeded, since a failed MmProbeAndLockPages leaves
    // the MDL unlocked. `irp` is captured by reference, so the IRP built later is freed too.
    auto release = [&](NTSTATUS status) {
        if (irp != nullptr) {
            if (PMDL mdl = irp->MdlAddress) {
                if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
                    MmUnlockPages(mdl);
                }
                IoFreeMdl(mdl);
                irp->MdlAddress = nullptr;
            }
            IoFreeIrp(irp);
        }
        if (system != nullptr) {
            ExFreePoolWithTag(system, kSystemBufferTag);
        }
        return status;
    };
    if (!NT_SUCCESS(KxCopyFromUser(system, inputBuffer, inputLength))) {
        return release(STATUS_ACCESS_VIOLATION);
    }
    irp = BuildControlRequest(body, ioControlCode, inputLength, outputLength);
    if (irp == nullptr) {
        return release(STATUS_INSUFFICIENT_RESOURCES);
    }
    irp->AssociatedIrp.SystemBuffer = system;
    // The system buffer carries only input; the output travels through the MDL, so
    // IRP_INPUT_OPERATION is not set.
    irp->Flags |= IRP_BUFFERED_IO;
    irp->UserBuffer = outputBuffer;
    if (outputLength > 0) {
        if (outputBuffer == nullptr) {
            return release(STATUS_ACCESS_VIOLATION);
        }
        // Passing the IRP attaches the MDL to irp->MdlAddress, which is where release finds it.
        PMDL mdl = IoAllocateMdl(outputBuffer, outputLength, FALSE, FALSE, irp);
        if (mdl == nullptr) {
            return release(STATUS_INSUFFICIENT_RESOURCES);
        }
        // IN_DIRECT lets the driver read the locked output range, and any other direct method lets
        // it write there.
        const NTSTATUS locked = MmProbeAndLockPages(
            mdl, UserMode,
            METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        if (!NT_SUCCESS(locked)) {
            // STATUS_NOT_SUPPORTED passes through unchanged; any other locking failure becomes
            // STATUS_ACCESS_VIOLATION.
            return release(locked == STATUS_NOT_SUPPORTED ? locked : STATUS_ACCESS_VIOLATION);
        }
    }
    // Checked after locking, so the release here also unlocks the pages.
    if (DeviceDeleted(body->target)) {
        return release(STATUS_DELETE_PENDING);
    }
    // The pages stay locked until the driver has returned and release runs.
    const NTSTATUS status = KxCallDriverAndWait(body->target, irp);
    *information = irp->IoStatus.Information;
    return release(status);
}

// METHOD_NEITHER: the driver reaches the caller's memory itself.
NTSTATUS ControlNeither(FileBody* body, ULONG ioControlCode, PVOID inputBuffer, ULONG inputLength,
                        PVOID outputBuffer, ULONG outputLength, ULONG_PTR* information) {
    // No probing or copying happens; the caller's addresses go to the driver as given, with a
    // user-mode requestor.
    PIRP irp = BuildControlRequest(body, ioControlCode, inputLength, outputLength);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
    return Send(body, irp, information);
}

} // namespace

// The file is referenced through the process's handle with the access its control code needs, then
// dispatched by transfer method inside the process's context. A null process leaves status at
// STATUS_INVALID_PARAMETER.
NTSTATUS KxProcessDeviceControl(PEPROCESS process, HANDLE fileHandle, ULONG ioControlCode, PVOID inputBuffer,
                                ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                PIO_STATUS_BLOCK ioStatus) {
    kalix::nt::RequireKernel("KxProcessDeviceControl");
    KxAssertPassive("KxProcessDeviceControl");
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // The low two bits of the code select the method.
    const ULONG method = METHOD_FROM_CTL_CODE(ioControlCode);
    PVOID object = nullptr;
    if (process != nullptr) {
        status = KxProcessReferenceObjectByHandle(process, fileHandle, AccessOfCode(ioControlCode),
                                                  *IoFileObjectType, UserMode, &object);
    }
    if (NT_SUCCESS(status)) {
        // The scope lasts to the end of the block, so the dereference below also runs in the
        // process's context.
        KxProcessContextScope context(process);
        if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
            status = ControlDirect(BodyOf(object), ioControlCode, inputBuffer, inputLength, outputBuffer,
                                   outputLength, &information);
        } else {
            // Method 3, METHOD_NEITHER, is the only one left for ControlNeither.
            status = method == METHOD_BUFFERED
                         ? ControlBuffered(BodyOf(object), ioControlCode, inputBuffer, inputLength,
                                           outputBuffer, outputLength, &information)
                         : ControlNeither(BodyOf(object), ioControlCode, inputBuffer, inputLength,
                                          outputBuffer, outputLength, &information);
        }
        ObDereferenceObject(object); // may be the last reference: then the file ends here
    }
    // ioStatus is optional. When given, it gets the failure status too, with Information still 0.
    if (ioStatus != nullptr) {
        ioStatus->Status = status;
        ioStatus->Information = information;
    }
    return status;
}

// Takes its own reference before closing the handle, so the object outlives the handle's removal
// while its cleanup is sent.
NTSTATUS KxProcessClose(PEPROCESS process, HANDLE handle) {
    kalix::nt::RequireKernel("KxProcessClose");
    KxAssertPassive("KxProcessClose");
    if (process == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID object = nullptr;
    // No access check and no type filter, so handles of any object type can be closed here.
    NTSTATUS status = KxProcessReferenceObjectByHandle(process, handle, 0, nullptr, KernelMode, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = KxProcessCloseHandle(process, handle);
    // A file has one handle, so closing it is the file's cleanup; of two threads closing
    // the same handle only the one whose close succeeded sends it.
    if (NT_SUCCESS(status) && KxObjectType(object) == *IoFileObjectType && BodyOf(object)->opened != 0) {
        // Its pending requests are cancelled first; they keep the file until they end,
        // so IRP_MJ_CLOSE follows the last of them.
        CancelProcessRequests(process, &BodyOf(object)->file, 0);
        SendCleanup(BodyOf(object));
    }
    // Dropping this reference may end the object.
    ObDereferenceObject(object);
    return status;
}
