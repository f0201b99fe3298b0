#include "engine/core/engine_periods.h"
#include "engine/core/mix_kernels.h"
#include "engine/core/sample_pieces.h"
#include "shared/shared_access.h"

namespace {

constexpr LONG kBankStride = kalix::kOutputPortCount;

SAMPLE_PIECES Silence(const ENGINE_CONTEXT* engine, LONG frames) {
    return SinglePiece(const_cast<SampleWord*>(engine->silenceBlock), frames, 1);
}

// A stream ring the engine can read as interleaved sample words. The rings belong to the
// other driver; one of another shape plays silence.
bool UsableStreamRing(const RingBuffer* ring) {
    return ring != nullptr && ring->elementSize == static_cast<int32_t>(sizeof(SampleWord)) &&
           ring->channelCount >= 1 && ring->channelCount <= static_cast<int32_t>(ENGINE_CHANNEL_COUNT);
}

// The regions of one period of a source ring, looked up once per kind and ring: every
// channel of an interleaved stream then reads the same frames.
struct RING_PERIOD {
    const RingBuffer* ring; // null: nothing looked up yet
    bool silent;            // the ring holds less than a period
    kalix::RingRegions regions;
};

// Fetches the sources of one kind for one period.
struct SOURCE_FETCH {
    ENGINE_CONTEXT* engine;
    ULONG kind;
    LONG frames;
    RING_PERIOD last;
};

const RING_PERIOD& LookUpPeriod(SOURCE_FETCH* fetch, const RingBuffer* ring, LONG wanted) {
    if (fetch->last.ring != ring) {
        fetch->last.ring = ring;
        fetch->last.silent = kalix::RingReadAvailable(ring) < wanted;
        if (!fetch->last.silent) {
            kalix::RingGetReadRegions(ring, wanted, &fetch->last.regions);
        }
    }
    return fetch->last;
}

// Channel `channel` of a WDM stream ring: C interleaved samples to a frame, regions that
// may end inside a frame. Silence when the ring is missing or holds less than a period.
SAMPLE_PIECES FetchStreamRing(SOURCE_FETCH* fetch, ULONG channel) {
    const LONG frames = fetch->frames;
    const RingBuffer* ring = fetch->engine->streamRings[fetch->kind][DIRECTION_PLAYBACK][channel];
    if (!UsableStreamRing(ring)) {
        return Silence(fetch->engine, frames);
    }
    const LONG channels = ring->channelCount;
    const RING_PERIOD& period = LookUpPeriod(fetch, ring, channels * frames);
    if (period.silent) {
        return Silence(fetch->engine, frames);
    }
    const LONG k = static_cast<LONG>(channel) % channels;
    const kalix::RingRegions& regions = period.regions;
    const LONG remainder = regions.firstCount % channels;
    SAMPLE_PIECES pieces;
    pieces.stride = channels;
    pieces.first = static_cast<SampleWord*>(regions.first) + k;
    pieces.firstCount = (regions.firstCount - remainder) / channels;
    pieces.secondCount = (regions.secondCount - regions.secondCount % channels) / channels;
    auto* second = static_cast<SampleWord*>(regions.second);
    if (second == nullptr) {
        pieces.second = nullptr;
        pieces.secondCount = 0;
    } else if (remainder == 0) {
        pieces.second = second + k;
    } else if (k < remainder) {
        // The split frame's sample of this channel is still in the first region.
        pieces.firstCount += 1;
        pieces.second = second + (channels - remainder) + k;
    } else {
        pieces.second = second + (k - remainder);
        pieces.secondCount += 1;
    }
    return pieces;
}

SAMPLE_PIECES FetchAsio(SOURCE_FETCH* fetch, ULONG channel) {
    ENGINE_CONTEXT* engine = fetch->engine;
    RingBuffer* ring = &engine->m_AsioRingBuffer;
    if (kalix::LoadShared(engine->preRollCounter) <= kalix::LoadShared(engine->preRollLimit)) {
        return Silence(engine, fetch->frames);
    }
    const RING_PERIOD& period = LookUpPeriod(fetch, ring, kBankStride * fetch->frames);
    if (period.silent) {
        return Silence(engine, fetch->frames);
    }
    const LONG k = static_cast<LONG>(channel % kBankStride);
    const kalix::RingRegions& regions = period.regions;
    kalix::StoreShared(ring->consumed, 1);
    SAMPLE_PIECES pieces;
    pieces.stride = kBankStride;
    pieces.first = static_cast<SampleWord*>(regions.first) + k;
    pieces.firstCount = regions.firstCount / kBankStride;
    // Writers advance by whole frames, so the second region starts on a frame: the
    // channel's sample is k samples into it.
    pieces.second = regions.second != nullptr ? static_cast<SampleWord*>(regions.second) + k : nullptr;
    pieces.secondCount = regions.second != nullptr ? regions.secondCount / kBankStride : 0;
    return pieces;
}

bool FetchSource(SOURCE_FETCH* fetch, ULONG channel, SAMPLE_PIECES* source) {
    if (fetch->kind == KIND_MME || fetch->kind == KIND_DOLBY) {
        *source = FetchStreamRing(fetch, channel);
        return true;
    }
    if (fetch->kind == KIND_ASIO) {
        *source = FetchAsio(fetch, channel);
        return true;
    }
    return false;
}

// One LinkWEAVE send that passed its checks: the port ring's write regions and the samples
// that go there. Sends are carried out after a kind's slots so that neighbours can move
// together.
struct SEND_PLAN {
    PIECE_OP op;
    SAMPLE_PIECES destination;
    SAMPLE_PIECES source;
};

// Counts the send and flags its port ring; when the ring exists and has room, notes the
// transfer in `plan` and returns true.
bool PlanSend(SOURCE_FETCH* fetch, ULONG channel, const kalix::LinkWeaveEntry& entry, SEND_PLAN* plan) {
    ENGINE_CONTEXT* engine = fetch->engine;
    const LONG frames = fetch->frames;
    const auto targetKind = static_cast<ULONG>(entry.targetKind);
    const auto targetPort = static_cast<ULONG>(entry.targetPort);
    if (targetKind >= ENGINE_KIND_COUNT || targetPort >= ENGINE_PORT_COUNT) {
        return false;
    }
    const LONG senders = ++engine->sendCounters[targetKind][targetPort];
    if (engine->sendFlags[targetKind][targetPort] == 0) {
        engine->sendFlags[targetKind][targetPort] = 1;
        engine->flaggedPorts[engine->flaggedPortCount++] =
            static_cast<UCHAR>(targetKind * ENGINE_PORT_COUNT + targetPort);
    }
    RingBuffer* ring = engine->linkPortRings[targetKind][targetPort];
    if (ring == nullptr || kalix::RingWriteAvailable(ring) < frames) {
        return false;
    }
    if (!FetchSource(fetch, channel, &plan->source)) {
        return false;
    }
    kalix::RingRegions regions;
    kalix::RingGetWriteRegions(ring, frames, &regions);
    plan->destination = SAMPLE_PIECES{static_cast<SampleWord*>(regions.first), regions.firstCount,
                                      static_cast<SampleWord*>(regions.second), regions.secondCount, 1};
    plan->op = senders == 1 ? PIECE_OP::Copy : PIECE_OP::AddSaturated;
    engine->sendReceived[targetKind][targetPort] = 1;
    return true;
}

// Four first sends (copies, so four different port rings) of four adjacent channels of
// one interleaved source, into rings that split at the same place.
bool SendsFormQuad(const SEND_PLAN* plans, LONG i, LONG count) {
    if (i + 4 > count) {
        return false;
    }
    const SEND_PLAN& base = plans[i];
    for (LONG lane = 0; lane < 4; ++lane) {
        const SEND_PLAN& plan = plans[i + lane];
        if (plan.op != PIECE_OP::Copy || plan.source.stride != base.source.stride ||
            plan.source.firstCount != base.source.firstCount ||
            plan.source.secondCount != base.source.secondCount ||
            plan.source.first != base.source.first + lane ||
            (base.source.secondCount > 0 && plan.source.second != base.source.second + lane) ||
            plan.destination.firstCount != base.destination.firstCount ||
            plan.destination.secondCount != base.destination.secondCount) {
            return false;
        }
    }
    return true;
}

// The four sends of a quad, one column of the source to each ring, in the pieces where
// neither side wraps.
void CopySendQuad(const MIX_KERNELS* kernels, const SEND_PLAN* plans) {
    SampleWord* dst[4];
    for (int lane = 0; lane < 4; ++lane) {
        dst[lane] = plans[lane].destination.first;
    }
    const SAMPLE_PIECES& source = plans[0].source;
    const SAMPLE_PIECES& destination = plans[0].destination;
    LONG dstLeft = destination.firstCount;
    bool dstSecond = false;
    const SampleWord* src = source.first;
    LONG srcLeft = source.firstCount;
    bool srcSecond = false;
    for (;;) {
        if (dstLeft == 0 && !dstSecond) {
            for (int lane = 0; lane < 4; ++lane) {
                dst[lane] = plans[lane].destination.second;
            }
            dstLeft = destination.secondCount;
            dstSecond = true;
        }
        if (srcLeft == 0 && !srcSecond) {
            src = source.second;
            srcLeft = source.secondCount;
            srcSecond = true;
        }
        const LONG n = dstLeft < srcLeft ? dstLeft : srcLeft;
        if (n <= 0) {
            return;
        }
        kernels->CopyColumnsQuad(dst, src, source.stride, n);
        for (SampleWord*& d : dst) {
            d += n;
        }
        src += static_cast<LONG_PTR>(n) * source.stride;
        dstLeft -= n;
        srcLeft -= n;
    }
}

// In planning order, so a later send into the same port ring adds to an earlier one.
void CarryOutSends(const MIX_KERNELS* kernels, const SEND_PLAN* plans, LONG count) {
    LONG i = 0;
    while (i < count) {
        if (SendsFormQuad(plans, i, count)) {
            CopySendQuad(kernels, plans + i);
            i += 4;
            continue;
        }
        TransferPieces(kernels, plans[i].op, plans[i].destination, plans[i].source);
        ++i;
    }
}

void AdvancePlayedRings(ENGINE_CONTEXT* engine, ULONG kind, ULONG mask, LONG frames) {
    if (kind == KIND_ASIO) {
        RingBuffer* ring = &engine->m_AsioRingBuffer;
        if (kalix::LoadShared(ring->consumed) != 0) {
            const LONG wanted = kBankStride * frames;
            const LONG held = kalix::RingReadAvailable(ring);
            kalix::RingAdvanceRead(ring, held < wanted ? held : wanted);
            kalix::StoreShared(ring->consumed, 0);
        }
        return;
    }
    for (ULONG c = 0; c < kalix::kOutputPortCount; ++c) {
        RingBuffer* ring = engine->streamRings[kind][DIRECTION_PLAYBACK][c];
        if ((mask & (1u << c)) == 0 || !UsableStreamRing(ring)) {
            continue;
        }
        const LONG channels = ring->channelCount;
        if (static_cast<LONG>(c) % channels != channels - 1) {
            continue;
        }
        const LONG wanted = channels * frames;
        const LONG held = kalix::RingReadAvailable(ring);
        kalix::RingAdvanceRead(ring, held < wanted ? held : wanted);
        kalix::StoreShared(ring->consumed, 0);
    }
}

// What one kind does to one bank column in this period.
enum class COLUMN_ACTION { None, Mute, Copy, Add };

struct COLUMN_PLAN {
    COLUMN_ACTION action;
    SAMPLE_PIECES source;
};

// Columns j..j+lanes-1 whose sources are adjacent channels of the same frames (one
// interleaved stream, same region split) are moved four or eight samples at a time.
bool FormsRun(const COLUMN_PLAN* plans, ULONG j, ULONG lanes) {
    if (j + lanes > kalix::kOutputPortCount) {
        return false;
    }
    const COLUMN_PLAN& base = plans[j];
    if (base.action != COLUMN_ACTION::Copy && base.action != COLUMN_ACTION::Add) {
        return false;
    }
    for (ULONG lane = 1; lane < lanes; ++lane) {
        const COLUMN_PLAN& plan = plans[j + lane];
        if (plan.action != base.action || plan.source.stride != base.source.stride ||
            plan.source.firstCount != base.source.firstCount ||
            plan.source.secondCount != base.source.secondCount ||
            plan.source.first != base.source.first + lane ||
            (base.source.secondCount > 0 && plan.source.second != base.source.second + lane)) {
            return false;
        }
    }
    return true;
}

// All eight columns from one stream: whole frames in one pass. With `maxima`, the pass
// also measures what it wrote; returns true when that covers every frame of the period.
bool WriteFrames(const MIX_KERNELS* kernels, const COLUMN_PLAN& plan, SampleWord* bank, LONG frames,
                 ULONG* maxima) {
    auto op = plan.action == COLUMN_ACTION::Copy ? kernels->CopyFrames8 : kernels->AddSaturatedFrames8;
    op(bank, kBankStride, plan.source.first, plan.source.stride, plan.source.firstCount, maxima);
    if (plan.source.secondCount > 0) {
        op(bank + static_cast<LONG_PTR>(plan.source.firstCount) * kBankStride, kBankStride,
           plan.source.second, plan.source.stride, plan.source.secondCount, maxima);
    }
    return maxima != nullptr && plan.source.firstCount + plan.source.secondCount == frames;
}

// Writes this kind's columns; returns true when `maxima` (null: not asked for) now holds
// the magnitudes of all eight columns over the period.
bool WriteColumns(ENGINE_CONTEXT* engine, const COLUMN_PLAN* plans, SampleWord* bank, LONG frames,
                  ULONG* maxima) {
    const MIX_KERNELS* kernels = engine->kernels;
    if (FormsRun(plans, 0, kalix::kOutputPortCount)) {
        return WriteFrames(kernels, plans[0], bank, frames, maxima);
    }
    ULONG j = 0;
    while (j < kalix::kOutputPortCount) {
        const COLUMN_PLAN& plan = plans[j];
        SampleWord* column = bank + j;
        if (FormsRun(plans, j, 4)) {
            auto quad = plan.action == COLUMN_ACTION::Copy ? kernels->CopyQuad : kernels->AddSaturatedQuad;
            quad(column, kBankStride, plan.source.first, plan.source.stride, plan.source.firstCount);
            if (plan.source.secondCount > 0) {
                quad(column + static_cast<LONG_PTR>(plan.source.firstCount) * kBankStride, kBankStride,
                     plan.source.second, plan.source.stride, plan.source.secondCount);
            }
            j += 4;
            continue;
        }
        switch (plan.action) {
        case COLUMN_ACTION::None:
            break;
        case COLUMN_ACTION::Mute:
            // Muting replaces whatever earlier kinds put into the column this period.
            for (LONG f = 0; f < frames; ++f) {
                column[f * kBankStride] = 0;
            }
            break;
        case COLUMN_ACTION::Copy:
        case COLUMN_ACTION::Add:
            TransferPieces(kernels,
                           plan.action == COLUMN_ACTION::Copy ? PIECE_OP::Copy : PIECE_OP::AddSaturated,
                           SinglePiece(column, frames, kBankStride), plan.source);
            break;
        }
        ++j;
    }
    return false;
}

// Mixes one kind into the bank; returns true when `maxima` was filled (see WriteColumns).
bool MixKind(ENGINE_CONTEXT* engine, ULONG kind, ULONG mask, SampleWord* bank, LONG frames, ULONG* maxima) {
    const kalix::LinkWeaveEntry* entries = &engine->settings.linkWeave[kind * ENGINE_CHANNEL_COUNT];
    const bool kindMuted = entries[0].linkMute != 0;
    COLUMN_PLAN plans[kalix::kOutputPortCount];
    SEND_PLAN sends[ENGINE_OUTPUT_SLOTS];
    LONG sendCount = 0;
    SOURCE_FETCH fetch{engine, kind, frames, {}};
    for (ULONG j = 0; j < ENGINE_OUTPUT_SLOTS; ++j) {
        const auto c = static_cast<ULONG>(engine->outputMap[j]);
        const bool processed = (mask & (1u << c)) != 0 || entries[j].sendEnable != 0;
        if (j < kalix::kOutputPortCount) {
            plans[j].action = COLUMN_ACTION::None;
        }
        if (!processed) {
            continue;
        }
        const LONG sources = ++engine->sourceCounters[j];
        if (j < kalix::kOutputPortCount) {
            if (entries[c].sendEnable != 0 && kindMuted) {
                plans[j].action = COLUMN_ACTION::Mute;
            } else {
                FetchSource(&fetch, c, &plans[j].source);
                plans[j].action = sources > 1 ? COLUMN_ACTION::Add : COLUMN_ACTION::Copy;
            }
        }
        if (entries[j].sendEnable != 0 && PlanSend(&fetch, j, entries[j], &sends[sendCount])) {
            ++sendCount;
        }
    }
    // Each column is written by its own slot only and no port ring is a source, so the
    // writes and the sends can follow the slots.
    CarryOutSends(engine->kernels, sends, sendCount);
    const bool measured = WriteColumns(engine, plans, bank, frames, maxima);
    AdvancePlayedRings(engine, kind, mask, frames);
    return measured;
}

// Each port ring that received the period moves on by one period, once, however many
// entries name it.
void FinishLinkSends(ENGINE_CONTEXT* engine, LONG frames) {
    for (LONG i = 0; i < engine->flaggedPortCount; ++i) {
        const ULONG kind = engine->flaggedPorts[i] / ENGINE_PORT_COUNT;
        const ULONG port = engine->flaggedPorts[i] % ENGINE_PORT_COUNT;
        engine->sendFlags[kind][port] = 0;
        engine->sendCounters[kind][port] = 0;
        RingBuffer* ring = engine->linkPortRings[kind][port];
        if (ring != nullptr && engine->sendReceived[kind][port] != 0) {
            engine->sendReceived[kind][port] = 0;
            kalix::RingAdvanceWrite(ring, frames);
            ULONGLONG& counter = engine->linkPeriodCounters[kind][port];
            kalix::StoreShared(counter, kalix::LoadShared(counter) + 1);
        }
    }
    engine->flaggedPortCount = 0;
}

// `maxima` holds the magnitudes already when `measured`, else zeros.
void MeterOutputs(ENGINE_CONTEXT* engine, const SampleWord* bank, LONG frames, bool streaming, bool measured,
                  ULONG* maxima) {
    if (streaming && !measured) {
        engine->kernels->ColumnMagnitudes(bank, kBankStride, kBankStride, frames, maxima);
    }
    for (ULONG j = 0; j < kalix::kOutputPortCount; ++j) {
        if (engine->sourceCounters[j] > 0) {
            kalix::StoreShared(engine->statusBlock->outputPeak[j], PeakByte(maxima[j]));
        }
    }
}

void Mix(ENGINE_CONTEXT* engine, SampleWord* bank, LONG frames) {
    // Send counters, flags and received marks are cleared port by port as each period
    // finishes, so they start at zero here.
    RtlZeroMemory(engine->sourceCounters, sizeof engine->sourceCounters);
    const ULONG kinds[] = {KIND_MME, KIND_DOLBY, KIND_ASIO};
    ULONG masks[3];
    int lastPlaying = -1;
    for (int i = 0; i < 3; ++i) {
        masks[i] = kalix::LoadShared(engine->activeMasks[kinds[i]][DIRECTION_PLAYBACK]);
        if (masks[i] != 0) {
            lastPlaying = i;
        }
    }
    // The last kind that plays writes the bank last: when it writes whole frames, its pass
    // measures the meters' columns too.
    const bool streaming = engine->outStream != nullptr || engine->inStream != nullptr;
    ULONG maxima[kalix::kOutputPortCount] = {};
    bool measured = false;
    for (int i = 0; i < 3; ++i) {
        if (masks[i] != 0) {
            measured = MixKind(engine, kinds[i], masks[i], bank, frames,
                               streaming && i == lastPlaying ? maxima : nullptr);
        }
    }
    FinishLinkSends(engine, frames);
    MeterOutputs(engine, bank, frames, streaming, measured, maxima);
}

} // namespace

