// The entry function of the direct-call interface: one command number and a parameter
// block, served by the engine's tables and operations.
#include <cstdint>

#include "engine/child/child_internal.h"
#include "engine/core/engine_periods.h"
#include "shared/shared_access.h"

namespace {

using kalix::DirectCallCommand;
using kalix::DirectCallParameters;
namespace dc = kalix::direct_call;

// Latency answered by QueryLatency when the engine exists but has no status block; with no engine
// the answer is 0 instead.
constexpr ULONG kLatencyWithoutStatusBlock = 128;
// These two counts are what QueryChannelCountsChild reports, with or without an engine state, so
// they never follow the engine's tables.
constexpr uint32_t kChildInputChannels = 16;
constexpr uint32_t kChildOutputChannels = 8;
constexpr uint32_t kReportedWord = 32;
// SetStreamBuffers refuses a nonzero base with a stride above this, so the stride still fits a
// nonnegative LONG when stored into the buffer entry.
constexpr uint32_t kMaxStride = 0x7FFFFFFF;
// Byte step between neighbouring positions of the interleaved buffer: position i is written as
// base + kSampleBytes * i.
constexpr uint64_t kSampleBytes = sizeof(SampleWord);
// SetStreamBuffers writes only this index of each channel's buffer entries.
constexpr ULONG kFirstHalf = 0;

// The engine channels a stream command addresses: positions 0..count-1 of one stream.
struct STREAM_SPAN {
    ULONG direction;
    ULONG stream;
    ULONG count;
};

// False when the direction, the stream or any addressed channel lies outside the tables.
bool ReadStreamSpan(const DirectCallParameters* parameters, STREAM_SPAN* span) {
    // All three values are taken from the block as given; only direction, stream and count are
    // checked below.
    span->direction = parameters->Get(dc::kDirection);
    span->stream = parameters->Get(dc::kStream);
    span->count = parameters->Get(dc::kChannelCount);
    // Direction and stream are checked first because the stream number is handed to
    // MapStreamChannel on the next line.
    if (span->direction >= ENGINE_DIRECTION_COUNT || span->stream >= kalix::kStreamCount) {
        return false;
    }
    // The count is limited by the channels left in the table from the stream's first mapped
    // channel. A count of 0 passes, and the callers' loops then touch nothing.
    const ULONG firstChannel = kalix::MapStreamChannel(span->stream, 0).channel;
    return span->count <= ENGINE_CHANNEL_COUNT - firstChannel;
}

// Turns the mapped channel's kind into the first index of the engine's channel tables.
ULONG KindOf(const kalix::StreamChannel& channel) {
    return static_cast<ULONG>(channel.kind);
}

void RegisterPeriodCallback(ENGINE_STATE* state, const DirectCallParameters* parameters) {
    // The function pointer, direction, source, event and context are passed to
    // EngineStateSetCallback unchecked here. Its status is dropped, so the child learns nothing of
    // a refused registration.
    const auto function = reinterpret_cast<ENGINE_PERIOD_CALLBACK>(
        static_cast<uintptr_t>(parameters->Get(dc::kCallbackFunction)));
    (void)EngineStateSetCallback(state, parameters->Get(dc::kDirection), parameters->Get(dc::kCallbackSource),
                                 parameters->Get(dc::kCallbackEvent), function,
                                 parameters->Get(dc::kCallbackContext));
}

// One interleaved buffer of 32-bit samples serves the whole stream: position i starts
// 4i bytes in. The completions read an entry without a lock: the address is what makes
// it live, so it is written last and cleared first.
void SetStreamBuffers(ENGINE_CONTEXT* engine, const DirectCallParameters* parameters) {
    STREAM_SPAN span;
    if (!ReadStreamSpan(parameters, &span)) {
        return;
    }
    // A base of 0 means clear the span's entries; it is not an address.
    const uint64_t base = parameters->Get(dc::kBufferBase);
    const uint32_t stride = parameters->Get(dc::kBufferStride);
    // The stride is checked only when setting, so a clear is accepted with any stride value.
    if (base != 0 && (stride == 0 || stride > kMaxStride)) {
        return;
    }
    // Every position of the span shares the one stride; only the address differs per position.
    for (ULONG i = 0; i < span.count; ++i) {
        const kalix::StreamChannel channel = kalix::MapStreamChannel(span.stream, i);
        ENGINE_CHANNEL_BUFFER& entry =
            engine->channelBuffers[KindOf(channel)][span.direction][channel.channel][kFirstHalf];
        if (base == 0) {
            // Address cleared before stride, so a reader that still sees an address never pairs it
            // with the zeroed stride.
            __atomic_store_n(&entry.address, nullptr, __ATOMIC_RELEASE);
            __atomic_store_n(&entry.stride, 0, __ATOMIC_RELEASE);
            continue;
        }
        // Stride stored before address: a completion that finds the new address also finds its
        // stride.
        __atomic_store_n(&entry.stride, static_cast<LONG>(stride), __ATOMIC_RELEASE);
        // Example with 4-byte samples: base 0x1000, position 2 gives 0x1008.
        __atomic_store_n(&entry.address,
                         reinterpret_cast<SampleWord*>(static_cast<uintptr_t>(base + kSampleBytes * i)),
                         __ATOMIC_RELEASE);
    }
}

void SetStreamRings(ENGINE_CONTEXT* engine, const DirectCallParameters* parameters) {
    STREAM_SPAN span;
    if (!ReadStreamSpan(parameters, &span)) {
        return;
    }
    // The ring object is not checked; every channel of the span gets the same pointer, and a value
    // of 0 clears them.
    auto* ring = reinterpret_cast<RingBuffer*>(static_cast<uintptr_t>(parameters->Get(dc::kRingObject)));
    for (ULONG i = 0; i < span.count; ++i) {
        const kalix::StreamChannel channel = kalix::MapStreamChannel(span.stream, i);
        __atomic_store_n(&engine->streamRings[KindOf(channel)][span.direction][channel.channel], ring,
                         __ATOMIC_RELEASE);
    }
}

// Runs at PASSIVE_LEVEL (see the interface header); ActivateChannel's status is dropped for each
// channel, so a partial enable is not reported.
void EnableStreamChannels(ENGINE_CONTEXT* engine, const DirectCallParameters* parameters) {
    STREAM_SPAN span;
    if (!ReadStreamSpan(parameters, &span)) {
        return;
    }
    for (ULONG i = 0; i < span.count; ++i) {
        const kalix::StreamChannel channel = kalix::MapStreamChannel(span.stream, i);
        (void)ActivateChannel(engine, KindOf(channel), span.direction, channel.channel, TRUE);
    }
}

void DisableStreamChannels(STREAM_ENGINE* se, const DirectCallParameters* parameters) {
    // Checked before ReadStreamSpan, so this direction value stops or resets the engine whatever
    // the stream and count fields hold.
    if (parameters->Get(dc::kDirection) == kalix::kDisableStopsStreaming) {
        EngineResetOrStop(se, 0);
        return;
    }
    STREAM_SPAN span;
    if (!ReadStreamSpan(parameters, &span)) {
        return;
    }
    // Peaks are cleared on the whole engine, not only on the span's channels, and before any
    // channel is switched off.
    EngineCoreZeroPeaks(se->engine);
    for (ULONG i = 0; i < span.count; ++i) {
        const kalix::StreamChannel channel = kalix::MapStreamChannel(span.stream, i);
        (void)ActivateChannel(se->engine, KindOf(channel), span.direction, channel.channel, FALSE);
    }
}

void SetSampleRateFromChild(STREAM_ENGINE* se, DirectCallParameters* parameters) {
    // The status block may be absent; then only the rate change itself is attempted.
    kalix::StatusBlock* block = se->engine->statusBlock;
    if (block != nullptr) {
        // The request value is recorded in the status block before the rate is changed.
        kalix::StoreShared(block->lastRateRequest, parameters->Get(dc::kRateRequestValue));
    }
    (void)EngineSetSampleRate(se, parameters->Get(dc::kRequestedRate));
    // The result word is always 0: EngineSetSampleRate's status is not passed on.
    parameters->Set(dc::kRateResult, 0);
}

// Both directions' open counts; no port is open afterwards.
void ResetMidiPorts(STREAM_ENGINE* se) {
    // Open counts are forced to zero rather than counted down, so ports opened several times are
    // all forgotten at once.
    InterlockedExchange(&se->midiInOpenCount, 0);
    InterlockedExchange(&se->midiOutOpenCount, 0);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&se->engine->activeMidiPorts), 0);
}

