/*
 * Hands the hardware input ring to the capture channels one period at a time. RunInputPeriods
 * views each whole period of m_InAudioRingBuffer as one or two pieces of whole frames
 * (INPUT_PERIOD), meters every port, then fills the active ASIO capture buffers of the current
 * input half and the MME buffers of half 0. Groups of four channels that each take their own port
 * with stride 1 go through the quad column kernel. The rest go through Deliver, which chooses
 * hardware input, silence, or a LinkWEAVE port ring with hardware mixed in. The read index moves
 * on only after the halves toggle and the hooks have run.
 */
#include "engine/core/engine_periods.h"
#include "engine/core/mix_kernels.h"
#include "engine/core/sample_pieces.h"
#include "shared/shared_access.h"

namespace {

// Samples per input frame, which is also the stride that steps one port's column through
// interleaved frames.
constexpr LONG kFrameWords = INPUT_FRAME_WORDS;

// One input period: whole frames of 16 sample words in one or two pieces of the ring.
struct INPUT_PERIOD {
    // Start of the frames before the ring's end; `second` is null when the period does not wrap.
    const SampleWord* first;
    LONG firstFrames;
    const SampleWord* second;
    LONG secondFrames;
};

// Offsetting each piece by `port` and stepping by kFrameWords picks sample `port` of every frame:
// port 3 reads words 3, 3 + kFrameWords, and so on, continuing in the wrapped piece.
SAMPLE_PIECES HardwareColumn(const INPUT_PERIOD& period, ULONG port) {
    return SAMPLE_PIECES{const_cast<SampleWord*>(period.first) + port, period.firstFrames,
                         period.second != nullptr ? const_cast<SampleWord*>(period.second) + port : nullptr,
                         period.secondFrames, kFrameWords};
}

// The index product is taken in LONG_PTR so large strides cannot overflow 32 bits; a count of 0 or
// below writes nothing, as when the port ring filled the whole period.
void ZeroSamples(SampleWord* destination, LONG stride, LONG count) {
    for (LONG i = 0; i < count; ++i) {
        destination[static_cast<LONG_PTR>(i) * stride] = 0;
    }
}

// Moves up to `frames` samples out of the port ring into the destination and leaves
// zeros behind in the ring storage. Returns the samples taken.
LONG TakeFromPortRing(ENGINE_CONTEXT* engine, RingBuffer* ring, const ENGINE_CHANNEL_BUFFER& buffer,
                      LONG frames) {
    // Without a port ring nothing is taken, so Deliver zeros the whole period.
    if (ring == nullptr) {
        return 0;
    }
    kalix::RingRegions regions;
    // `taken` can be below `frames` when the ring holds less; the regions count samples, so the
    // source is read with stride 1.
    const LONG taken = kalix::RingGetReadRegions(ring, frames, &regions);
    const SAMPLE_PIECES source{static_cast<SampleWord*>(regions.first), regions.firstCount,
                               static_cast<SampleWord*>(regions.second), regions.secondCount, 1};
    TransferPieces(engine->kernels, PIECE_OP::Copy, SinglePiece(buffer.address, taken, buffer.stride),
                   source);
    RtlZeroMemory(regions.first, static_cast<SIZE_T>(regions.firstCount) * sizeof(SampleWord));
    if (regions.secondCount > 0) {
        RtlZeroMemory(regions.second, static_cast<SIZE_T>(regions.secondCount) * sizeof(SampleWord));
    }
    kalix::RingAdvanceRead(ring, taken);
    return taken;
}

void Deliver(ENGINE_CONTEXT* engine, ULONG kind, ULONG port, const ENGINE_CHANNEL_BUFFER& buffer,
             const INPUT_PERIOD& period, LONG frames) {
    // A channel without a buffer in this half receives nothing and keeps no state.
    if (buffer.address == nullptr) {
        return;
    }
    const SAMPLE_PIECES destination = SinglePiece(buffer.address, frames, buffer.stride);
    // The settings hold one row of ENGINE_CHANNEL_COUNT entries per kind, indexed by the capture
    // port.
    const kalix::LinkWeaveEntry& entry = engine->settings.linkWeave[kind * ENGINE_CHANNEL_COUNT + port];
    if (entry.receiveEnable == 0) {
        TransferPieces(engine->kernels, PIECE_OP::Copy, destination, HardwareColumn(period, port));
        return;
    }
    const LONG hardware = entry.hwSourcePort;
    // A hwSourcePort outside 0..kInputPortCount-1, such as a negative one, means no hardware input
    // is mixed in.
    const bool hasHardware = hardware >= 0 && hardware < static_cast<LONG>(kalix::kInputPortCount);
    // The port ring is read only from the second completed link period on; until then the channel
    // gets its hardware source or silence.
    if (kalix::LoadShared(engine->linkPeriodCounters[kind][port]) < 2) {
        if (hasHardware) {
            TransferPieces(engine->kernels, PIECE_OP::Copy, destination,
                           HardwareColumn(period, static_cast<ULONG>(hardware)));
        } else {
            // No source yet: silence rather than replaying what the half held before.
            ZeroSamples(buffer.address, buffer.stride, frames);
        }
        return;
    }
    const LONG taken = TakeFromPortRing(engine, engine->linkPortRings[kind][port], buffer, frames);
    // A port ring that holds less than a period leaves silence, not stale samples.
    ZeroSamples(buffer.address + static_cast<LONG_PTR>(taken) * buffer.stride, buffer.stride, frames - taken);
    // The hardware column is added with saturation over the ring samples and any zeros written
    // after them.
    if (hasHardware) {
        TransferPieces(engine->kernels, PIECE_OP::AddSaturated, destination,
                       HardwareColumn(period, static_cast<ULONG>(hardware)));
    }
}

// Only channels that qualify here can be filled by the four-column kernel, which writes with
// stride 1 straight from the hardware columns.
bool PlainCopy(const ENGINE_CONTEXT* engine, ULONG kind, ULONG port, const ENGINE_CHANNEL_BUFFER& buffer) {
    return buffer.address != nullptr && buffer.stride == 1 &&
           engine->settings.linkWeave[kind * ENGINE_CHANNEL_COUNT + port].receiveEnable == 0;
}

// Four adjacent capture channels that take their own hardware inputs with stride 1 are
// filled together; returns the channels done that way (bit p = port p).
ULONG DeliverPlainQuads(ENGINE_CONTEXT* engine, ULONG kind, ULONG mask, LONG half,
                        const INPUT_PERIOD& period) {
    // Example: a mask of 0x00F3 fails group 0 at port 2, passes group 4 if ports 4..7 satisfy
    // PlainCopy, and returns 0xF0; ports 0 and 1 are left to Deliver.
    ULONG done = 0;
    for (ULONG group = 0; group < kalix::kInputPortCount; group += 4) {
        SampleWord* dst[4];
        bool quad = true;
        // The loop stops at the first lane that fails, so `dst` may be partly filled, but it is
        // not used then.
        for (ULONG lane = 0; lane < 4 && quad; ++lane) {
            const ULONG port = group + lane;
            const ENGINE_CHANNEL_BUFFER& buffer = engine->channelBuffers[kind][DIRECTION_CAPTURE][port][half];
            quad = (mask & (1u << port)) != 0 && PlainCopy(engine, kind, port, buffer);
            dst[lane] = buffer.address;
        }
        if (!quad) {
            continue;
        }
        // The first piece fills the start of each buffer; the wrapped piece continues right after
        // it, because the buffers have stride 1.
        engine->kernels->CopyColumnsQuad(dst, period.first + group, kFrameWords, period.firstFrames);
        if (period.second != nullptr && period.secondFrames > 0) {
            for (SampleWord*& d : dst) {
                d += period.firstFrames;
            }
            engine->kernels->CopyColumnsQuad(dst, period.second + group, kFrameWords, period.secondFrames);
        }
        done |= 0xFu << group;
    }
    return done;
}

// With neither stream open, `maxima` stays zero and every input peak is stored as 0.
void MeterInputs(ENGINE_CONTEXT* engine, const INPUT_PERIOD& period) {
    const bool streaming = engine->outStream != nullptr || engine->inStream != nullptr;
    ULONG maxima[kalix::kInputPortCount] = {};
    if (streaming) {
        engine->kernels->ColumnMagnitudes(period.first, kFrameWords, kFrameWords, period.firstFrames, maxima);
        if (period.second != nullptr) {
            engine->kernels->ColumnMagnitudes(period.second, kFrameWords, kFrameWords, period.secondFrames,
                                              maxima);
        }
    }
    for (ULONG p = 0; p < kalix::kInputPortCount; ++p) {
        // PeakByte keeps the top byte: a full-scale magnitude of 2147483647 stores 127.
        kalix::StoreShared(engine->statusBlock->inputPeak[p], PeakByte(maxima[p]));
    }
}

} // namespace