NTSTATUS SubmitAsioOutputHalf(ENGINE_CONTEXT* engine, ULONG half, ULONG flag) {
    if (half >= ENGINE_HALF_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto latency = static_cast<LONG>(kalix::LoadShared(engine->settings.latency));
    const LONG wanted = latency * kBankStride;
    KIRQL oldIrql;
    KeAcquireSpinLock(&engine->outputLock, &oldIrql);
    const ULONG mask = kalix::LoadShared(engine->activeMasks[KIND_ASIO][DIRECTION_PLAYBACK]);
    RingBuffer* ring = &engine->m_AsioRingBuffer;
    if (mask != 0) {
        const LONG preRoll = kalix::LoadShared(engine->preRollCounter);
        if (preRoll <= kalix::LoadShared(engine->preRollLimit)) {
            kalix::StoreShared(engine->preRollCounter, preRoll + 1);
        }
        if (flag != 0 && kalix::RingWriteAvailable(ring) >= wanted) {
            kalix::RingRegions regions;
            kalix::RingGetWriteRegions(ring, wanted, &regions);
            bool written = false;
            for (ULONG c = 0; c < kalix::kOutputPortCount; ++c) {
                const ENGINE_CHANNEL_BUFFER& buffer =
                    engine->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][c][half];
                if ((mask & (1u << c)) == 0 || buffer.address == nullptr) {
                    continue;
                }
                const SAMPLE_PIECES destination{
                    static_cast<SampleWord*>(regions.first) + c, regions.firstCount / kBankStride,
                    regions.second != nullptr ? static_cast<SampleWord*>(regions.second) + c : nullptr,
                    regions.secondCount / kBankStride, kBankStride};
                TransferPieces(engine->kernels, PIECE_OP::Copy, destination,
                               SinglePiece(buffer.address, latency, buffer.stride));
                written = true;
            }
            if (written) {
                kalix::RingAdvanceWrite(ring, wanted);
            }
        }
    }
    KeReleaseSpinLock(&engine->outputLock, oldIrql);
    return STATUS_SUCCESS;
}

