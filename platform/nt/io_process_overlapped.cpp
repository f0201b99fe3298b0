// Overlapped device control for a process (process_io.h): requests that stay pending in
// the driver, their end on the I/O completion thread, and their cancellation.
//
// A request's IRP carries a completion routine of ours at its top that takes it back
// (STATUS_MORE_PROCESSING_REQUIRED), so the driver may complete it from any thread at
// any IRQL. What follows needs PASSIVE_LEVEL and the process's context (copying buffered
// output into the process, the caller's callback, releasing the file, which may send
// IRP_MJ_CLOSE): the routine queues the request for the completion thread, which is the
// part Windows does in an APC of the requesting thread. A request the driver completes
// before its dispatch routine returned is finished by the submitting thread itself.
//
// Each request is listed in its process (KxProcess::ioRequests) from before it reaches
// the driver until it is finished; the list is what cancels walk and what the end of
// the process waits to see empty. The IRP stays allocated while listed, so a cancel
// that holds the process lock may always pass it to IoCancelIrp.
#include <chrono>
#include <thread>

#include "platform/nt/io_file_internal.h"
#include "platform/nt/mdl.h"
#include "platform/nt/process_internal.h"
#include "platform/nt/user_memory.h"

using namespace kalix::nt::io;

namespace {

constexpr ULONG kRequestTag = KX_TAG("IoOv");
constexpr ULONG kBufferTag = KX_TAG("IoOb");
// How long the end of a process waits for its cancelled requests before it calls the
// driver that holds one broken.
constexpr auto kRundownLimit = std::chrono::seconds(60);

// OverlappedRequest::state
constexpr LONG kSubmitting = 0; // the submitting thread has not yet returned from IoCallDriver
constexpr LONG kPending = 1;    // it has: the completion thread finishes the request
constexpr LONG kCompleted = 2;  // completed while submitting: the submitter finishes it

struct OverlappedRequest {
    OverlappedRequest* nextDone; // in the completion queue
    PIRP irp;
    PEPROCESS process; // referenced
    FileBody* file;    // referenced
    PKEVENT event;     // referenced, or nullptr
    ULONG_PTR key;
    PVOID systemBuffer; // pool, or nullptr
    PVOID output;       // the caller's output (buffered requests copy back into it)
    ULONG outputLength;
    bool callerBuffers;
    bool copyBack; // buffered: output goes back at the end
    ULONG ioControlCode;
    KX_IO_COMPLETION completion;
    volatile LONG state;
    volatile LONG completed; // the driver completed the IRP: nothing left to cancel
};

// ---- The completion thread ----

struct CompletionThread {
    std::mutex control; // guards starting and stopping
    bool running = false;
    std::thread thread;
    KSPIN_LOCK lock; // guards the queue and `stop`
    OverlappedRequest* head = nullptr;
    OverlappedRequest* tail = nullptr;
    bool stop = false;
    KEVENT wake; // synchronization event: something was queued
};

CompletionThread& TheCompletionThread() {
    static CompletionThread completion;
    return completion;
}

void Finish(OverlappedRequest* request, bool submitter);

void RunCompletionThread() {
    CompletionThread& completion = TheCompletionThread();
    for (;;) {
        KeWaitForSingleObject(&completion.wake, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            KIRQL irql;
            KeAcquireSpinLock(&completion.lock, &irql);
            OverlappedRequest* request = completion.head;
            const bool stop = completion.stop;
            if (request != nullptr) {
                completion.head = request->nextDone;
                if (completion.head == nullptr) {
                    completion.tail = nullptr;
                }
            }
            KeReleaseSpinLock(&completion.lock, irql);
            if (request == nullptr) {
                if (stop) {
                    return;
                }
                break;
            }
            Finish(request, false);
        }
    }
}

void StartCompletionThread() {
    CompletionThread& completion = TheCompletionThread();
    std::lock_guard lock(completion.control);
    if (completion.running) {
        return;
    }
    KeInitializeSpinLock(&completion.lock);
    KeInitializeEvent(&completion.wake, SynchronizationEvent, FALSE);
    completion.head = nullptr;
    completion.tail = nullptr;
    completion.stop = false;
    completion.thread = std::thread(RunCompletionThread);
    completion.running = true;
}

// Any IRQL up to DISPATCH_LEVEL.
void Queue(OverlappedRequest* request) {
    CompletionThread& completion = TheCompletionThread();
    request->nextDone = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&completion.lock, &irql);
    if (completion.tail != nullptr) {
        completion.tail->nextDone = request;
    } else {
        completion.head = request;
    }
    completion.tail = request;
    KeReleaseSpinLock(&completion.lock, irql);
    KeSetEvent(&completion.wake, IO_NO_INCREMENT, FALSE);
}

