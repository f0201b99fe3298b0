// The completion routines of the OUT, IN and MIDI IN transfers. Each returns
// STATUS_MORE_PROCESSING_REQUIRED: the IRP stays the engine's and is sent again.
#include "engine/core/engine_periods.h"
#include "engine/packing/packet_layout.h"
#include "engine/packing/packing_routines.h"
#include "engine/stream/stream_internal.h"
#include "shared/shared_access.h"

namespace {

// A request ends for good when its IRP failed, the device is gone or a stop is under way.
bool RequestEnds(PIRP irp, const STREAM_REQUEST* request) {
    return !NT_SUCCESS(irp->IoStatus.Status) || request->urb.UrbHeader.Status == USBD_STATUS_DEVICE_GONE ||
           InterlockedCompareExchange(&request->stream->stopping, 0, 0) != 0;
}

// Sends the request again; a stop that began meanwhile retires it instead, so no IRP is
// resubmitted behind the cancel.
void Resubmit(STREAM_REQUEST* request) {
    ENGINE_STREAM* stream = request->stream;
    KIRQL irql;
    KeAcquireSpinLock(&stream->retireLock, &irql);
    if (InterlockedCompareExchange(&stream->stopping, 0, 0) != 0) {
        KeReleaseSpinLock(&stream->retireLock, irql);
        RetireStreamRequest(stream);
        return;
    }
    // A stop waits for this count before it cancels, so IoCancelIrp never meets IoReuseIrp.
    ++stream->resubmitting;
    KeReleaseSpinLock(&stream->retireLock, irql);
    IoReuseIrp(request->irp, STATUS_PENDING);
    SubmitStreamRequest(request);
    KeAcquireSpinLock(&stream->retireLock, &irql);
    --stream->resubmitting;
    KeReleaseSpinLock(&stream->retireLock, irql);
}

// Under the direction's lock; readers elsewhere load the pair without it.
void CountCompletion(ULONGLONG& count, ULONGLONG& ticks, LONGLONG started) {
    const LONGLONG spent = KeQueryPerformanceCounter(nullptr).QuadPart - started;
    kalix::StoreShared(ticks, kalix::LoadShared(ticks) + static_cast<ULONGLONG>(spent > 0 ? spent : 0));
    kalix::StoreShared(count, kalix::LoadShared(count) + 1);
}

void PackTransfer(STREAM_ENGINE* se, STREAM_REQUEST* request) {
    ENGINE_CONTEXT* engine = se->engine;
    RingBuffer* ring = &engine->m_OutAudioRingBuffer;
    PACKING_PARAMETERS state{};
    state.Source = se->outVectorState;
    SaveVectorState(&state);
    const ULONG packets = request->length / STREAM_OUT_PACKET_BYTES;
    for (ULONG i = 0; i < packets; ++i) {
        UCHAR* packet = request->buffer + static_cast<SIZE_T>(i) * STREAM_OUT_PACKET_BYTES;
        kalix::RingRegions slot;
        const bool staged = kalix::RingGetReadRegions(ring, AUDIO_SLOT_BYTES, &slot) ==
                                static_cast<int32_t>(AUDIO_SLOT_BYTES) &&
                            slot.firstCount == static_cast<int32_t>(AUDIO_SLOT_BYTES);
        PACKING_PARAMETERS pack{};
        pack.Source = staged ? slot.first : const_cast<SampleWord*>(engine->silenceBlock);
        pack.Destination = packet;
        PackOutputPacket(&pack);
        FillPacketControlBytes(se, packet);
        if (staged) {
            kalix::RingAdvanceRead(ring, AUDIO_SLOT_BYTES);
        }
    }
    RestoreVectorState(&state);
}

void UnpackTransfer(STREAM_ENGINE* se, STREAM_REQUEST* request, ULONG received) {
    RingBuffer* ring = &se->engine->m_InAudioRingBuffer;
    PACKING_PARAMETERS state{};
    state.Source = se->inVectorState;
    SaveVectorState(&state);
    // Only whole packets that arrived: a short transfer leaves stale bytes behind them.
    const ULONG packets = received / STREAM_IN_PACKET_BYTES;
    for (ULONG i = 0; i < packets; ++i) {
        UCHAR* packet = request->buffer + static_cast<SIZE_T>(i) * STREAM_IN_PACKET_BYTES;
        kalix::RingRegions slot;
        if (kalix::RingGetWriteRegions(ring, AUDIO_SLOT_BYTES, &slot) !=
                static_cast<int32_t>(AUDIO_SLOT_BYTES) ||
            slot.firstCount != static_cast<int32_t>(AUDIO_SLOT_BYTES)) {
            continue; // no whole free slot: the packet is dropped
        }
        for (ULONG half = 0; half < 2; ++half) {
            PACKING_PARAMETERS unpack{};
            unpack.Source = packet + half * IN_BLOCK_BYTES;
            unpack.Destination = static_cast<UCHAR*>(slot.first) + half * IN_BLOCK_BYTES;
            UnpackInputBlock(&unpack);
        }
        kalix::RingAdvanceWrite(ring, AUDIO_SLOT_BYTES);
    }
    RestoreVectorState(&state);
}

// The OUT completion's part of the output period, with the output lock held: the
// transfer packed from the staged slots, sent again and counted.
struct OUT_TRANSFER {
    STREAM_REQUEST* request;
    LONGLONG started; // performance counter at completion entry
};

void SendOutTransfer(ENGINE_CONTEXT*, PVOID context) {
    auto* transfer = static_cast<OUT_TRANSFER*>(context);
    STREAM_ENGINE* se = transfer->request->stream->owner;
    PackTransfer(se, transfer->request);
    Resubmit(transfer->request);
    CountCompletion(se->outCompletions, se->outCompletionTicks, transfer->started);
}

} // namespace

