// CreateSharedBuffer and SetChannelBuffer: the ASIO client's shared buffers and the
// channel buffer entries that point into them. Shared buffers and their keys belong to
// the process that created them: a key names a buffer of the calling process only.
#include "engine/control/control_internal.h"
#include "platform/nt/process.h"
#include "platform/nt/user_memory.h"

namespace {

namespace cr = kalix::control_request;

// Enough for the ASIO client of eight devices (three times 64 KiB each).
constexpr ULONG kMaxSharedBufferBytes = 8 * 196608;
// The engine reads and writes up to this many samples of a channel half at its stride.
constexpr ULONGLONG kChannelHalfSamples = 1024;

// The completions read the table under the output lock (ASIO submission) and the input
// lock (capture delivery); no completion holds both, so taking both cannot deadlock.
void StoreChannelBuffer(ENGINE_CONTEXT* engine, ULONG direction, ULONG channel, ULONG half,
                        SampleWord* address, LONG stride) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    KeAcquireSpinLockAtDpcLevel(&engine->inputLock);
    ENGINE_CHANNEL_BUFFER& entry = engine->channelBuffers[KIND_ASIO][direction][channel][half];
    entry.address = address;
    entry.stride = stride;
    KeReleaseSpinLockFromDpcLevel(&engine->inputLock);
    KeReleaseSpinLock(&engine->outputLock, irql);
}

// Table lock held: takes the record out of the table and out of every channel table
// (so that no request finds it and no channel store can race the detach).
void ForgetLocked(const CONTROL_CONTEXT* context, SHARED_BUFFER_RECORD* record) {
    SharedBufferForgetRecord(context->sharedBuffers, record);
    for (ULONG i = 0; i < context->engineCount; ++i) {
        ControlDetachSharedBuffer(context->engines[i], record);
    }
}

// Takes the caller's buffer with `key` out of the tables (null when it has none); the
// caller releases it.
SHARED_BUFFER_RECORD* ForgetOwned(const CONTROL_CONTEXT* context, ULONGLONG key, HANDLE process) {
    SharedBufferLockTable(context->sharedBuffers);
    SHARED_BUFFER_RECORD* record = SharedBufferFindOwned(context->sharedBuffers, key, process);
    if (record != nullptr) {
        ForgetLocked(context, record);
    }
    SharedBufferUnlockTable(context->sharedBuffers);
    return record;
}

// The caller learns of a failure from a zero address too.
NTSTATUS FailWithZeroAddress(ULONGLONG address, NTSTATUS status) {
    const NTSTATUS written = ControlWriteCallerU64(address, 0);
    return NT_SUCCESS(written) ? status : written;
}

// The kernel address for a caller address inside `record`: the low 32 bits of both
// addresses give the offset. Null when the half would not lie wholly inside the buffer
// at `stride`, or would not be aligned for samples.
SampleWord* KernelChannelAddress(const SHARED_BUFFER_RECORD* record, ULONGLONG callerAddress, LONG stride) {
    const ULONG offset = static_cast<ULONG>(callerAddress) -
                         static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record->userAddress));
    if (stride < 1 || offset % sizeof(SampleWord) != 0) {
        return nullptr;
    }
    const ULONGLONG span =
        ((kChannelHalfSamples - 1) * static_cast<ULONGLONG>(stride) + 1) * sizeof(SampleWord);
    if (static_cast<ULONGLONG>(offset) + span > record->bytes) {
        return nullptr;
    }
    return reinterpret_cast<SampleWord*>(static_cast<UCHAR*>(record->kernelAddress) + offset);
}

} // namespace

