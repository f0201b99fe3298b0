/*
 * Builds and tears down the engine context, and provides the resets and lock helpers that the
 * period state depends on. EngineCoreCreate checks the setup, allocates a zeroed context and wires
 * in the caller's operations, status block and banks. It then allocates the rings listed in
 * kOwnRings, the silence block and the LinkWEAVE port rings. Any failure goes to
 * EngineCoreDestroy, which frees only non-null pointers, so a partly built context unwinds. The
 * default settings record is adopted last. The lock helpers take the spin locks in the order
 * output, input, MIDI IN, and release them in reverse.
 */
#include "engine/core/engine_context.h"

#include "engine/core/mix_kernels.h"
#include "engine/core/settings_application.h"
#include "engine/core/settings_persistence.h"
#include "shared/rate_table.h"
#include "shared/shared_access.h"

namespace {

// Pool memory is returned unzeroed, so it is zero-filled only when the allocation succeeded; on
// failure null comes back.
PVOID AllocateZeroed(POOL_TYPE poolType, SIZE_T bytes, ULONG tag) {
    PVOID block = ExAllocatePoolWithTag(poolType, bytes, tag);
    if (block != nullptr) {
        RtlZeroMemory(block, bytes);
    }
    return block;
}

// One row per ring embedded in the context. Member pointers to the RingBuffer and its storage
// field let one loop create every ring and another free their storage. The sizes and layout go to
// RingInit, and emptyMessage is printed on failure.
struct OwnRing {
    RingBuffer ENGINE_CONTEXT::*ring;
    PVOID ENGINE_CONTEXT::*storage;
    LONG elementSize;
    LONG elementCount;
    SIZE_T storageBytes;
    LONG channelCount;
    LONG bytesPerSample;
    const char* emptyMessage;
};

// The ASIO row uses 4-byte elements with 8 channels; the other rows are byte rings.
const OwnRing kOwnRings[] = {
    {&ENGINE_CONTEXT::m_AsioRingBuffer, &ENGINE_CONTEXT::asioRingStorage, 4, ASIO_RING_SAMPLES,
     ASIO_RING_SAMPLES * sizeof(SampleWord), 8, 4, "ASIO buffer empty\n"},
    {&ENGINE_CONTEXT::m_MidiOutRingBuffer, &ENGINE_CONTEXT::midiOutRingStorage, 1, MIDI_OUT_RING_BYTES,
     MIDI_OUT_RING_BYTES, 1, 1, "MIDI OUT buffer empty\n"},
    {&ENGINE_CONTEXT::m_CodecRingBuffer, &ENGINE_CONTEXT::codecRingStorage, 1, CODEC_RING_BYTES,
     CODEC_RING_BYTES, 1, 1, "CODEC buffer empty\n"},
    {&ENGINE_CONTEXT::m_MidiInRingBuffer, &ENGINE_CONTEXT::midiInRingStorage, 1, MIDI_IN_RING_BYTES,
     MIDI_IN_RING_BYTES, 1, 1, "Midi IN buffer empty\n"},
    {&ENGINE_CONTEXT::m_InAudioRingBuffer, &ENGINE_CONTEXT::inAudioRingStorage, 1, AUDIO_BYTE_RING_BYTES,
     AUDIO_BYTE_RING_BYTES, 1, 4, "RingBuffer IN buffer empty\n"},
    {&ENGINE_CONTEXT::m_OutAudioRingBuffer, &ENGINE_CONTEXT::outAudioRingStorage, 1, AUDIO_BYTE_RING_BYTES,
     OUT_AUDIO_RING_STORAGE_BYTES, 8, 4, "m_OutAudioRingBuffer buffer empty\n"},
};

NTSTATUS CreateOwnRings(ENGINE_CONTEXT* engine) {
    for (const OwnRing& own : kOwnRings) {
        PVOID storage = ExAllocatePoolWithTag(engine->poolType, own.storageBytes, ENGINE_BUFFER_TAG);
        // The storage pointer is stored before it is checked, so storage from a row whose RingInit
        // fails is still freed by EngineCoreDestroy.
        engine->*own.storage = storage;
        // Short-circuit evaluation means RingInit never runs on null storage; a nonzero RingInit
        // result counts as failure.
        if (storage == nullptr || kalix::RingInit(&(engine->*own.ring), own.elementSize, own.elementCount,
                                                  storage, own.channelCount, own.bytesPerSample) != 0) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%s", own.emptyMessage);
            // Stops at the first failure; storage fields of later rows stay null from the zeroed
            // context.
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

// Port rings of kinds MME and ASIO: the objects are allocations of their own, the
// storage is carved in order from one block.
NTSTATUS CreateLinkPortRings(ENGINE_CONTEXT* engine) {
    // One block holds 2 kinds × 16 ports × LINK_PORT_RING_BYTES. It is recorded before the null
    // test, and a null is harmless to EngineCoreDestroy.
    auto* block = static_cast<uint8_t*>(
        ExAllocatePoolWithTag(engine->poolType, LINK_PORT_BLOCK_BYTES, ENGINE_BUFFER_TAG));
    engine->linkPortBlock = block;
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG kinds[LINK_PORT_RING_KINDS] = {KIND_MME, KIND_ASIO};
    // `carved` counts the rings made so far, and ring n takes storage at offset n ×
    // LINK_PORT_RING_BYTES. For example, ASIO port 0 is ring 16.
    ULONG carved = 0;
    for (ULONG kind : kinds) {
        for (ULONG port = 0; port < ENGINE_PORT_COUNT; ++port) {
            auto* ring = static_cast<RingBuffer*>(
                ExAllocatePoolWithTag(engine->poolType, sizeof(RingBuffer), ENGINE_BUFFER_TAG));
            if (ring == nullptr) {
                // Ring objects already allocated stay in linkPortRings for EngineCoreDestroy to
                // free.
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            engine->linkPortRings[kind][port] = ring;
            kalix::RingInit(ring, sizeof(SampleWord), LINK_PORT_RING_SAMPLES,
                            block + static_cast<SIZE_T>(carved) * LINK_PORT_RING_BYTES, 1,
                            sizeof(SampleWord));
            ++carved;
        }
    }
    return STATUS_SUCCESS;
}

void FreeIfAllocated(PVOID block) {
    if (block != nullptr) {
        ExFreePoolWithTag(block, ENGINE_BUFFER_TAG);
    }
}

} // namespace

NTSTATUS EngineCoreCreate(const ENGINE_CORE_SETUP* setup, ENGINE_CONTEXT** engine) {
    // Checked first, because the out pointer is written to null on every later path.
    if (engine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *engine = nullptr;
    if (setup == nullptr || setup->streamOps == nullptr || setup->statusBlock == nullptr ||
        setup->outputBanks[0] == nullptr || setup->outputBanks[1] == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = static_cast<ENGINE_CONTEXT*>(
        AllocateZeroed(setup->poolType, sizeof(ENGINE_CONTEXT), ENGINE_CONTEXT_TAG));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->poolType = setup->poolType;
    created->streamOps = setup->streamOps;
    created->streamEngine = setup->streamEngine;
    created->physicalDeviceObject = setup->physicalDeviceObject;
    created->statusBlock = setup->statusBlock;
    created->outputBanks[0] = setup->outputBanks[0];
    created->outputBanks[1] = setup->outputBanks[1];
    // The banks belong to the caller: they are zeroed here but never freed by EngineCoreDestroy.
    RtlZeroMemory(created->outputBanks[0], OUTPUT_BANK_BYTES);
    RtlZeroMemory(created->outputBanks[1], OUTPUT_BANK_BYTES);
    // Kernels supplied by the caller take precedence over SelectMixKernels.
    created->kernels = setup->kernels != nullptr ? setup->kernels : SelectMixKernels();
    KeInitializeSpinLock(&created->outputLock);
    KeInitializeSpinLock(&created->inputLock);
    KeInitializeSpinLock(&created->midiInLock);

    NTSTATUS status = CreateOwnRings(created);
    if (NT_SUCCESS(status)) {
        created->silenceStorage = AllocateZeroed(created->poolType, SILENCE_BLOCK_BYTES, ENGINE_BUFFER_TAG);
        // silenceBlock is a read-only view of the zeroed storage.
        created->silenceBlock = static_cast<const SampleWord*>(created->silenceStorage);
        status = created->silenceStorage != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = CreateLinkPortRings(created);
    }
    // On any failure the context is unwound through EngineCoreDestroy and *engine stays null.
    if (!NT_SUCCESS(status)) {
        EngineCoreDestroy(created);
        return status;
    }
    // Defaults are adopted only once every allocation has succeeded.
    const kalix::SettingsRecord defaults = kalix::DefaultSettingsRecord();
    EngineCoreAdoptSettings(created, &defaults);
    *engine = created;
    return STATUS_SUCCESS;
}

void EngineCoreDestroy(ENGINE_CONTEXT* engine) {
    if (engine == nullptr) {
        return;
    }
    // Port ring objects are freed and nulled one by one; their shared storage block is freed once,
    // below.
    for (auto& kindRings : engine->linkPortRings) {
        for (RingBuffer*& ring : kindRings) {
            FreeIfAllocated(ring);
            ring = nullptr;
        }
    }
    for (const OwnRing& own : kOwnRings) {
        FreeIfAllocated(engine->*own.storage);
    }
    FreeIfAllocated(engine->silenceStorage);
    FreeIfAllocated(engine->linkPortBlock);
    ExFreePoolWithTag(engine, ENGINE_CONTEXT_TAG);
}

void EngineCoreAdoptSettings(ENGINE_CONTEXT* engine, const kalix::SettingsRecord* record) {
    // The record is copied, then the copy is validated and its sources are derived, so the
    // caller's record is untouched. The output map is set last, from the finished copy.
    engine->settings = *record;
    ValidateSettingsRecord(&engine->settings);
    DeriveHardwareSources(&engine->settings);
    SetOutputMap(engine);
}

NTSTATUS EngineCoreLoadSettings(ENGINE_CONTEXT* engine) {
    kalix::SettingsRecord& loaded = engine->incomingSettings;
    // incomingSettings is both the load target and the record adopted, even when the load fails;
    // the status is returned unchanged.
    const NTSTATUS status = LoadSettingsRecord(engine->physicalDeviceObject, &loaded, sizeof loaded);
    EngineCoreAdoptSettings(engine, &loaded);
    return status;
}

void EngineCoreZeroPeaks(ENGINE_CONTEXT* engine) {
    // 16 output and 16 input peaks, stored through StoreShared because the periods read them.
    for (ULONG i = 0; i < 16; ++i) {
        kalix::StoreShared(engine->statusBlock->outputPeak[i], 0);
        kalix::StoreShared(engine->statusBlock->inputPeak[i], 0);
    }
}

void EngineCoreLockPeriods(ENGINE_CONTEXT* engine, BOOLEAN midiIn, ENGINE_LOCKS* locks) {
    // The fixed order output, input, MIDI IN keeps any two holders of several of these locks from
    // waiting on each other.
    KeAcquireSpinLock(&engine->outputLock, &locks->outputIrql);
    KeAcquireSpinLock(&engine->inputLock, &locks->inputIrql);
    // Records whether the MIDI IN lock was taken, so the unlock releases exactly the locks that
    // were taken.
    locks->midiIn = midiIn;
    if (midiIn) {
        KeAcquireSpinLock(&engine->midiInLock, &locks->midiInIrql);
    }
}

void EngineCoreUnlockPeriods(ENGINE_CONTEXT* engine, ENGINE_LOCKS* locks) {
    // Released in reverse order; releasing the output lock last restores the IRQL that was current
    // before the locks were taken.
    if (locks->midiIn) {
        KeReleaseSpinLock(&engine->midiInLock, locks->midiInIrql);
    }
    KeReleaseSpinLock(&engine->inputLock, locks->inputIrql);
    KeReleaseSpinLock(&engine->outputLock, locks->outputIrql);
}

void EngineCoreResetMixState(ENGINE_CONTEXT* engine) {
    RtlZeroMemory(engine->outputBanks[0], OUTPUT_BANK_BYTES);
    RtlZeroMemory(engine->outputBanks[1], OUTPUT_BANK_BYTES);
    // The frame counts are cleared together with the banks; only the port rings of kind MME are
    // flushed here.
    engine->bankFramesUsed[0] = 0;
    engine->bankFramesUsed[1] = 0;
    for (RingBuffer* ring : engine->linkPortRings[KIND_MME]) {
        kalix::RingFlush(ring);
    }
}

void EngineCoreResetStreamState(ENGINE_CONTEXT* engine) {
    const kalix::RateStreamParameters* parameters =
        kalix::FindRateStreamParameters(engine->settings.sampleRate);
    // The pre-roll limit comes from the rate table; a rate missing from the table falls back to 1.
    kalix::StoreShared(engine->preRollLimit, parameters != nullptr ? parameters->asioPreRollLimit : 1);
    kalix::RingFlush(&engine->m_InAudioRingBuffer);
    kalix::RingFlush(&engine->m_AsioRingBuffer);
    kalix::RingFlush(&engine->m_MidiOutRingBuffer);
    kalix::RingFlush(&engine->m_MidiInRingBuffer);
    kalix::RingFlush(&engine->m_CodecRingBuffer);
    for (auto& kindRings : engine->linkPortRings) {
        for (RingBuffer* ring : kindRings) {
            kalix::RingFlush(ring);
        }
    }
    // Every link period counter is cleared as one block, which is why this runs only with the
    // streams stopped or the locks held.
    RtlZeroMemory(engine->linkPeriodCounters, sizeof engine->linkPeriodCounters);
    EngineCoreZeroPeaks(engine);
}