NTSTATUS RequestCompleted(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    (void)irp;
    auto* request = static_cast<OverlappedRequest*>(context);
    InterlockedExchange(&request->completed, 1);
    if (InterlockedCompareExchange(&request->state, kCompleted, kSubmitting) != kSubmitting) {
        Queue(request);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- Building and ending requests ----

void Release(OverlappedRequest* request) {
    if (request->irp != nullptr) {
        PMDL mdl = request->irp->MdlAddress;
        request->irp->MdlAddress = nullptr;
        while (mdl != nullptr) {
            PMDL next = mdl->Next;
            if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
                MmUnlockPages(mdl);
            }
            IoFreeMdl(mdl);
            mdl = next;
        }
        IoFreeIrp(request->irp);
    }
    if (request->systemBuffer != nullptr) {
        ExFreePoolWithTag(request->systemBuffer, kBufferTag);
    }
    if (request->event != nullptr) {
        ObDereferenceObject(request->event);
    }
    PEPROCESS process = request->process;
    FileBody* file = request->file;
    ExFreePoolWithTag(request, kRequestTag);
    ObDereferenceObject(file); // may be the last reference: IRP_MJ_CLOSE goes now
    ObDereferenceObject(process);
}

bool Exiting(PEPROCESS process) {
    std::lock_guard lock(process->lock);
    return process->exiting;
}

void Unlist(OverlappedRequest* request) {
    PEPROCESS process = request->process;
    std::lock_guard lock(process->lock);
    auto& list = process->ioRequests;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == request) {
            list.erase(it);
            break;
        }
    }
    process->ioIdle.notify_all();
}

// The end of a completed request; `submitter`: on the submitting thread, which reports
// the result itself.
void Finish(OverlappedRequest* request, bool submitter) {
    PIRP irp = request->irp;
    NTSTATUS status = irp->IoStatus.Status;
    const ULONG_PTR information = irp->IoStatus.Information;
    const bool delivered = !Exiting(request->process);
    if (request->copyBack && !IsErrorStatus(status) && information > 0) {
        if (information > request->outputLength) {
            KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCompleteRequest",
                             "device control 0x%08X completed by %s with Information %llu, more than its "
                             "%u-byte output buffer",
                             request->ioControlCode,
                             DriverNameOf(request->file->target) != nullptr
                                 ? DriverNameOf(request->file->target)
                                 : "(kernel)",
                             static_cast<unsigned long long>(information), request->outputLength);
        }
        if (request->callerBuffers) {
            std::memcpy(request->output, request->systemBuffer, information);
        } else if (delivered) {
            KxProcessContextScope context(request->process);
            if (!NT_SUCCESS(KxCopyToUser(request->output, request->systemBuffer, information))) {
                status = STATUS_ACCESS_VIOLATION;
            }
        }
    }
    irp->IoStatus.Status = status;
    if (!submitter && request->completion.complete != nullptr) {
        request->completion.complete(request->completion.context, status, information,
                                     delivered ? TRUE : FALSE);
    }
    if (request->event != nullptr && delivered) {
        KeSetEvent(request->event, IO_NO_INCREMENT, FALSE);
    }
    if (!submitter) {
        Unlist(request);
        Release(request);
    }
}

