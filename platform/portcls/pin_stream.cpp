// A pin's stream requests: the client buffers of write (render) and read (capture)
// requests, locked and handed to the miniport's stream as mappings that never cross a
// page, their release and completion in order, cancellation and the stream's service.
#include <cstring>

#include "platform/nt/mdl.h"
#include "platform/nt/time.h"
#include "platform/nt/user_memory.h"
#include "platform/portcls/portcls_internal.h"

namespace {

// Pieces handed to the stream never cross a boundary of this size, counted from the client's own
// address.
constexpr ULONG kPageBytes = 4096;

// A piece starts Waiting, becomes Out when GetMapping hands it to the stream, and Released when
// ReleaseMapping or RevokeOutstanding takes it back.
enum class MappingState : UCHAR { Waiting, Out, Released };

// One piece of a request's buffer: offset is counted from the request's data, and tag is the
// stream's tag passed to GetMapping, which ReleaseMapping looks it up by.
struct PC_STREAM_MAPPING {
    PVOID tag;
    ULONG offset;
    ULONG bytes;
    MappingState state;
};

} // namespace

// Allocated with one mappings entry per piece past the header. nextMapping indexes the next piece
// to hand out, outstanding counts pieces in the Out state, and bytesDone sums the bytes of
// released pieces. The request is reported as Information.
struct PC_STREAM_REQUEST {
    LIST_ENTRY link;
    PIRP irp;
    CPortPin* pin; // referenced while the request is queued
    PMDL mdl;
    UCHAR* data; // the kernel address of the client's buffer
    ULONG length;
    KSSTREAM_HEADER* kernelHeader; // the caller's header, for a kernel-mode request
    ULONG mappingCount;
    ULONG nextMapping;
    ULONG outstanding;
    ULONG bytesDone;
    bool cancelled;
    bool owned; // the cancel routine is cleared or has run: the queue completes it
    PC_STREAM_MAPPING mappings[1];
};

namespace {

// Nothing is held by the stream, and either every piece was handed out (and, since none is out,
// released) or the request is cancelled.
bool Finished(const PC_STREAM_REQUEST* request) {
    return request->outstanding == 0 && (request->cancelled || request->nextMapping == request->mappingCount);
}

// Counts the pages the range touches. For example, data at page offset 4000 with length 200 gives
// (4000 + 200 + 4095) / 4096 = 2 pieces.
ULONG PiecesOf(const UCHAR* data, ULONG length) {
    const ULONG offset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data) % kPageBytes);
    return (offset + length + kPageBytes - 1) / kPageBytes;
}

// For requests refused before being marked pending: no bytes are reported, and the status is
// returned so the caller can pass it straight back.
NTSTATUS CompleteAtOnce(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// mdl is non-null only once its pages are locked, since a failed probe frees and clears it.
// Unlocking is therefore done only for a locked MDL.
void FreeRequest(PC_STREAM_REQUEST* request) {
    if (request->mdl != nullptr) {
        MmUnlockPages(request->mdl);
        IoFreeMdl(request->mdl);
    }
    ExFreePoolWithTag(request, kPcTagStream);
}

} // namespace

// The cancel spin lock is dropped first, because the pin's handler takes queueLock_ and may call
// into the stream. The request was stored in DriverContext[0] before the cancel routine was set.
void PcCancelStreamRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
    (void)deviceObject;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* request = static_cast<PC_STREAM_REQUEST*>(irp->Tail.Overlay.DriverContext[0]);
    request->pin->CancelStreamRequest(irp);
}

