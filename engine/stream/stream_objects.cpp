// Stream objects: creation with their requests, StartStreams, StopStreams and the cancel
// of one stream.
#include <atomic>

#include "engine/packing/packet_layout.h"
#include "engine/stream/stream_internal.h"
#include "shared/shared_access.h"

namespace {

// Shared by every device: two stops never proceed at once, on any device.
std::atomic<LONG> g_StopInProgress{0};

ULONG TransferFlags(STREAM_KIND kind) {
    return kind == STREAM_AUDIO_OUT ? 0 : USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
}

PIO_COMPLETION_ROUTINE CompletionFor(STREAM_KIND kind) {
    switch (kind) {
    case STREAM_AUDIO_OUT:
        return AudioOutComplete;
    case STREAM_AUDIO_IN:
        return AudioInComplete;
    default:
        return MidiInComplete;
    }
}

PIRP* IrpSlot(STREAM_ENGINE* se, STREAM_KIND kind, ULONG index) {
    return kind == STREAM_MIDI_IN ? &se->midiInIrp : &se->irps[kind][index];
}

// The IRP of [kind][index]: the kept one made fresh, or a new one.
PIRP TakeIrp(STREAM_ENGINE* se, STREAM_KIND kind, ULONG index) {
    PIRP* slot = IrpSlot(se, kind, index);
    if (*slot != nullptr) {
        IoReuseIrp(*slot, STATUS_PENDING);
        return *slot;
    }
    *slot = IoAllocateIrp(static_cast<CCHAR>(se->lowerDevice->StackSize + 1), FALSE);
    return *slot;
}

void PrepareBuffer(STREAM_KIND kind, UCHAR* buffer, ULONG length) {
    if (kind != STREAM_AUDIO_OUT) {
        RtlZeroMemory(buffer, length);
        return;
    }
    for (ULONG offset = 0; offset + STREAM_OUT_PACKET_BYTES <= length; offset += STREAM_OUT_PACKET_BYTES) {
        SilenceOutPacket(buffer + offset);
    }
}

ENGINE_STREAM* CreateStreamObject(STREAM_ENGINE* se, STREAM_KIND kind, USBD_PIPE_HANDLE pipe) {
    auto* stream = static_cast<ENGINE_STREAM*>(
        ExAllocatePoolWithTag(se->poolType, sizeof(ENGINE_STREAM), ENGINE_BUFFER_TAG));
    if (stream == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(stream, sizeof *stream);
    stream->owner = se;
    stream->kind = kind;
    stream->deviceObject = se->deviceObject;
    stream->pipe = pipe;
    KeInitializeEvent(&stream->completionEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&stream->retireLock);
    return stream;
}

void FreeStreamObject(ENGINE_STREAM* stream) {
    for (STREAM_REQUEST*& request : stream->requests) {
        if (request != nullptr) {
            ExFreePoolWithTag(request, ENGINE_BUFFER_TAG);
            request = nullptr;
        }
    }
    ExFreePoolWithTag(stream, ENGINE_BUFFER_TAG);
}

// Creates the stream's requests and submits them. The result is that of the last
// request; requests already submitted stay in flight either way.
NTSTATUS SubmitRequests(STREAM_ENGINE* se, ENGINE_STREAM* stream) {
    const ULONG count = stream->kind == STREAM_MIDI_IN ? 1 : se->engine->settings.irpBuffers;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        auto* request = static_cast<STREAM_REQUEST*>(
            ExAllocatePoolWithTag(se->poolType, sizeof(STREAM_REQUEST), ENGINE_BUFFER_TAG));
        if (request == nullptr) {
            result = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        RtlZeroMemory(request, sizeof *request);
        request->index = i;
        request->stream = stream;
        stream->requests[i] = request;
        stream->requestCount = i + 1;
        request->irp = TakeIrp(se, stream->kind, i);
        if (request->irp == nullptr) {
            result = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        switch (stream->kind) {
        case STREAM_AUDIO_OUT:
            request->buffer = se->outBuffers[i];
            request->length = count * STREAM_OUT_PACKET_BYTES;
            break;
        case STREAM_AUDIO_IN:
            request->buffer = se->inBuffers[i];
            request->length = count * STREAM_IN_PACKET_BYTES;
            break;
        case STREAM_MIDI_IN:
            request->buffer = se->midiInBuffer;
            request->length = MIDI_IN_TRANSFER_BYTES;
            break;
        }
        PrepareBuffer(stream->kind, request->buffer, request->length);
        InterlockedIncrement(&stream->pending);
        const NTSTATUS status = SubmitStreamRequest(request);
        result = NT_SUCCESS(status) ? STATUS_SUCCESS : status;
    }
    return result;
}

// Creates a stream on `pipe` after resetting the pipe. *created is null when nothing is
// pending afterwards (the object is discarded).
NTSTATUS OpenStream(STREAM_ENGINE* se, STREAM_KIND kind, USBD_PIPE_HANDLE pipe, ENGINE_STREAM** created) {
    *created = nullptr;
    StreamUsbResetPipe(se->usb, pipe);
    ENGINE_STREAM* stream = CreateStreamObject(se, kind, pipe);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = SubmitRequests(se, stream);
    if (stream->pending == 0) {
        FreeStreamObject(stream);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    *created = stream;
    return status;
}

// Cancels the stream's requests and waits for them to retire; true when all did (the
// object and its buffers are then the engine's alone).
bool CancelStream(ENGINE_STREAM* stream) {
    KIRQL irql;
    KeAcquireSpinLock(&stream->retireLock, &irql);
    InterlockedExchange(&stream->stopping, 1);
    // Completions already past their stop check finish their resubmission first.
    while (stream->resubmitting != 0) {
        KeReleaseSpinLock(&stream->retireLock, irql);
        KeStallExecutionProcessor(10);
        KeAcquireSpinLock(&stream->retireLock, &irql);
    }
    KeReleaseSpinLock(&stream->retireLock, irql);
    for (ULONG i = 0; i < stream->requestCount; ++i) {
        STREAM_REQUEST* request = stream->requests[i];
        if (request != nullptr && request->irp != nullptr) {
            IoCancelIrp(request->irp);
        }
    }
    for (ULONG i = 0; i < STREAM_STOP_STALLS; ++i) {
        KeStallExecutionProcessor(100);
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -STREAM_STOP_WAIT_100NS;
    for (ULONG i = 0; i < STREAM_STOP_WAITS; ++i) {
        if (InterlockedCompareExchange(&stream->pending, 0, 0) == 0) {
            break;
        }
        if (KeWaitForSingleObject(&stream->completionEvent, Executive, KernelMode, FALSE, &timeout) ==
                STATUS_SUCCESS &&
            InterlockedCompareExchange(&stream->pending, 0, 0) != 0) {
            // Set by a request that failed while the stream was still being started:
            // others are in flight, so wait for the event again.
            KeClearEvent(&stream->completionEvent);
        }
    }
    KeClearEvent(&stream->completionEvent);
    if (InterlockedCompareExchange(&stream->pending, 0, 0) != 0) {
        // A request the lower driver never gave back still points at this object: keep it
        // rather than let a late completion touch freed memory.
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "UsbStopStream ERROR REQUESTS STILL PENDING\n");
        return false;
    }
    // The last retirer may still be inside KeSetEvent: wait for it to let go of the object.
    KeAcquireSpinLock(&stream->retireLock, &irql);
    KeReleaseSpinLock(&stream->retireLock, irql);
    return true;
}

// Only once every request has retired are the buffers the engine's again: until then the
// device fills or plays a queued one and a completion packs its own.
void SilenceBuffers(const ENGINE_STREAM* stream) {
    for (ULONG i = 0; i < stream->requestCount; ++i) {
        const STREAM_REQUEST* request = stream->requests[i];
        if (request != nullptr && request->irp != nullptr) {
            PrepareBuffer(stream->kind, request->buffer, request->length);
        }
    }
}

// The meters of both completions look at the stream pointers under their locks.
void PublishStream(STREAM_ENGINE* se, ENGINE_STREAM** slot, ENGINE_STREAM* stream) {
    KIRQL outputIrql;
    KIRQL inputIrql;
    KeAcquireSpinLock(&se->engine->outputLock, &outputIrql);
    KeAcquireSpinLock(&se->engine->inputLock, &inputIrql);
    *slot = stream;
    KeReleaseSpinLock(&se->engine->inputLock, inputIrql);
    KeReleaseSpinLock(&se->engine->outputLock, outputIrql);
}

NTSTATUS OpenAndPublish(STREAM_ENGINE* se, STREAM_KIND kind, USBD_PIPE_HANDLE pipe, ENGINE_STREAM** slot) {
    ENGINE_STREAM* stream = nullptr;
    const NTSTATUS status = OpenStream(se, kind, pipe, &stream);
    PublishStream(se, slot, stream);
    return status;
}

} // namespace

NTSTATUS SubmitStreamRequest(STREAM_REQUEST* request) {
    ENGINE_STREAM* stream = request->stream;
    UsbBuildInterruptOrBulkTransferRequest(&request->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           stream->pipe, request->buffer, nullptr, request->length,
                                           TransferFlags(stream->kind), nullptr);
    PIRP irp = request->irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &request->urb;
    IoSetCompletionRoutine(irp, CompletionFor(stream->kind), request, TRUE, TRUE, TRUE);
    return IoCallDriver(stream->owner->lowerDevice, irp);
}

void RetireStreamRequest(ENGINE_STREAM* stream) {
    // The count reaches zero only under the lock, so the canceller, which frees the object
    // once it sees zero, first waits here for the event to be set.
    KIRQL irql;
    KeAcquireSpinLock(&stream->retireLock, &irql);
    if (InterlockedDecrement(&stream->pending) == 0) {
        KeSetEvent(&stream->completionEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&stream->retireLock, irql);
}

BOOLEAN StreamObjectsExist(const STREAM_ENGINE* se) {
    const ENGINE_CONTEXT* engine = se->engine;
    return engine->outStream != nullptr || engine->inStream != nullptr || engine->midiInStream != nullptr;
}

void SetRunning(STREAM_ENGINE* se, BOOLEAN running) {
    se->engine->running = running;
    StreamUsbSetRunning(se->usb, running);
}

void ClearRunningWhenNoStream(STREAM_ENGINE* se) {
    if (!StreamObjectsExist(se)) {
        SetRunning(se, FALSE);
    }
}

NTSTATUS StartStreams(STREAM_ENGINE* se) {
    ENGINE_CONTEXT* engine = se->engine;
    if (StreamUsbFirmwareUpdateRunning(se->usb)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                   "UsbStartStream ERROR FIRMWARE UPDATE IS RUNNING !!!!\n");
        return STATUS_INVALID_PARAMETER;
    }
    if (StreamObjectsExist(se)) {
        return STATUS_INVALID_PARAMETER;
    }
    // No completion runs, but control requests (SubmitOutputHalf, the activation result)
    // look at these from other threads.
    kalix::StoreShared(engine->bankConsumed, 0);
    kalix::StoreShared(engine->currentBank, 0);
    for (auto& kindCounters : engine->linkPeriodCounters) {
        for (ULONGLONG& counter : kindCounters) {
            kalix::StoreShared(counter, 0);
        }
    }
    kalix::StoreShared(engine->preRollCounter, 0);
    kalix::StoreShared(engine->statusBlock->asioLiveness, 0u);

    STREAM_PIPES pipes;
    StreamUsbScanPipes(se->usb, &pipes);
    if (pipes.pipeCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (pipes.audioIn != nullptr) {
        status = OpenAndPublish(se, STREAM_AUDIO_IN, pipes.audioIn, &engine->inStream);
        if (engine->inStream == nullptr) {
            return status;
        }
    }
    if (pipes.midiIn != nullptr) {
        RtlZeroMemory(se->midiInBuffer, MIDI_IN_TRANSFER_BYTES);
        status = OpenAndPublish(se, STREAM_MIDI_IN, pipes.midiIn, &engine->midiInStream);
        if (engine->midiInStream == nullptr) {
            return status;
        }
    }
    if (pipes.audioOut != nullptr) {
        status = OpenAndPublish(se, STREAM_AUDIO_OUT, pipes.audioOut, &engine->outStream);
        if (!NT_SUCCESS(status) || engine->outStream == nullptr) {
            StopStreams(se);
            ClearRunningWhenNoStream(se);
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        SetRunning(se, TRUE);
    } else if (pipes.audioIn != nullptr) {
        SetRunning(se, TRUE);
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    EngineCoreZeroPeaks(engine);
    return status;
}

NTSTATUS StopStreams(STREAM_ENGINE* se) {
    ENGINE_CONTEXT* engine = se->engine;
    EngineCoreZeroPeaks(engine);
    if (g_StopInProgress.exchange(1, std::memory_order_acq_rel) != 0) {
        return STATUS_PENDING;
    }
    for (ENGINE_STREAM** slot : {&engine->outStream, &engine->inStream, &engine->midiInStream}) {
        ENGINE_STREAM* stream = *slot;
        if (stream == nullptr) {
            continue;
        }
        // Published while it is cancelled, so that a start meanwhile finds it. Silenced
        // and unpublished under the locks, so that whoever finds it there (ResetBuffers,
        // the meters) finds it alive and its buffers not being rewritten.
        const bool retired = CancelStream(stream);
        ENGINE_LOCKS locks;
        EngineCoreLockPeriods(engine, FALSE, &locks);
        if (retired) {
            SilenceBuffers(stream);
        }
        *slot = nullptr;
        EngineCoreUnlockPeriods(engine, &locks);
        if (retired) {
            FreeStreamObject(stream);
        }
    }
    EngineCoreZeroPeaks(engine);
    g_StopInProgress.store(0, std::memory_order_release);
    return STATUS_SUCCESS;
}