void OpenCloseMidiPort(STREAM_ENGINE* se, const DirectCallParameters* parameters) {
    // Any nonzero value selects input; 0 selects output.
    const ULONG direction = parameters->Get(dc::kMidiIsInput) != 0 ? MIDI_DIRECTION_IN : MIDI_DIRECTION_OUT;
    // Any nonzero value opens the port; 0 closes it. Statuses are dropped, so the child gets no
    // result.
    if (parameters->Get(dc::kMidiOpen) != 0) {
        (void)MidiOpenPort(se, direction);
    } else {
        (void)MidiClosePort(se, direction);
    }
}

void QueryChannelsActive(const ENGINE_CONTEXT* engine, DirectCallParameters* parameters) {
    const uint32_t kind = parameters->Get(dc::kQueryKind);
    const uint32_t direction = parameters->Get(dc::kQueryDirection);
    bool active = false;
    // An out-of-range kind or direction is not an error: the answer is simply 0.
    if (kind < ENGINE_KIND_COUNT && direction < ENGINE_DIRECTION_COUNT) {
        // Bits of the table's channels only, e.g. 16 channels give 0xFFFF.
        const ULONG channels = (1u << ENGINE_CHANNEL_COUNT) - 1;
        active = (kalix::LoadShared(engine->activeMasks[kind][direction]) & channels) != 0;
    }
    parameters->Set(dc::kAnyActive, active ? 1 : 0);
}