// The table's lock is held only to look a buffer up or to change a place: making,
// mapping and releasing a buffer, and writing its address to the caller, happen outside.
// Two requests of one process for one key at once each make a buffer; the second to
// take its place finds the first's and releases it, as a recreation would.
NTSTATUS ControlCreateSharedBuffer(CONTROL_REQUEST* request) {
    const ULONG size = request->block->Get(cr::kSharedBufferSize);
    const ULONGLONG address = request->block->Get(cr::kDataAddress);
    const ULONGLONG key = request->block->Get(cr::kSharedBufferKey);
    const CONTROL_CONTEXT* context = request->context;
    if (size > kMaxSharedBufferBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE self = PsGetCurrentProcessId();
    if (size == 0) {
        SHARED_BUFFER_RECORD* existing = key != 0 ? ForgetOwned(context, key, self) : nullptr;
        if (existing != nullptr) {
            SharedBufferRelease(existing);
        }
        return STATUS_SUCCESS;
    }
    // A buffer without a key could never be found or released again.
    if (key == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ProbeForWrite(CallerPointer(address), sizeof(ULONGLONG), 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SharedBufferLockTable(context->sharedBuffers);
    const bool exists = SharedBufferFindOwned(context->sharedBuffers, key, self) != nullptr;
    const bool room = exists || SharedBufferHasFreePlace(context->sharedBuffers);
    SharedBufferUnlockTable(context->sharedBuffers);
    if (exists) {
        if (ControlAsioBusy(request->engine)) {
            return FailWithZeroAddress(address, STATUS_UNSUCCESSFUL);
        }
        SHARED_BUFFER_RECORD* existing = ForgetOwned(context, key, self);
        if (existing != nullptr) {
            SharedBufferRelease(existing);
        }
    }
    if (!room) {
        return FailWithZeroAddress(address, STATUS_INSUFFICIENT_RESOURCES);
    }
    SHARED_BUFFER_RECORD* record = nullptr;
    status = SharedBufferCreate(request->state->poolType, request->state->mappingPriorityFlags, size, key,
                                &record);
    if (!NT_SUCCESS(status)) {
        return FailWithZeroAddress(address, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The probe was a moment ago: the caller may have freed the variable since.
    status = ControlWriteCallerU64(address, reinterpret_cast<ULONG_PTR>(record->userAddress));
    if (!NT_SUCCESS(status)) {
        SharedBufferRelease(record);
        return status;
    }
    SharedBufferLockTable(context->sharedBuffers);
    SHARED_BUFFER_RECORD* raced = SharedBufferFindOwned(context->sharedBuffers, key, self);
    if (raced != nullptr) {
        ForgetLocked(context, raced);
    }
    status = SharedBufferRecord(context->sharedBuffers, record);
    SharedBufferUnlockTable(context->sharedBuffers);
    if (raced != nullptr) {
        SharedBufferRelease(raced);
    }
    if (!NT_SUCCESS(status)) {
        // Another process took the last place meanwhile.
        SharedBufferRelease(record);
        return FailWithZeroAddress(address, STATUS_INSUFFICIENT_RESOURCES);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ControlSetChannelBuffer(CONTROL_REQUEST* request) {
    const ULONG direction = request->block->Get(cr::kDirection);
    const ULONG channel = request->block->Get(cr::kChannel);
    const ULONG half = request->block->Get(cr::kHalf);
    const ULONGLONG callerAddress = request->block->Get(cr::kChannelBufferAddress);
    const auto stride = static_cast<LONG>(request->block->Get(cr::kSampleStride));
    const ULONGLONG key = request->block->Get(cr::kSharedBufferKey);
    if (direction >= ENGINE_DIRECTION_COUNT || channel >= ENGINE_CHANNEL_COUNT || half >= ENGINE_HALF_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    SampleWord* kernelAddress = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    // Under the table's lock, so that the buffer cannot be released between the look-up
    // and the store (a release detaches it from the channel table after taking it out).
    SHARED_BUFFER_TABLE* table = request->context->sharedBuffers;
    SharedBufferLockTable(table);
    if (callerAddress != 0) {
        const SHARED_BUFFER_RECORD* record = SharedBufferFindOwned(table, key, PsGetCurrentProcessId());
        if (record != nullptr) {
            kernelAddress = KernelChannelAddress(record, callerAddress, stride);
            if (kernelAddress == nullptr) {
                status = STATUS_INVALID_PARAMETER;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        StoreChannelBuffer(request->engine, direction, channel, half, kernelAddress, stride);
    }
    SharedBufferUnlockTable(table);
    return status;
}

void ControlDetachSharedBuffer(ENGINE_STATE* state, const SHARED_BUFFER_RECORD* record) {
    if (state == nullptr || state->engine == nullptr) {
        return;
    }
    ENGINE_CONTEXT* engine = state->engine->engine;
    const auto* begin = static_cast<const UCHAR*>(record->kernelAddress);
    const UCHAR* end = begin + record->bytes;
    for (ULONG direction = 0; direction < ENGINE_DIRECTION_COUNT; ++direction) {
        for (ULONG channel = 0; channel < ENGINE_CHANNEL_COUNT; ++channel) {
            for (ULONG half = 0; half < ENGINE_HALF_COUNT; ++half) {
                const ENGINE_CHANNEL_BUFFER& entry =
                    engine->channelBuffers[KIND_ASIO][direction][channel][half];
                const auto* at = reinterpret_cast<const UCHAR*>(entry.address);
                if (at != nullptr && at >= begin && at < end) {
                    StoreChannelBuffer(engine, direction, channel, half, nullptr, entry.stride);
                }
            }
        }
    }
}