// Fills the request's buffers and IRP as its method asks, in the process's context.
NTSTATUS PrepareBuffers(OverlappedRequest* request, const KX_DEVICE_CONTROL& control, ULONG method) {
    PIRP irp = request->irp;
    if (method == METHOD_NEITHER) {
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer = control.input;
        irp->UserBuffer = control.output;
        return STATUS_SUCCESS;
    }
    const bool direct = method != METHOD_BUFFERED;
    const ULONG size =
        direct ? control.inputLength
               : (control.inputLength > control.outputLength ? control.inputLength : control.outputLength);
    if (size > 0) {
        request->systemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag);
        if (request->systemBuffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(request->systemBuffer, size);
    }
    if (control.inputLength > 0) {
        if (request->callerBuffers) {
            if (control.input == nullptr) {
                return STATUS_ACCESS_VIOLATION;
            }
            std::memcpy(request->systemBuffer, control.input, control.inputLength);
        } else if (!NT_SUCCESS(KxCopyFromUser(request->systemBuffer, control.input, control.inputLength))) {
            return STATUS_ACCESS_VIOLATION;
        }
    }
    irp->AssociatedIrp.SystemBuffer = request->systemBuffer;
    irp->UserBuffer = control.output;
    if (!direct) {
        if (!request->callerBuffers && !NT_SUCCESS(ProbeForWrite(control.output, control.outputLength, 1))) {
            return STATUS_ACCESS_VIOLATION;
        }
        if (request->callerBuffers && control.outputLength > 0 && control.output == nullptr) {
            return STATUS_ACCESS_VIOLATION;
        }
        irp->Flags |= IRP_BUFFERED_IO | (control.outputLength > 0 ? IRP_INPUT_OPERATION : 0);
        request->copyBack = control.outputLength > 0;
        return STATUS_SUCCESS;
    }
    irp->Flags |= IRP_BUFFERED_IO;
    if (control.outputLength == 0) {
        return STATUS_SUCCESS;
    }
    if (control.output == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    PMDL mdl = IoAllocateMdl(control.output, control.outputLength, FALSE, FALSE, irp);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = MmProbeAndLockPages(mdl, request->callerBuffers ? KernelMode : UserMode,
                                                method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    return status == STATUS_NOT_SUPPORTED ? status : (NT_SUCCESS(status) ? status : STATUS_ACCESS_VIOLATION);
}

void Rundown(PEPROCESS process) {
    CancelProcessRequests(process, nullptr, 0);
    std::unique_lock lock(process->lock);
    if (!process->ioIdle.wait_for(lock, kRundownLimit, [&] { return process->ioRequests.empty(); })) {
        auto* request = static_cast<OverlappedRequest*>(process->ioRequests.front());
        PDEVICE_OBJECT device = request->file->target;
        KxBugCheckFormat(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "KxTerminateProcess",
                         "process %s ended with device control 0x%08X (IRP %p) still pending in driver %s "
                         "after it was cancelled",
                         process->name, request->ioControlCode, static_cast<void*>(request->irp),
                         DriverNameOf(device) != nullptr ? DriverNameOf(device) : "(kernel)");
    }
}

} // namespace

namespace kalix::nt::io {

ULONG CancelProcessRequests(PEPROCESS process, PFILE_OBJECT file, ULONG_PTR key) {
    ULONG cancelled = 0;
    std::lock_guard lock(process->lock);
    for (void* entry : process->ioRequests) {
        auto* request = static_cast<OverlappedRequest*>(entry);
        if ((file == nullptr || &request->file->file == file) && (key == 0 || request->key == key) &&
            InterlockedCompareExchange(&request->completed, 0, 0) == 0) {
            IoCancelIrp(request->irp);
            ++cancelled;
        }
    }
    return cancelled;
}

void StopCompletionThread() {
    CompletionThread& completion = TheCompletionThread();
    std::lock_guard lock(completion.control);
    if (!completion.running) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&completion.lock, &irql);
    completion.stop = true;
    KeReleaseSpinLock(&completion.lock, irql);
    KeSetEvent(&completion.wake, IO_NO_INCREMENT, FALSE);
    completion.thread.join();
    completion.running = false;
}

} // namespace kalix::nt::io

