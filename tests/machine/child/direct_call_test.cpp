// The entry function's commands: stream tables, channel activation, rate and latency,
// MIDI bytes and ports, period callbacks, and the answers without an engine.
#include <algorithm>
#include <cstring>
#include <vector>

#include "shared/direct_call_interface.h"
#include "tests/machine/child/child_fixture.h"

namespace kalix::child_test {
namespace {

namespace dc = direct_call;

// Only compared with what the tables store.
constexpr uint64_t kBase = 0x7F0000001000;

// Direction and stream go in words 0 and 1, and the channel count at dc::kChannelCount; every
// other word is zero.
DirectCallParameters StreamParams(uint32_t direction, uint32_t stream, uint32_t count) {
    DirectCallParameters parameters = Params({direction, stream});
    parameters.Set(dc::kChannelCount, count);
    return parameters;
}

DirectCallParameters BufferParams(uint32_t direction, uint32_t stream, uint32_t count, uint64_t base,
                                  uint32_t stride) {
    DirectCallParameters parameters = StreamParams(direction, stream, count);
    parameters.Set(dc::kBufferBase, base);
    parameters.Set(dc::kBufferStride, stride);
    return parameters;
}

uint64_t AddressOf(const ENGINE_CHANNEL_BUFFER& entry) {
    return reinterpret_cast<uint64_t>(entry.address);
}

// As the expectations show, stream 2 of MME playback with 2 channels covers channels 4 and 5. Each
// channel's address is the base plus 4 bytes per channel within the stream, the stride is stored
// as given, and only half 0 is filled. Stream 5 in the capture direction lands in the Dolby table
// from channel 0, so 8 channels get kBase + 4 * c for c below 8.
TEST_F(ChildTest, SetStreamBuffersPointsEachChannelIntoTheInterleavedBuffer) {
    DirectCallParameters parameters = BufferParams(0, 2, 2, kBase, 2);
    Call(DirectCallCommand::SetStreamBuffers, parameters);
    const auto& playback = Engine()->channelBuffers[KIND_MME][DIRECTION_PLAYBACK];
    EXPECT_EQ(AddressOf(playback[4][0]), kBase);
    EXPECT_EQ(AddressOf(playback[5][0]), kBase + 4);
    EXPECT_EQ(playback[4][0].stride, 2);
    EXPECT_EQ(playback[5][0].stride, 2);
    EXPECT_EQ(playback[3][0].address, nullptr);
    EXPECT_EQ(playback[6][0].address, nullptr);
    EXPECT_EQ(playback[4][1].address, nullptr) << "half 1 is not the child's";

    parameters = BufferParams(1, 5, 8, kBase, 8);
    Call(DirectCallCommand::SetStreamBuffers, parameters);
    for (ULONG c = 0; c < ENGINE_CHANNEL_COUNT; ++c) {
        SCOPED_TRACE(c);
        const ENGINE_CHANNEL_BUFFER& entry = Engine()->channelBuffers[KIND_DOLBY][DIRECTION_CAPTURE][c][0];
        EXPECT_EQ(AddressOf(entry), c < 8 ? kBase + 4 * c : 0);
    }

    // Base 0 clears the stream's entries and no others.
    parameters = BufferParams(0, 2, 1, 0, 2);
    Call(DirectCallCommand::SetStreamBuffers, parameters);
    EXPECT_EQ(playback[4][0].address, nullptr);
    EXPECT_EQ(AddressOf(playback[5][0]), kBase + 4);
}

// Each case lies outside the tables in one way. Stream 4 starts at channel 8, so 9 channels would
// run to channel 16; stream 5 starts at channel 0, so 17 would too. Every case goes through
// SetStreamBuffers. The ring and enable commands take no stride, so for the two stride cases they
// would be valid and are skipped. Afterwards every byte of both tables must still be zero and
// every active mask empty.
TEST_F(ChildTest, StreamCommandsOutsideTheTablesChangeNothing) {
    RingBuffer ring{};
    const struct {
        const char* what;
        uint32_t direction, stream, count, stride;
    } cases[] = {
        {"direction 2", 2, 0, 2, 2},
        {"stream 6", 0, 6, 2, 2},
        {"stream 4 past channel 15", 0, 4, 9, 2},
        {"stream 5 past channel 15", 1, 5, 17, 2},
        {"stride 0", 0, 0, 2, 0},
        {"stride above 2^31", 0, 0, 2, 0x80000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DirectCallParameters buffers = BufferParams(c.direction, c.stream, c.count, kBase, c.stride);
        Call(DirectCallCommand::SetStreamBuffers, buffers);
        if (c.stride != 0 && c.stride < 0x80000000) {
            DirectCallParameters rings = StreamParams(c.direction, c.stream, c.count);
            rings.Set(dc::kRingObject, reinterpret_cast<uint64_t>(&ring));
            Call(DirectCallCommand::SetStreamRings, rings);
            DirectCallParameters enable = StreamParams(c.direction, c.stream, c.count);
            Call(DirectCallCommand::EnableStreamChannels, enable);
        }
    }
    // Counting zero bytes over the raw tables checks every entry of every kind, direction, channel
    // and half at once.
    const auto* buffers = reinterpret_cast<const UCHAR*>(Engine()->channelBuffers);
    const auto* rings = reinterpret_cast<const UCHAR*>(Engine()->streamRings);
    EXPECT_EQ(std::count(buffers, buffers + sizeof Engine()->channelBuffers, 0),
              sizeof Engine()->channelBuffers);
    EXPECT_EQ(std::count(rings, rings + sizeof Engine()->streamRings, 0), sizeof Engine()->streamRings);
    for (const auto& kind : Engine()->activeMasks) {
        EXPECT_EQ(kind[0] | kind[1], 0u);
    }
}

// Stream 1 with 2 channels takes MME channels 2 and 3, and stream 5 with 6 channels takes Dolby
// channels 0 to 5. In the second call StreamParams sets no ring object, so the ring word is zero
// and clears the stream's channels.
TEST_F(ChildTest, SetStreamRingsStoresTheStreamsRingForEachChannel) {
    RingBuffer stereo{};
    RingBuffer multichannel{};
    DirectCallParameters parameters = StreamParams(0, 1, 2);
    parameters.Set(dc::kRingObject, reinterpret_cast<uint64_t>(&stereo));
    Call(DirectCallCommand::SetStreamRings, parameters);
    parameters = StreamParams(0, 5, 6);
    parameters.Set(dc::kRingObject, reinterpret_cast<uint64_t>(&multichannel));
    Call(DirectCallCommand::SetStreamRings, parameters);

    const auto& mme = Engine()->streamRings[KIND_MME][DIRECTION_PLAYBACK];
    const auto& dolby = Engine()->streamRings[KIND_DOLBY][DIRECTION_PLAYBACK];
    EXPECT_EQ(mme[1], nullptr);
    EXPECT_EQ(mme[2], &stereo);
    EXPECT_EQ(mme[3], &stereo);
    EXPECT_EQ(mme[4], nullptr);
    for (ULONG c = 0; c < ENGINE_CHANNEL_COUNT; ++c) {
        EXPECT_EQ(dolby[c], c < 6 ? &multichannel : nullptr) << c;
    }

    parameters = StreamParams(0, 1, 2); // ring 0 takes the stream off again
    Call(DirectCallCommand::SetStreamRings, parameters);
    EXPECT_EQ(mme[2], nullptr);
    EXPECT_EQ(mme[3], nullptr);
}

// The query passes kind and direction as words 0 and 1 and 0xFFFFFFFF as word 2, and reads
// dc::kAnyActive back. Stream 3 with 2 channels sets bits 6 and 7 (0xC0). Disabling 1 channel of
// it clears bit 6 and leaves 0x80. That disable also zeroes the two peaks set just before,
// including an input peak, although the stream is playback. Other kinds and directions, including
// kind 4 and direction 2, answer 0.
TEST_F(ChildTest, EnablingAndDisablingStreamChannelsShowsInChannelsActive) {
    auto active = [&](uint32_t kind, uint32_t direction) {
        DirectCallParameters parameters = Params({kind, direction, 0xFFFFFFFF});
        Call(DirectCallCommand::QueryChannelsActive, parameters);
        return parameters.Get(dc::kAnyActive);
    };
    DirectCallParameters parameters = StreamParams(0, 3, 2);
    Call(DirectCallCommand::EnableStreamChannels, parameters);
    EXPECT_EQ(Engine()->activeMasks[KIND_MME][DIRECTION_PLAYBACK], 0xC0u);
    EXPECT_TRUE(Engine()->running);
    EXPECT_EQ(active(0, 0), 1u);
    EXPECT_EQ(active(0, 1), 0u);
    EXPECT_EQ(active(1, 0), 0u);
    EXPECT_EQ(active(4, 0), 0u);
    EXPECT_EQ(active(0, 2), 0u);

    status_.outputPeak[0] = 100;
    status_.inputPeak[3] = 100;
    parameters = StreamParams(0, 3, 1);
    Call(DirectCallCommand::DisableStreamChannels, parameters);
    EXPECT_EQ(Engine()->activeMasks[KIND_MME][DIRECTION_PLAYBACK], 0x80u);
    EXPECT_EQ(status_.outputPeak[0], 0);
    EXPECT_EQ(status_.inputPeak[3], 0);
    EXPECT_EQ(active(0, 0), 1u);
    parameters = StreamParams(0, 3, 2);
    Call(DirectCallCommand::DisableStreamChannels, parameters);
    EXPECT_EQ(active(0, 0), 0u);
}

// With kDisableStopsStreaming as the direction, the out-of-range stream 99 and count 1000 do not
// stop the command. Streaming ends, and the stream objects are gone.
TEST_F(ChildTest, DisableWithDirectionFourStopsStreamingWhateverElseItSays) {
    ASSERT_TRUE(Engine()->running);
    DirectCallParameters parameters = StreamParams(kDisableStopsStreaming, 99, 1000);
    Call(DirectCallCommand::DisableStreamChannels, parameters);
    EXPECT_FALSE(Engine()->running);
    EXPECT_FALSE(StreamObjectsExist(se_));
}

TEST_F(ChildTest, RateAndLatencyCommands) {
    // Word 0 is seeded with 12345, so an untouched block can be told from an answer.
    DirectCallParameters parameters = Params({12345});
    Call(DirectCallCommand::QueryCurrentRate, parameters);
    EXPECT_EQ(parameters.Get(dc::kCurrentRate), 44100u) << "the loaded default, not the fallback";

    // The rate goes in word 1 and the request number in word 3, which is kept as lastRateRequest.
    // The engine keeps running after the change, and the result word reads 0.
    parameters = Params({0, 48000, 0, 7, 0, 0, 0xFFFFFFFF});
    Call(DirectCallCommand::SetSampleRateFromChild, parameters);
    EXPECT_EQ(status_.lastRateRequest, 7u);
    EXPECT_EQ(status_.sampleRate, 48000u);
    EXPECT_TRUE(Engine()->running);
    EXPECT_EQ(parameters.Get(dc::kRateResult), 0u);
    parameters = Params({12345});
    Call(DirectCallCommand::QueryCurrentRate, parameters);
    EXPECT_EQ(parameters.Get(dc::kCurrentRate), 48000u);

    // The request number is recorded even though the rate is refused.
    parameters = Params({0, 22050, 0, 9});
    Call(DirectCallCommand::SetSampleRateFromChild, parameters);
    EXPECT_EQ(status_.lastRateRequest, 9u);
    EXPECT_EQ(status_.sampleRate, 48000u) << "an unsupported rate is not taken";

    parameters = Params();
    Call(DirectCallCommand::QueryLatency, parameters);
    EXPECT_EQ(parameters.Get(dc::kLatency), 256u);
}

// Each command runs on a block filled with 0xEE bytes. The first four words afterwards show which
// words the command wrote: words still 0xEEEEEEEE were left alone. Command 32 answers with the
// loaded settings' irpBuffers. None of the commands may change the active masks or the settings
// record.
TEST_F(ChildTest, ConstantQueriesAndUnsupportedCommands) {
    const struct {
        uint32_t command;
        std::vector<uint32_t> words; // the first four words afterwards, from all 0xEE
    } cases[] = {
        {18, {0xEEEEEEEE, 0xEEEEEEEE, 0, 0xEEEEEEEE}},
        {19, {16, 8, 0xEEEEEEEE, 0xEEEEEEEE}},
        {20, {32, 32, 0xEEEEEEEE, 0xEEEEEEEE}},
        {1, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {13, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {16, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {21, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {24, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {31, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {32, {Engine()->settings.irpBuffers, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {33, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
        {0xFFFFFFFF, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE}},
    };
    ULONG masksBefore[ENGINE_KIND_COUNT][ENGINE_DIRECTION_COUNT];
    std::memcpy(masksBefore, Engine()->activeMasks, sizeof masksBefore);
    const SettingsRecord settingsBefore = Engine()->settings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        DirectCallParameters parameters;
        std::memset(parameters.bytes, 0xEE, sizeof parameters.bytes);
        DirectCallEntry(state_.get(), c.command, &parameters);
        for (size_t i = 0; i < c.words.size(); ++i) {
            uint32_t word;
            std::memcpy(&word, parameters.bytes + 4 * i, sizeof word);
            EXPECT_EQ(word, c.words[i]) << "word " << i;
        }
    }
    EXPECT_EQ(std::memcmp(masksBefore, Engine()->activeMasks, sizeof masksBefore), 0);
    EXPECT_EQ(std::memcmp(&settingsBefore, &Engine()->settings, sizeof settingsBefore), 0);
}

// Without a state object, the rate query leaves its seed, the latency query writes 0, and the
// channel count query still gives 16 inputs. SendMidiByte writes no answer at all. The last call
// passes no parameter block, and the test expects it simply to return.
TEST_F(ChildTest, WithoutAnEngineStateOnlyTheQueriesAnswer) {
    DirectCallParameters parameters = Params({12345});
    CallOn(nullptr, DirectCallCommand::QueryCurrentRate, parameters);
    EXPECT_EQ(parameters.Get(dc::kCurrentRate), 12345u);
    parameters = Params({77});
    CallOn(nullptr, DirectCallCommand::QueryLatency, parameters);
    EXPECT_EQ(parameters.Get(dc::kLatency), 0u);
    parameters = Params();
    CallOn(nullptr, DirectCallCommand::QueryChannelCountsChild, parameters);
    EXPECT_EQ(parameters.Get(dc::kInputChannelCount), 16u);
    parameters = Params({0x3301, 0xEEEEEEEE});
    CallOn(nullptr, DirectCallCommand::SendMidiByte, parameters);
    EXPECT_EQ(parameters.Get(dc::kMidiSent), 0xEEEEEEEEu) << "no engine, no answer";
    DirectCallEntry(state_.get(), static_cast<uint32_t>(DirectCallCommand::QueryLatency), nullptr);
}

// Stepping one OUT transfer more than a transfer holds in packets carries the sent byte out to the
// device.
TEST_F(ChildTest, MidiCommandsCarryBytesAndCountPortOpens) {
    DirectCallParameters parameters = Params();
    parameters.Set(dc::kMidiPort, 1);
    parameters.Set(dc::kMidiData, 0x42);
    Call(DirectCallCommand::SendMidiByte, parameters);
    EXPECT_EQ(parameters.Get(dc::kMidiSent), 1u);
    StepOut(OutPacketsPerTransfer() + 1);
    EXPECT_EQ(Device().Device().TakeMidiOut(), std::vector<uint8_t>{0x42});
    // A full ring takes nothing more.
    uint32_t sent = 0;
    // The loop ends when a send answers 0, or once more bytes have gone than the ring holds. The
    // ring must then hold exactly the bytes it accepted.
    do {
        Call(DirectCallCommand::SendMidiByte, parameters);
        sent += parameters.Get(dc::kMidiSent);
    } while (parameters.Get(dc::kMidiSent) == 1 && sent <= MIDI_OUT_RING_BYTES);
    EXPECT_LE(sent, MIDI_OUT_RING_BYTES);
    EXPECT_EQ(kalix::RingReadAvailable(&Engine()->m_MidiOutRingBuffer), static_cast<LONG>(sent));

    auto read = [&] {
        DirectCallParameters p = Params({0, 0xEEEEEEEE});
        Call(DirectCallCommand::ReadMidiByte, p);
        return p.Get(dc::kMidiReceived);
    };
    auto openClose = [&](uint32_t open, uint32_t input) {
        DirectCallParameters p = Params({0, open, input});
        Call(DirectCallCommand::OpenCloseMidiPort, p);
    };
    // A read from an empty input answers 0xFFFF. Word 1 is seeded with 0xEEEEEEEE, so a read that
    // writes nothing would show.
    EXPECT_EQ(read(), 0xFFFFu);
    openClose(1, 1);
    openClose(1, 1);
    EXPECT_EQ(se_->midiInOpenCount, 2);
    Device().Device().InjectMidiIn(std::vector<uint8_t>{0x90, 0x3C});
    StepMidiIn();
    EXPECT_EQ(read(), 0x90u);
    openClose(0, 1);
    EXPECT_EQ(read(), 0x3Cu) << "one input port is still open";
    Device().Device().InjectMidiIn(std::vector<uint8_t>{0x80});
    StepMidiIn();
    // This close is the last open input, so the 0x80 stepped in just before is discarded rather
    // than read.
    openClose(0, 1);
    EXPECT_EQ(read(), 0xFFFFu) << "the last close empties the input";

    // Word 2 set to 0 opens an output port, which counts in midiOutOpenCount.
    openClose(1, 0);
    EXPECT_EQ(se_->midiOutOpenCount, 1);
    openClose(1, 1);
    EXPECT_NE(Engine()->activeMidiPorts, 0u);
    parameters = Params({0xEEEEEEEE});
    // ResetMidiPortsAndQuery zeroes both open counts and the active ports and writes 0 to word 0.
    // ResetMidiPorts below also clears the counts but leaves word 0 as it was.
    Call(DirectCallCommand::ResetMidiPortsAndQuery, parameters);
    EXPECT_EQ(parameters.Get(dc::kWord0), 0u);
    EXPECT_EQ(se_->midiInOpenCount, 0);
    EXPECT_EQ(se_->midiOutOpenCount, 0);
    EXPECT_EQ(Engine()->activeMidiPorts, 0u);
    openClose(1, 0);
    parameters = Params({0xEEEEEEEE});
    Call(DirectCallCommand::ResetMidiPorts, parameters);
    EXPECT_EQ(se_->midiOutOpenCount, 0);
    EXPECT_EQ(parameters.Get(dc::kWord0), 0xEEEEEEEEu);
}

// Each call is encoded as direction * 10000 + event * 1000 + context. For example, direction 1,
// event 2 and context 52 give 12052.
std::vector<uint64_t> g_periodCalls;

void RecordPeriod(ULONG direction, ULONG event, ULONGLONG context) {
    g_periodCalls.push_back(direction * 10000 + event * 1000 + context);
}

// The expected lists show calls ordered by source and then by event, whatever the order of
// registration. Capture calls only events 2 and 6, and playback only events 0 and 6. Source 6,
// event 3, context 0 and a capture event registered for playback are never called.
TEST_F(ChildTest, PeriodCallbacksAreCalledPerSourceForTheirDirectionsEvents) {
    auto registerEntry = [&](uint32_t direction, uint32_t source, uint32_t event, uint64_t context) {
        DirectCallParameters parameters = Params({direction, source, event});
        parameters.Set(dc::kCallbackFunction, reinterpret_cast<uint64_t>(&RecordPeriod));
        parameters.Set(dc::kCallbackContext, context);
        Call(DirectCallCommand::RegisterPeriodCallback, parameters);
    };
    // Registered out of order, with entries the engine never calls among them.
    registerEntry(1, 5, 2, 52);
    registerEntry(1, 0, 6, 6);
    registerEntry(1, 0, 2, 2);
    registerEntry(1, 6, 2, 999); // source 6
    registerEntry(1, 0, 3, 999); // event 3
    registerEntry(1, 1, 2, 0);   // context 0: disabled
    registerEntry(0, 3, 6, 36);
    registerEntry(0, 0, 0, 1);
    registerEntry(0, 0, 2, 999); // a capture event in the playback direction
    registerEntry(0, 0, 6, 6);
    registerEntry(2, 0, 0, 999); // no such direction: nothing stored

    g_periodCalls.clear();
    EngineStateCallPeriodCallbacks(state_.get(), DIRECTION_CAPTURE);
    EXPECT_EQ(g_periodCalls, (std::vector<uint64_t>{10000 + 2000 + 2, 10000 + 6000 + 6, 10000 + 2000 + 52}));
    g_periodCalls.clear();
    EngineStateCallPeriodCallbacks(state_.get(), DIRECTION_PLAYBACK);
    EXPECT_EQ(g_periodCalls, (std::vector<uint64_t>{1, 6000 + 6, 6000 + 36}));

    registerEntry(1, 0, 2, 0); // overwritten with context 0: off
    g_periodCalls.clear();
    // The cleared entry drops out, and the remaining capture callbacks keep their order.
    EngineStateCallPeriodCallbacks(state_.get(), DIRECTION_CAPTURE);
    EXPECT_EQ(g_periodCalls, (std::vector<uint64_t>{10000 + 6000 + 6, 10000 + 2000 + 52}));
}

} // namespace
} // namespace kalix::child_test