// Validates, locks and splits the client's buffer before queuing it. Each failure before
// IoMarkIrpPending completes the IRP at once with its status; after that the call always returns
// STATUS_PENDING. A write on a capture pin or a read on a render pin is refused.
NTSTATUS CPortPin::SubmitStreamRequest(PIRP irp, bool write) {
    const IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    void* userHeader = location->Parameters.DeviceIoControl.Type3InputBuffer;
    if (write == capture_) {
        return CompleteAtOnce(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (inputLength < sizeof(KSSTREAM_HEADER) || userHeader == nullptr) {
        return CompleteAtOnce(irp, STATUS_INVALID_PARAMETER);
    }
    const bool user = irp->RequestorMode == UserMode;
    KSSTREAM_HEADER header;
    if (user) {
        // The header is copied once, so every later check and use reads the same values that were
        // validated.
        const NTSTATUS copied = KxCopyFromUser(&header, userHeader, sizeof header);
        if (!NT_SUCCESS(copied)) {
            return CompleteAtOnce(irp, copied);
        }
    } else {
        std::memcpy(&header, userHeader, sizeof header);
    }
    // A write sends DataUsed bytes; a read offers FrameExtent bytes to be filled.
    const ULONG length = write ? header.DataUsed : header.FrameExtent;
    if (header.Size != sizeof(KSSTREAM_HEADER) || header.Data == nullptr || length == 0 ||
        length > KX_MAX_STREAM_REQUEST_BYTES || (write && header.DataUsed > header.FrameExtent)) {
        return CompleteAtOnce(irp, STATUS_INVALID_PARAMETER);
    }
    if (stream_ == nullptr) {
        return CompleteAtOnce(irp, STATUS_DEVICE_NOT_READY);
    }
    const ULONG pieces = PiecesOf(static_cast<const UCHAR*>(header.Data), length);
    const SIZE_T bytes = offsetof(PC_STREAM_REQUEST, mappings) + pieces * sizeof(PC_STREAM_MAPPING);
    auto* request =
        static_cast<PC_STREAM_REQUEST*>(ExAllocatePoolWithTag(PcNonPagedPool(), bytes, kPcTagStream));
    if (request == nullptr) {
        return CompleteAtOnce(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(request, 0, bytes);
    request->mdl = IoAllocateMdl(header.Data, length, FALSE, FALSE, nullptr);
    NTSTATUS status = request->mdl != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        // A write only lets the device read the client's buffer, while a read lets it write into
        // it.
        status = MmProbeAndLockPages(request->mdl, irp->RequestorMode, write ? IoReadAccess : IoWriteAccess);
        if (!NT_SUCCESS(status)) {
            IoFreeMdl(request->mdl);
            request->mdl = nullptr;
        }
    }
    if (NT_SUCCESS(status)) {
        request->data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(request->mdl, 0));
        status = request->data != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        FreeRequest(request);
        return CompleteAtOnce(irp, status);
    }
    request->irp = irp;
    request->pin = this;
    request->length = length;
    request->kernelHeader = user ? nullptr : static_cast<KSSTREAM_HEADER*>(userHeader);
    // Pieces follow the pages of the client's address, as scatter/gather entries would.
    ULONG offset = 0;
    // For example, with data at page offset 4000 and length 200, room is 96. This yields pieces
    // {0, 96} and {96, 104}.
    ULONG room = kPageBytes - static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(header.Data) % kPageBytes);
    for (ULONG i = 0; i < pieces; ++i) {
        const ULONG piece = length - offset < room ? length - offset : room;
        request->mappings[i] = PC_STREAM_MAPPING{nullptr, offset, piece, MappingState::Waiting};
        offset += piece;
        room = kPageBytes;
    }
    request->mappingCount = pieces;
    irp->Tail.Overlay.DriverContext[0] = request;
    AddRef();
    IoMarkIrpPending(irp);

    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    InsertTailList(&requests_, &request->link);
    (void)IoSetCancelRoutine(irp, PcCancelStreamRequest);
    // If the IRP was cancelled before the routine was set and the routine is taken back here, the
    // request is marked cancelled and owned. TakeFinished then completes it once it reaches the
    // head of the queue. If the routine was already taken, PcCancelStreamRequest handles it.
    const bool cancelNow = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (cancelNow) {
        request->cancelled = true;
        request->owned = true;
    }
    // An earlier GetMapping found nothing. The stream is told once, outside queueLock_ but under
    // the pin's lock, that a mapping is now available.
    const bool tell = wantsMapping_ && !cancelNow;
    if (tell) {
        wantsMapping_ = false;
    }
    LIST_ENTRY done;
    InitializeListHead(&done);
    TakeFinished(&done);
    KeReleaseSpinLock(&queueLock_, irql);
    CompleteRequests(&done);
    if (tell) {
        Lock();
        if (stream_ != nullptr) {
            stream_->MappingAvailable();
        }
        Unlock();
    }
    return STATUS_PENDING;
}

// Every output is cleared first, so a failure leaves zeroes. The first request in queue order that
// is neither cancelled nor fully handed out gives its next piece. When no request can,
// wantsMapping_ is set so the next submit notifies the stream.
NTSTATUS CPortPin::GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress,
                              PULONG byteCount, PULONG flags) {
    if (virtualAddress == nullptr || byteCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *virtualAddress = nullptr;
    *byteCount = 0;
    if (flags != nullptr) {
        *flags = 0;
    }
    if (physicalAddress != nullptr) {
        physicalAddress->QuadPart = 0;
    }
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    NTSTATUS status = STATUS_NOT_FOUND;
    for (LIST_ENTRY* entry = requests_.Flink; entry != &requests_; entry = entry->Flink) {
        auto* request = CONTAINING_RECORD(entry, PC_STREAM_REQUEST, link);
        if (request->cancelled || request->nextMapping == request->mappingCount) {
            continue;
        }
        PC_STREAM_MAPPING& mapping = request->mappings[request->nextMapping++];
        mapping.tag = tag;
        mapping.state = MappingState::Out;
        request->outstanding++;
        *virtualAddress = request->data + mapping.offset;
        *byteCount = mapping.bytes;
        if (physicalAddress != nullptr) {
            physicalAddress->QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(*virtualAddress));
        }
        // The last piece of a request ends its packet.
        if (flags != nullptr && request->nextMapping == request->mappingCount) {
            *flags = 1;
        }
        status = STATUS_SUCCESS;
        break;
    }
    if (status == STATUS_NOT_FOUND) {
        wantsMapping_ = true;
    }
    KeReleaseSpinLock(&queueLock_, irql);
    return status;
}

