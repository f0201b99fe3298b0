// Request builders and the synchronous send-and-wait helper.
#include <algorithm>
#include <string>

#include "platform/nt/io_internal.h"

using namespace kalix::nt::io;

namespace {

// Sets up a system buffer of `size` bytes holding `length` bytes from `input`.
bool AttachSystemBuffer(PIRP irp, ULONG size, const void* input, ULONG inputLength) {
    // A size of zero attaches no buffer and sets no flags. SystemBuffer then stays as
    // IoAllocateIrp left it.
    if (size == 0) {
        return true;
    }
    void* buffer = ExAllocatePoolWithTag(NonPagedPool, size, kIrpBufferTag);
    if (buffer == nullptr) {
        return false;
    }
    // The buffer is zeroed first, so the part past the copied input starts as zeros.
    std::memset(buffer, 0, size);
    if (inputLength > 0) {
        std::memcpy(buffer, input, inputLength);
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    // IRP_DEALLOCATE_BUFFER tells FinishThreadedIrp to free this buffer with kIrpBufferTag when
    // the IRP completes.
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
}

// kIrpThreaded makes IoCompleteRequest end the IRP in FinishThreadedIrp. That function copies
// output, fills `ioStatus`, frees the IRP, then sets `event`. It also makes KxCallDriverAndWait
// refuse the IRP.
void MakeThreaded(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
    irp->Kx.Origin |= kIrpThreaded;
    irp->UserEvent = event;
    irp->UserIosb = ioStatus;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
}

// Refusals are logged and return nullptr, the same result as a failed allocation.
PIRP Refuse(const char* where, const std::string& why) {
    KxKernelLog(std::string(where) + ": " + why);
    return nullptr;
}

// The completion routine for KxCallDriverAndWait. STATUS_MORE_PROCESSING_REQUIRED stops
// IoCompleteRequest here, so the IRP stays alive for the waiting caller to read and free.
NTSTATUS SignalAndTakeBack(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    (void)deviceObject;
    (void)irp;
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
    constexpr const char* where = "IoBuildDeviceIoControlRequest";
    KxAssertIrqlAtMost(DISPATCH_LEVEL, where);
    if (deviceObject == nullptr) {
        return Refuse(where, "no device object");
    }
    const ULONG method = METHOD_FROM_CTL_CODE(ioControlCode);
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        return Refuse(where, "direct-method control codes need MDLs, which this kernel does not build");
    }
    if ((inputLength > 0 && inputBuffer == nullptr) || (outputLength > 0 && outputBuffer == nullptr)) {
        return Refuse(where, "a buffer length without its buffer");
    }
    // One stack location is allocated per device in the target's stack.
    PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    // IoCallDriver moves down to this location, so the first driver finds these parameters as its
    // current location.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    if (method == METHOD_BUFFERED) {
        // Both directions share one buffer of the larger length. For example, input 16 and output
        // 64 give a 64-byte buffer whose first 16 bytes are the input and the rest zero.
        if (!AttachSystemBuffer(irp, std::max(inputLength, outputLength), inputBuffer, inputLength)) {
            ReleaseIrpMemory(irp);
            return nullptr;
        }
        if (outputLength > 0) {
            // IRP_INPUT_OPERATION and Kx.OutputBufferLength let FinishThreadedIrp copy at most
            // `outputLength` bytes back to UserBuffer.
            irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->Kx.OutputBufferLength = outputLength;
    } else {
        // For METHOD_NEITHER, the caller's input pointer goes to the driver as is.
        next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    }
    irp->UserBuffer = outputBuffer;
    MakeThreaded(irp, event, ioStatus);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER startingOffset, PKEVENT event,
                                  PIO_STATUS_BLOCK ioStatus) {
    constexpr const char* where = "IoBuildSynchronousFsdRequest";
    KxAssertIrqlAtMost(DISPATCH_LEVEL, where);
    if (deviceObject == nullptr) {
        return Refuse(where, "no device object");
    }
    const bool transfer = majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE;
    if (!transfer && majorFunction != IRP_MJ_FLUSH_BUFFERS && majorFunction != IRP_MJ_SHUTDOWN &&
        majorFunction != IRP_MJ_PNP && majorFunction != IRP_MJ_POWER) {
        return Refuse(where, "major function " + std::to_string(majorFunction) + " is not built here");
    }
    if (transfer && (deviceObject->Flags & DO_DIRECT_IO) != 0) {
        return Refuse(
            where, "reads and writes of a DO_DIRECT_IO device need MDLs, which this kernel does not build");
    }
    if (transfer && length > 0 && buffer == nullptr) {
        return Refuse(where, "a buffer length without its buffer");
    }
    PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(majorFunction);
    if (transfer) {
        next->Parameters.Read.Length = length;
        // A null offset means byte offset 0.
        next->Parameters.Read.ByteOffset.QuadPart = startingOffset != nullptr ? startingOffset->QuadPart : 0;
        if ((deviceObject->Flags & DO_BUFFERED_IO) != 0) {
            const bool read = majorFunction == IRP_MJ_READ;
            // A read copies nothing in but sizes the buffer for the result. A write copies the
            // whole caller buffer.
            if (!AttachSystemBuffer(irp, length, buffer, read ? 0 : length)) {
                ReleaseIrpMemory(irp);
                return nullptr;
            }
            if (read) {
                irp->Flags |= IRP_INPUT_OPERATION;
                irp->Kx.OutputBufferLength = length;
            }
        }
        // Devices with neither buffered nor direct I/O get the caller's buffer itself through
        // UserBuffer.
        irp->UserBuffer = buffer;
    }
    MakeThreaded(irp, event, ioStatus);
    return irp;
}

// Not threaded: the caller sends it with KxCallDriverAndWait and frees it. The status is preset so
// that a stack which never handles `minor` returns STATUS_NOT_SUPPORTED.
PIRP KxBuildPnpIrp(PDEVICE_OBJECT deviceObject, UCHAR minor) {
    KxAssertIrqlAtMost(DISPATCH_LEVEL, "KxBuildPnpIrp");
    if (deviceObject == nullptr) {
        return Refuse("KxBuildPnpIrp", "no device object");
    }
    PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    irp->RequestorMode = KernelMode;
    return irp;
}

NTSTATUS KxCallDriverAndWait(PDEVICE_OBJECT deviceObject, PIRP irp) {
    KxAssertPassive("KxCallDriverAndWait");
    RequireLiveIrp(irp, "KxCallDriverAndWait", DRIVER_VERIFIER_IOMANAGER_VIOLATION);
    if ((irp->Kx.Origin & kIrpThreaded) != 0) {
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "KxCallDriverAndWait",
                         "IRP %p was built by an IoBuild* function: wait on its own event instead",
                         static_cast<void*>(irp));
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine is invoked on success, error and cancel, so `done` is set by every completion.
    IoSetCompletionRoutine(irp, SignalAndTakeBack, &done, TRUE, TRUE, TRUE);
    const NTSTATUS status = IoCallDriver(deviceObject, irp);
    // Any status other than STATUS_PENDING means completion already ran on this thread, so `done`
    // must already be set.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    } else if (KeReadStateEvent(&done) == 0) {
        // Waiting would hang forever, and returning would leave the completion
        // routine with a dead event.
        KxBugCheckFormat(
            DRIVER_VERIFIER_IOMANAGER_VIOLATION, "KxCallDriverAndWait",
            "the stack of device %p (driver %s) returned 0x%08X for IRP %p without completing it "
            "or returning STATUS_PENDING",
            static_cast<void*>(deviceObject),
            DriverNameOf(deviceObject) != nullptr ? DriverNameOf(deviceObject) : "(kernel)",
            static_cast<unsigned>(status), static_cast<void*>(irp));
    }
    // The IRP is still allocated because SignalAndTakeBack held it back. Its status is read here
    // and freeing it is left to the caller.
    return irp->IoStatus.Status;
}