void RunOutputPeriod(ENGINE_CONTEXT* engine) {
    const ULONG packets = engine->settings.irpBuffers;
    const auto frames = static_cast<LONG>(packets * OUTPUT_FRAMES_PER_PACKET);
    const LONG bankIndex = kalix::LoadShared(engine->currentBank);
    SampleWord* bank = engine->outputBanks[bankIndex];
    if (kalix::LoadShared(engine->bankConsumed) != 0) {
        Mix(engine, bank, frames);
        kalix::StoreShared(engine->bankFramesUsed[bankIndex], static_cast<ULONG>(frames));
        kalix::StoreShared(engine->bankConsumed, 0);
    }
    RingBuffer* out = &engine->m_OutAudioRingBuffer;
    for (ULONG i = 0; i < packets; ++i) {
        kalix::RingRegions slot;
        if (kalix::RingGetWriteRegions(out, AUDIO_SLOT_BYTES, &slot) != static_cast<LONG>(AUDIO_SLOT_BYTES) ||
            slot.firstCount != static_cast<LONG>(AUDIO_SLOT_BYTES)) {
            continue; // the packer did not take the previous transfer: nothing is overwritten
        }
        RtlCopyMemory(slot.first, bank + static_cast<SIZE_T>(i) * OUTPUT_FRAMES_PER_PACKET * kBankStride,
                      OUTPUT_PACKET_STAGE_BYTES);
        kalix::RingAdvanceWrite(out, AUDIO_SLOT_BYTES);
    }
    kalix::StoreShared(engine->bankConsumed, 1);
    kalix::StoreShared(engine->currentBank, 1 - bankIndex);
}