NTSTATUS AudioOutComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<STREAM_REQUEST*>(context);
    ENGINE_STREAM* stream = request->stream;
    if (RequestEnds(irp, request)) {
        RetireStreamRequest(stream);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    OUT_TRANSFER transfer{request, KeQueryPerformanceCounter(nullptr).QuadPart};
    RunOutputCompletion(stream->owner->engine, SendOutTransfer, &transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS AudioInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<STREAM_REQUEST*>(context);
    ENGINE_STREAM* stream = request->stream;
    // Other URB errors leave the buffer to be processed as it arrived.
    if (RequestEnds(irp, request)) {
        RetireStreamRequest(stream);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    STREAM_ENGINE* se = stream->owner;
    ENGINE_CONTEXT* engine = se->engine;
    ULONG received = request->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (received > request->length) {
        received = request->length;
    }
    const LONGLONG started = KeQueryPerformanceCounter(nullptr).QuadPart;
    KeAcquireSpinLockAtDpcLevel(&engine->inputLock);
    UnpackTransfer(se, request, received);
    RunInputPeriods(engine);
    Resubmit(request);
    CountCompletion(se->inCompletions, se->inCompletionTicks, started);
    KeReleaseSpinLockFromDpcLevel(&engine->inputLock);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS MidiInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<STREAM_REQUEST*>(context);
    ENGINE_STREAM* stream = request->stream;
    if (RequestEnds(irp, request)) {
        RetireStreamRequest(stream);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    STREAM_ENGINE* se = stream->owner;
    KeAcquireSpinLockAtDpcLevel(&se->engine->midiInLock);
    TakeMidiInBytes(se, request->buffer, request->urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
    Resubmit(request);
    KeReleaseSpinLockFromDpcLevel(&se->engine->midiInLock);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void StreamCompletionStatistics(const STREAM_ENGINE* se, STREAM_COMPLETION_STATISTICS* statistics) {
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    const double perTick = frequency.QuadPart > 0 ? 1.0 / static_cast<double>(frequency.QuadPart) : 0.0;
    statistics->outCompletions = kalix::LoadShared(se->outCompletions);
    statistics->outSeconds = static_cast<double>(kalix::LoadShared(se->outCompletionTicks)) * perTick;
    statistics->inCompletions = kalix::LoadShared(se->inCompletions);
    statistics->inSeconds = static_cast<double>(kalix::LoadShared(se->inCompletionTicks)) * perTick;
}