// The commands that need the engine.
void RunEngineCommand(ENGINE_STATE* state, STREAM_ENGINE* se, DirectCallCommand command,
                      DirectCallParameters* parameters) {
    ENGINE_CONTEXT* engine = se->engine;
    // Reached only with an engine. Commands not listed fall to default and leave the parameter
    // block untouched.
    switch (command) {
    case DirectCallCommand::RegisterPeriodCallback:
        RegisterPeriodCallback(state, parameters);
        break;
    case DirectCallCommand::SetStreamBuffers:
        SetStreamBuffers(engine, parameters);
        break;
    case DirectCallCommand::EnableStreamChannels:
        EnableStreamChannels(engine, parameters);
        break;
    case DirectCallCommand::DisableStreamChannels:
        DisableStreamChannels(se, parameters);
        break;
    case DirectCallCommand::SetSampleRateFromChild:
        SetSampleRateFromChild(se, parameters);
        break;
    case DirectCallCommand::ResetMidiPortsAndQuery:
        ResetMidiPorts(se);
        // Same reset as ResetMidiPorts, plus a 0 in word 0 for the caller.
        parameters->Set(dc::kWord0, 0);
        break;
    case DirectCallCommand::ResetMidiPorts:
        ResetMidiPorts(se);
        break;
    case DirectCallCommand::SendMidiByte:
        // The child gets MidiWriteOutByte's own result word.
        parameters->Set(dc::kMidiSent, MidiWriteOutByte(se, parameters->Get(dc::kMidiData)));
        break;
    case DirectCallCommand::ReadMidiByte:
        parameters->Set(dc::kMidiReceived, MidiReadInByte(se));
        break;
    case DirectCallCommand::OpenCloseMidiPort:
        OpenCloseMidiPort(se, parameters);
        break;
    case DirectCallCommand::ReapplySettings:
        ChildReapplySettings(se);
        break;
    case DirectCallCommand::SetStreamRings:
        SetStreamRings(engine, parameters);
        break;
    case DirectCallCommand::QueryChannelsActive:
        QueryChannelsActive(engine, parameters);
        break;
    default:
        break;
    }
}

} // namespace

void DirectCallEntry(void* engineState, uint32_t command, DirectCallParameters* parameters) {
    // Without a parameter block there is nowhere to answer, so nothing is done.
    if (parameters == nullptr) {
        return;
    }
    auto* state = static_cast<ENGINE_STATE*>(engineState);
    // Engine state, stream engine and status block may each be missing; each step goes on only
    // past a non-null one.
    auto* se = state != nullptr ? state->engine : nullptr;
    const kalix::StatusBlock* block = se != nullptr ? se->engine->statusBlock : nullptr;
    switch (static_cast<DirectCallCommand>(command)) {
    // Without a status block the caller's own fallback rate is echoed back.
    case DirectCallCommand::QueryCurrentRate:
        parameters->Set(dc::kCurrentRate, block != nullptr ? kalix::LoadShared(block->sampleRate)
                                                           : parameters->Get(dc::kFallbackRate));
        break;
    case DirectCallCommand::QueryLatency:
        // Latency 0 means no engine; 128 means an engine without a status block.
        if (se == nullptr) {
            parameters->Set(dc::kLatency, 0);
        } else {
            parameters->Set(dc::kLatency, block != nullptr ? kalix::LoadShared(block->latency)
                                                           : kLatencyWithoutStatusBlock);
        }
        break;
    case DirectCallCommand::QueryTransferCount:
        // A relaxed load: the count can change meanwhile, and only the single value is read.
        parameters->Set(dc::kTransferCount,
                        se != nullptr ? __atomic_load_n(&se->engine->settings.irpBuffers, __ATOMIC_RELAXED)
                                      : 0);
        break;
    // Answered without an engine, like the next two constant queries.
    case DirectCallCommand::ClearWord8:
        parameters->Set(dc::kWord8, 0);
        break;
    case DirectCallCommand::QueryChannelCountsChild:
        parameters->Set(dc::kInputChannelCount, kChildInputChannels);
        parameters->Set(dc::kOutputChannelCount, kChildOutputChannels);
        break;
    case DirectCallCommand::ReportWords32:
        parameters->Set(dc::kWord0, kReportedWord);
        parameters->Set(dc::kWord4, kReportedWord);
        break;
    default:
        // Any command not answered above needs the engine; without one it does nothing.
        if (se != nullptr) {
            RunEngineCommand(state, se, static_cast<DirectCallCommand>(command), parameters);
        }
        break;
    }
}