// Releases the first Out piece carrying this tag, searching requests in queue order. Its bytes
// count toward the request's result. STATUS_INVALID_PARAMETER is returned when no Out piece has
// the tag. Finished requests at the head are then completed.
NTSTATUS CPortPin::ReleaseMapping(PVOID tag) {
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (LIST_ENTRY* entry = requests_.Flink; entry != &requests_ && status != STATUS_SUCCESS;
         entry = entry->Flink) {
        auto* request = CONTAINING_RECORD(entry, PC_STREAM_REQUEST, link);
        for (ULONG i = 0; i < request->nextMapping; ++i) {
            PC_STREAM_MAPPING& mapping = request->mappings[i];
            if (mapping.state == MappingState::Out && mapping.tag == tag) {
                mapping.state = MappingState::Released;
                request->outstanding--;
                request->bytesDone += mapping.bytes;
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    LIST_ENTRY done;
    InitializeListHead(&done);
    TakeFinished(&done);
    KeReleaseSpinLock(&queueLock_, irql);
    CompleteRequests(&done);
    return status;
}

// Leaves the queue untouched; the end of a packet is signalled only through GetMapping's flags.
NTSTATUS CPortPin::TerminatePacket() {
    return STATUS_SUCCESS;
}

// Called with queueLock_ held. Requests leave only from the head and stop at the first unfinished
// one, so completion follows submission order. If the cancel routine cannot be reclaimed, that
// routine owns the request, and the scan stops there.
void CPortPin::TakeFinished(LIST_ENTRY* done) {
    while (!IsListEmpty(&requests_)) {
        auto* request = CONTAINING_RECORD(requests_.Flink, PC_STREAM_REQUEST, link);
        if (!Finished(request)) {
            return;
        }
        // A request whose cancel routine was taken is finished by that routine.
        if (!request->owned) {
            if (IoSetCancelRoutine(request->irp, nullptr) == nullptr) {
                return;
            }
            request->owned = true;
        }
        RemoveEntryList(&request->link);
        InsertTailList(done, &request->link);
    }
}

// Called without queueLock_. A request counts as whole only when all its pieces were handed out
// and it was not cancelled; otherwise it fails with STATUS_CANCELLED yet still reports bytesDone.
// The pin is read before the request is freed, and its reference from submit is dropped after
// completion.
void CPortPin::CompleteRequests(LIST_ENTRY* done) {
    while (!IsListEmpty(done)) {
        auto* request = CONTAINING_RECORD(RemoveHeadList(done), PC_STREAM_REQUEST, link);
        PIRP irp = request->irp;
        CPortPin* pin = request->pin;
        const bool whole = request->nextMapping == request->mappingCount && !request->cancelled;
        if (request->kernelHeader != nullptr && pin->capture_) {
            request->kernelHeader->DataUsed = request->bytesDone;
        }
        irp->IoStatus.Status = whole ? STATUS_SUCCESS : STATUS_CANCELLED;
        irp->IoStatus.Information = request->bytesDone;
        FreeRequest(request);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        pin->Release();
    }
}

// Marking the request owned keeps TakeFinished from trying to reclaim the cancel routine. A
// request that still has pieces out, for example one cancelled above PASSIVE_LEVEL, stays queued
// and skipped by GetMapping until those pieces come back.
void CPortPin::CancelStreamRequest(PIRP irp) {
    auto* request = static_cast<PC_STREAM_REQUEST*>(irp->Tail.Overlay.DriverContext[0]);
    // Keeps the pin while its lock may be taken below.
    AddRef();
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    request->cancelled = true;
    request->owned = true;
    const bool revoke = request->outstanding > 0;
    KeReleaseSpinLock(&queueLock_, irql);
    // The stream lets go of the request's mappings at PASSIVE_LEVEL; a cancel at a higher
    // level leaves them to the next state change or the pin's shutdown.
    if (revoke && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        Lock();
        RevokeOutstanding(request);
        Unlock();
    }
    LIST_ENTRY done;
    InitializeListHead(&done);
    KeAcquireSpinLock(&queueLock_, &irql);
    if (request->outstanding == 0) {
        // Out of order: a cancelled request does not wait for those before it.
        RemoveEntryList(&request->link);
        InsertTailList(&done, &request->link);
    }
    TakeFinished(&done);
    KeReleaseSpinLock(&queueLock_, irql);
    CompleteRequests(&done);
    Release();
}

// With only null, this processes every request that has pieces out, one per round; with a request,
// it processes just that one. The tag range spans the first through the last Out piece in hand-out
// order, and RevokeMappings is called outside queueLock_. Revoked pieces add nothing to bytesDone.
// Each target ends with outstanding at zero, so it is not picked again.
void CPortPin::RevokeOutstanding(PC_STREAM_REQUEST* only) {
    if (stream_ == nullptr) {
        return;
    }
    for (;;) {
        // One request at a time: the stream is told the tag range of that request.
        PVOID firstTag = nullptr;
        PVOID lastTag = nullptr;
        PC_STREAM_REQUEST* target = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&queueLock_, &irql);
        for (LIST_ENTRY* entry = requests_.Flink; entry != &requests_ && target == nullptr;
             entry = entry->Flink) {
            auto* request = CONTAINING_RECORD(entry, PC_STREAM_REQUEST, link);
            if ((only != nullptr && request != only) || request->outstanding == 0) {
                continue;
            }
            target = request;
            for (ULONG i = 0; i < request->nextMapping; ++i) {
                if (request->mappings[i].state == MappingState::Out) {
                    if (firstTag == nullptr) {
                        firstTag = request->mappings[i].tag;
                    }
                    lastTag = request->mappings[i].tag;
                }
            }
        }
        KeReleaseSpinLock(&queueLock_, irql);
        if (target == nullptr) {
            return;
        }
        ULONG revoked = 0;
        (void)stream_->RevokeMappings(firstTag, lastTag, &revoked);
        // Whatever the stream said, it holds none of them now.
        KeAcquireSpinLock(&queueLock_, &irql);
        for (ULONG i = 0; i < target->nextMapping; ++i) {
            if (target->mappings[i].state == MappingState::Out) {
                target->mappings[i].state = MappingState::Released;
            }
        }
        target->outstanding = 0;
        target->cancelled = true;
        KeReleaseSpinLock(&queueLock_, irql);
        if (only != nullptr) {
            return;
        }
    }
}

// After revoking, every queued request is cancelled. Those owned by the queue with nothing out are
// completed regardless of position. A request whose cancel routine cannot be reclaimed is left for
// that routine.
void CPortPin::FlushStreamRequests() {
    RevokeOutstanding(nullptr);
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    for (LIST_ENTRY* entry = requests_.Flink; entry != &requests_;) {
        auto* request = CONTAINING_RECORD(entry, PC_STREAM_REQUEST, link);
        entry = entry->Flink;
        request->cancelled = true;
        if (!request->owned && IoSetCancelRoutine(request->irp, nullptr) != nullptr) {
            request->owned = true;
        }
        if (request->owned && request->outstanding == 0) {
            RemoveEntryList(&request->link);
            InsertTailList(&done, &request->link);
        }
    }
    // Prevents a later submit from sending a stale MappingAvailable.
    wantsMapping_ = false;
    KeReleaseSpinLock(&queueLock_, irql);
    CompleteRequests(&done);
}

// The stream is taken and servicesRunning_ is counted under queueLock_, but Service runs without
// the lock. After WaitForServices closes servicesOpen_, new calls return at once.
void CPortPin::RequestService() {
    KIRQL irql;
    KeAcquireSpinLock(&queueLock_, &irql);
    PMINIPORTWAVEPCISTREAM stream = servicesOpen_ ? stream_ : nullptr;
    if (stream != nullptr) {
        servicesRunning_++;
    }
    KeReleaseSpinLock(&queueLock_, irql);
    if (stream == nullptr) {
        return;
    }
    stream->Service();
    KeAcquireSpinLock(&queueLock_, &irql);
    servicesRunning_--;
    KeReleaseSpinLock(&queueLock_, irql);
}

// Closes the gate for new services, then polls until no service is running and no request remains
// queued. Because it waits with KeDelayExecutionThread, the caller must be at a level where the
// thread can wait.
void CPortPin::WaitForServices() {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&queueLock_, &irql);
        servicesOpen_ = false;
        const bool idle = servicesRunning_ == 0 && IsListEmpty(&requests_);
        KeReleaseSpinLock(&queueLock_, irql);
        if (idle) {
            return;
        }
        // A service or a cancel routine still runs on another processor.
        LARGE_INTEGER interval;
        interval.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}