BOOLEAN ClearStagedBank(ENGINE_CONTEXT* engine) {
    if (kalix::LoadShared(engine->bankConsumed) == 0) {
        return FALSE;
    }
    // Only the frames the mix wrote can be non-zero: the rest of the bank stays zero.
    const LONG staged = 1 - kalix::LoadShared(engine->currentBank);
    RtlZeroMemory(engine->outputBanks[staged],
                  static_cast<SIZE_T>(kalix::LoadShared(engine->bankFramesUsed[staged])) * kBankStride *
                      sizeof(SampleWord));
    kalix::StoreShared(engine->bankFramesUsed[staged], 0);
    return TRUE;
}

void CallPlaybackPeriodHook(ENGINE_CONTEXT* engine) {
    if (engine->hooks.PlaybackPeriod != nullptr) {
        engine->hooks.PlaybackPeriod(engine, engine->hooks.context);
    }
}

void RunOutputCompletion(ENGINE_CONTEXT* engine, OUTPUT_TRANSFER_ROUTINE transfer, PVOID transferContext) {
    KeAcquireSpinLockAtDpcLevel(&engine->outputLock);
    RunOutputPeriod(engine);
    const BOOLEAN periodDone = ClearStagedBank(engine);
    if (transfer != nullptr) {
        transfer(engine, transferContext);
    }
    KeReleaseSpinLockFromDpcLevel(&engine->outputLock);
    if (periodDone) {
        CallPlaybackPeriodHook(engine);
    }
}