// Expects the input lock to be held; it reads, delivers and releases whole periods until less than
// one remains.
void RunInputPeriods(ENGINE_CONTEXT* engine) {
    RingBuffer* ring = &engine->m_InAudioRingBuffer;
    const auto frames = static_cast<LONG>(engine->settings.latency);
    const LONG periodBytes = frames * static_cast<LONG>(INPUT_FRAME_BYTES);
    // Also required for the loop below: a period of 0 bytes would always be available and would
    // never advance the ring.
    if (frames < 1) {
        return;
    }
    while (kalix::RingReadAvailable(ring) >= periodBytes) {
        kalix::RingRegions regions;
        kalix::RingGetReadRegions(ring, periodBytes, &regions);
        // The ring's storage ends on a frame boundary and every index moves by whole
        // frames, so both regions hold whole frames.
        const INPUT_PERIOD period{static_cast<const SampleWord*>(regions.first),
                                  regions.firstCount / static_cast<LONG>(INPUT_FRAME_BYTES),
                                  static_cast<const SampleWord*>(regions.second),
                                  regions.secondCount / static_cast<LONG>(INPUT_FRAME_BYTES)};
        // The meters see the raw period before any delivery.
        MeterInputs(engine, period);

        // Fixed for this period and toggled only after every channel has been served, so all ASIO
        // channels write the same half.
        const LONG half = engine->inputHalf;
        // The masks are read once per period; a channel that becomes active meanwhile is served
        // from the next period.
        ULONG asioMask = kalix::LoadShared(engine->activeMasks[KIND_ASIO][DIRECTION_CAPTURE]);
        ULONG mmeMask = kalix::LoadShared(engine->activeMasks[KIND_MME][DIRECTION_CAPTURE]);
        // Every channel has a buffer of its own, so the order of deliveries does not matter.
        asioMask &= ~DeliverPlainQuads(engine, KIND_ASIO, asioMask, half, period);
        mmeMask &= ~DeliverPlainQuads(engine, KIND_MME, mmeMask, 0, period);
        for (ULONG p = 0; p < kalix::kInputPortCount; ++p) {
            if ((asioMask & (1u << p)) != 0) {
                Deliver(engine, KIND_ASIO, p, engine->channelBuffers[KIND_ASIO][DIRECTION_CAPTURE][p][half],
                        period, frames);
            }
            if ((mmeMask & (1u << p)) != 0) {
                Deliver(engine, KIND_MME, p, engine->channelBuffers[KIND_MME][DIRECTION_CAPTURE][p][0],
                        period, frames);
            }
        }

        // The value stored is the half from before the toggle below, that is, the one just
        // delivered.
        kalix::StoreShared(engine->statusBlock->deliveredHalf, static_cast<uint32_t>(engine->statusHalf));
        engine->inputHalf ^= 1;
        engine->statusHalf ^= 1;
        if (engine->hooks.CapturePeriod != nullptr) {
            engine->hooks.CapturePeriod(engine, engine->hooks.context);
        }
        if (engine->hooks.clientPeriodEvent != nullptr) {
            KeSetEvent(engine->hooks.clientPeriodEvent, 0, FALSE);
        }
        // The read index moves last, so the period's regions stay unreleased through the meters,
        // the deliveries and the hooks.
        kalix::RingAdvanceRead(ring, periodBytes);
    }
}