NTSTATUS KxProcessDeviceControlOverlapped(PEPROCESS process, const KX_DEVICE_CONTROL& control,
                                          PIO_STATUS_BLOCK ioStatus) {
    kalix::nt::RequireKernel("KxProcessDeviceControlOverlapped");
    KxAssertPassive("KxProcessDeviceControlOverlapped");
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = 0;
    auto fail = [&](NTSTATUS status) {
        ioStatus->Status = status;
        return status;
    };
    const ULONG method = METHOD_FROM_CTL_CODE(control.ioControlCode);
    const bool callerBuffers = (control.flags & KX_IO_CALLER_BUFFERS) != 0;
    if (process == nullptr || (control.flags & ~KX_IO_CALLER_BUFFERS) != 0) {
        return fail(STATUS_INVALID_PARAMETER);
    }
    PVOID object = nullptr;
    NTSTATUS status = KxProcessReferenceObjectByHandle(
        process, control.file, AccessOfCode(control.ioControlCode), *IoFileObjectType, UserMode, &object);
    if (!NT_SUCCESS(status)) {
        return fail(status);
    }
    PVOID event = nullptr;
    if (control.event != nullptr) {
        status = KxProcessReferenceObjectByHandle(process, control.event, EVENT_MODIFY_STATE,
                                                  *ExEventObjectType, UserMode, &event);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(object);
            return fail(status);
        }
    }
    auto* request = static_cast<OverlappedRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(OverlappedRequest), kRequestTag));
    if (request == nullptr) {
        if (event != nullptr) {
            ObDereferenceObject(event);
        }
        ObDereferenceObject(object);
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    ObReferenceObject(process);
    *request = OverlappedRequest{};
    request->process = process;
    request->file = BodyOf(object);
    request->event = static_cast<PKEVENT>(event);
    request->key = control.key;
    request->output = control.output;
    request->outputLength = control.outputLength;
    request->callerBuffers = callerBuffers;
    request->ioControlCode = control.ioControlCode;
    request->completion = control.completion;
    request->state = kSubmitting;

    KxProcessContextScope context(process);
    request->irp =
        BuildControlRequest(request->file, control.ioControlCode, control.inputLength, control.outputLength);
    status =
        request->irp == nullptr ? STATUS_INSUFFICIENT_RESOURCES : PrepareBuffers(request, control, method);
    if (NT_SUCCESS(status) && DeviceDeleted(request->file->target)) {
        status = STATUS_DELETE_PENDING;
    }
    if (NT_SUCCESS(status) && callerBuffers && method == METHOD_NEITHER) {
        // The caller built these buffers, and every address inside them, itself: the
        // driver takes them as a kernel component's.
        request->irp->RequestorMode = KernelMode;
    }
    if (NT_SUCCESS(status)) {
        std::lock_guard lock(process->lock);
        if (process->exiting) {
            status = STATUS_PROCESS_IS_TERMINATING;
        } else {
            process->ioRequests.push_back(request);
        }
    }
    if (!NT_SUCCESS(status)) {
        Release(request);
        return fail(status);
    }
    StartCompletionThread();
    kalix::nt::SetProcessIoRundown(Rundown);
    if (request->event != nullptr) {
        KeResetEvent(request->event);
    }
    request->irp->Flags &= ~IRP_SYNCHRONOUS_API;
    IoSetCompletionRoutine(request->irp, RequestCompleted, request, TRUE, TRUE, TRUE);
    IoCallDriver(request->file->target, request->irp);
    if (InterlockedCompareExchange(&request->state, kPending, kSubmitting) == kSubmitting) {
        return STATUS_PENDING;
    }
    // Completed before the driver returned: the result is the call's.
    Finish(request, true);
    ioStatus->Status = request->irp->IoStatus.Status;
    ioStatus->Information = request->irp->IoStatus.Information;
    Unlist(request);
    Release(request);
    return ioStatus->Status;
}

NTSTATUS KxProcessCancelIo(PEPROCESS process, HANDLE fileHandle, ULONG_PTR key, ULONG* cancelled) {
    kalix::nt::RequireKernel("KxProcessCancelIo");
    KxAssertPassive("KxProcessCancelIo");
    *cancelled = 0;
    if (process == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID object = nullptr;
    if (fileHandle != nullptr) {
        const NTSTATUS status =
            KxProcessReferenceObjectByHandle(process, fileHandle, 0, *IoFileObjectType, UserMode, &object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *cancelled = CancelProcessRequests(process, object != nullptr ? &BodyOf(object)->file : nullptr, key);
    if (object != nullptr) {
        ObDereferenceObject(object);
    }
    return STATUS_SUCCESS;
}
