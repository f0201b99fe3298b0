// Start, the OUT and IN paths, and the MIDI and codec bytes of a streaming engine on the
// simulated device.
#include <vector>

#include "engine/packing/packet_layout.h"
#include "sim/kalix16_descriptors.h"
#include "tests/machine/stream/stream_fixture.h"
#include "tests/unit/sim/codec_frames.h"

namespace kalix::stream_test {
namespace {

// Checks the first `packets` OUT packets at buffer. All four control bytes must carry the filler
// values, 0xFD in the MIDI slots and 0xFF in the codec slots, and every other byte must be zero,
// so a byte left at SetUp's 0xAA fails.
void ExpectSilentPackets(const UCHAR* buffer, ULONG packets) {
    for (ULONG p = 0; p < packets; ++p) {
        SCOPED_TRACE(testing::Message() << "packet " << p);
        // Packets lie back to back, OUT_PACKET_BYTES apart.
        const UCHAR* packet = buffer + static_cast<size_t>(p) * OUT_PACKET_BYTES;
        const ControlBytes control = ControlBytesOf(packet);
        EXPECT_EQ(control.midi1, 0xFD);
        EXPECT_EQ(control.codec1, 0xFF);
        EXPECT_EQ(control.midi2, 0xFD);
        EXPECT_EQ(control.codec2, 0xFF);
        size_t nonZeroAudio = 0;
        for (ULONG b = 0; b < OUT_PACKET_BYTES; ++b) {
            // The control slots are skipped here; their values were checked above.
            const bool control = b == OUT_MIDI_SLOT_FIRST || b == OUT_CODEC_SLOT_FIRST ||
                                 b == OUT_MIDI_SLOT_SECOND || b == OUT_CODEC_SLOT_SECOND;
            nonZeroAudio += (!control && packet[b] != 0) ? 1 : 0;
        }
        EXPECT_EQ(nonZeroAudio, 0u);
    }
}

TEST_F(StreamTest, DeviceStartStreamsSilenceWithFillerControlBytesBeforeAnyClient) {
    ASSERT_TRUE(se_->engine->running);
    ASSERT_NE(se_->engine->outStream, nullptr);
    ASSERT_NE(se_->engine->inStream, nullptr);
    ASSERT_NE(se_->engine->midiInStream, nullptr);
    // The depth is both the number of requests and the packets per transfer, so each prepared
    // buffer holds depth packets.
    const ULONG depth = OutPacketsPerTransfer();
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), depth);
    EXPECT_EQ(Device().Queued(sim::kAudioInEndpoint), depth);
    // MIDI IN runs with a single request.
    EXPECT_EQ(Device().Queued(sim::kMidiInEndpoint), 1u);
    for (ULONG i = 0; i < depth; ++i) {
        SCOPED_TRACE(testing::Message() << "prepared buffer " << i);
        ExpectSilentPackets(outBuffers_[i].data(), depth);
    }
    // What the completions pack without a client is silence too, and every transfer goes
    // straight back to the device.
    StepOut(3 * depth);
    ExpectSilentPackets(LastFilledOutBuffer(), depth);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), depth);
    EXPECT_TRUE(Device().Device().TakeMidiOut().empty());
    EXPECT_EQ(Device().Device().Alternate(0), 1);
}

struct PeriodCounter {
    int capture = 0;
    int playback = 0;
};

TEST_F(StreamTest, CompletionsRunOutputAndInputPeriodsAndResubmit) {
    PeriodCounter counter;
    // The hooks find the counter through context; it lives on this test's stack, which outlasts
    // the steps below.
    se_->engine->hooks.context = &counter;
    se_->engine->hooks.CapturePeriod = [](ENGINE_CONTEXT*, PVOID context) {
        ++static_cast<PeriodCounter*>(context)->capture;
    };
    se_->engine->hooks.PlaybackPeriod = [](ENGINE_CONTEXT*, PVOID context) {
        ++static_cast<PeriodCounter*>(context)->playback;
    };
    const ULONG depth = OutPacketsPerTransfer();
    const ULONG latency = se_->engine->settings.latency;
    // One IN transfer carries depth x 16 frames; enough of them make one input period.
    const ULONG inTransfers = (latency + depth * 16 - 1) / (depth * 16);
    StepIn(inTransfers);
    EXPECT_EQ(counter.capture, 1);
    // The first completed period is reported as half 0.
    EXPECT_EQ(status_.deliveredHalf, 0u);
    StepIn(inTransfers);
    // Greater than or equal because rounding can overshoot. With latency 40 and 64 frames a
    // transfer, one transfer makes a period, and two transfers carry 128 frames, three periods.
    EXPECT_GE(counter.capture, 2);
    EXPECT_EQ(Device().Queued(sim::kAudioInEndpoint), depth);
    // Each OUT completion runs one playback period, so two steps give two calls.
    StepOut(2);
    EXPECT_EQ(counter.playback, 2);
}

TEST_F(StreamTest, IdleMidiOutputKeepsItsSlotPosition) {
    StepOut(4);
    // With no byte written the position stays put, however many packets go out.
    EXPECT_EQ(se_->midiOutSlotPosition, 0u);
}

// Slot s of the OUT stream (two per packet) carries a byte where the rate's table has a
// nonzero entry, while bytes are waiting.
TEST_F(StreamTest, MidiOutBytesFollowTheSlotTableOfTheRate) {
    struct Case {
        ULONG rate;
        std::vector<int> table;
    };
    // Each table is one cycle of MIDI OUT slots at its rate. A nonzero entry is a slot that
    // carries a byte while bytes wait; a zero entry always gets the filler. The length must equal
    // midiOutSlotCount, 7 at 44100 and 11 at 48000.
    const Case cases[] = {
        {44100, {1, 2, 0, 3, 4, 5, 0}},
        {48000, {1, 2, 0, 3, 4, 0, 5, 6, 0, 7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz");
        // The rate change restarts the streams and empties the MIDI ring, so bytes are written
        // after it and buffer counting starts again at index 0.
        ASSERT_EQ(EngineSetSampleRate(se_, c.rate), STATUS_SUCCESS);
        StreamsRestarted();
        ASSERT_EQ(se_->midiOutSlotCount, static_cast<LONG>(c.table.size()));
        // Drops what the device played before this round, so the check below sees only this
        // round's bytes.
        Device().Device().TakeMidiOut();
        UCHAR next = 0x10;
        // 64 bytes keep every usable slot of two cycles busy: 2 x 5 = 10 at 44100 and 2 x 7 = 14
        // at 48000.
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(MidiWriteOutByte(se_, static_cast<UCHAR>(0x10 + i)), 1u);
        }
        // Two cycles show that the table repeats; whole transfers are taken, so more slots than
        // needed may be gathered.
        const size_t slotsWanted = 2 * c.table.size();
        std::vector<UCHAR> slots;
        while (slots.size() < slotsWanted) {
            StepOut();
            const UCHAR* buffer = LastFilledOutBuffer();
            for (ULONG p = 0; p < OutPacketsPerTransfer(); ++p) {
                const ControlBytes control =
                    ControlBytesOf(buffer + static_cast<size_t>(p) * OUT_PACKET_BYTES);
                // Slots are numbered first slot then second slot of each packet, packets in order
                // within the transfer.
                slots.push_back(control.midi1);
                slots.push_back(control.midi2);
            }
        }
        for (size_t s = 0; s < slotsWanted; ++s) {
            SCOPED_TRACE(testing::Message() << "slot " << s);
            // Slot s follows entry s mod the table length, and bytes appear in the order written;
            // at 44100, slots 0, 1, 3, 4, 5 and 7 carry 0x10 to 0x15.
            if (c.table[s % c.table.size()] != 0) {
                EXPECT_EQ(slots[s], next);
                ++next;
            } else {
                EXPECT_EQ(slots[s], 0xFD);
            }
        }
        // The device takes the bytes in order once those transfers are played.
        StepOut(OutPacketsPerTransfer());
        const std::vector<uint8_t> played = Device().Device().TakeMidiOut();
        // The device may have played more bytes than were checked but never fewer, and all of them
        // in the order written.
        ASSERT_GE(played.size(), static_cast<size_t>(next - 0x10));
        for (size_t i = 0; i < played.size(); ++i) {
            EXPECT_EQ(played[i], 0x10 + i);
        }
        // Leave the ring empty for the next rate.
        EngineResetOrStop(se_, 1);
    }
}

TEST_F(StreamTest, MidiInBytesReachAnOpenPortWithoutFillers) {
    // Nothing is taken while no port is open.
    Device().Device().InjectMidiIn(std::vector<uint8_t>{0x90, 0x3C});
    // With no port open the transfer completes, but its bytes are not kept.
    StepMidiIn();
    EXPECT_EQ(MidiReadInByte(se_), MIDI_IN_EMPTY);

    ASSERT_EQ(MidiOpenPort(se_, MIDI_DIRECTION_IN), STATUS_SUCCESS);
    EXPECT_NE(se_->engine->activeMidiPorts, 0u);
    // The 0xFD between data bytes is a filler and must not reach the reader.
    Device().Device().InjectMidiIn(std::vector<uint8_t>{0x90, 0xFD, 0x3C, 0x64});
    StepMidiIn();
    EXPECT_EQ(MidiReadInByte(se_), 0x90);
    EXPECT_EQ(MidiReadInByte(se_), 0x3C);
    EXPECT_EQ(MidiReadInByte(se_), 0x64);
    EXPECT_EQ(MidiReadInByte(se_), MIDI_IN_EMPTY);
    // The MIDI IN request went straight back to the device after completing.
    EXPECT_EQ(Device().Queued(sim::kMidiInEndpoint), 1u);

    // Closing the last port drops what was not read.
    ASSERT_EQ(MidiOpenPort(se_, MIDI_DIRECTION_IN), STATUS_SUCCESS);
    Device().Device().InjectMidiIn(std::vector<uint8_t>{0x80, 0x3C});
    StepMidiIn();
    ASSERT_EQ(MidiClosePort(se_, MIDI_DIRECTION_IN), STATUS_SUCCESS);
    EXPECT_EQ(MidiReadInByte(se_), 0x80) << "one port is still open";
    ASSERT_EQ(MidiClosePort(se_, MIDI_DIRECTION_IN), STATUS_SUCCESS);
    EXPECT_EQ(MidiReadInByte(se_), MIDI_IN_EMPTY);
    EXPECT_EQ(se_->engine->activeMidiPorts, 0u);
    // An unknown direction is refused.
    EXPECT_EQ(MidiOpenPort(se_, 7), STATUS_INVALID_PARAMETER);
}

// The device sends five bytes a transfer; the engine looks at as many as the rate allows.
TEST_F(StreamTest, MidiInTakesTheRatesBytesPerTransfer) {
    struct Case {
        ULONG rate;
        std::vector<USHORT> expected;
    };
    // The device always sends the same five bytes; each list holds the leading bytes the engine
    // keeps at that rate.
    const Case cases[] = {
        {48000, {0xF8, 0xFE, 0xF9, 0xFA}},
        {96000, {0xF8, 0xFE}},
    };
    // Opened once before the loop; reads after each rate change show the port is still open after
    // the restart.
    ASSERT_EQ(MidiOpenPort(se_, MIDI_DIRECTION_IN), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz");
        ASSERT_EQ(EngineSetSampleRate(se_, c.rate), STATUS_SUCCESS);
        Device().Device().InjectMidiIn(std::vector<uint8_t>{0xF8, 0xFE, 0xF9, 0xFA, 0xFB});
        StepMidiIn();
        std::vector<USHORT> read;
        for (USHORT byte = MidiReadInByte(se_); byte != MIDI_IN_EMPTY; byte = MidiReadInByte(se_)) {
            read.push_back(byte);
        }
        EXPECT_EQ(read, c.expected);
    }
}

TEST_F(StreamTest, CodecBytesReachTheDeviceAndSetItsGains) {
    // The gain checks below follow from these two frames; output 3 is expected to stay at 127
    // because neither frame changes it.
    const std::vector<uint8_t> frames[] = {codec_test::GainFrame(4, 100), codec_test::GainFrame(12, 3)};
    for (const auto& frame : frames) {
        // SendCodecBytes returns how many bytes it queued; each whole frame must fit.
        ASSERT_EQ(SendCodecBytes(se_, frame.data(), static_cast<ULONG>(frame.size())), frame.size());
    }
    // Two codec slots per packet; play until the ring is empty and those packets are played.
    const size_t total = frames[0].size() + frames[1].size();
    const ULONG perTransfer = 2 * OutPacketsPerTransfer();
    // One transfer carries 2 x depth codec bytes, so total / perTransfer + 1 transfers drain the
    // ring. Depth more steps let the device play what was packed last. For example, 20 bytes at
    // depth 4 give 2 + 1 + 4 = 7 steps.
    StepOut(static_cast<ULONG>(total / perTransfer) + 1 + OutPacketsPerTransfer());
    // The registers are read through the locked access the device hands out.
    auto access = Device().Device().Lock();
    EXPECT_EQ(access.registers.OutputGain(0), 100);
    EXPECT_EQ(access.registers.OutputGain(7), 3);
    EXPECT_EQ(access.registers.OutputGain(3), 127);
}

TEST_F(StreamTest, CodecBytesBeyondTheRingAreDropped) {
    // 100 bytes more than the ring holds, so some must be dropped.
    std::vector<UCHAR> many(CODEC_RING_BYTES + 100, 0xFF);
    const ULONG taken = SendCodecBytes(se_, many.data(), static_cast<ULONG>(many.size()));
    EXPECT_LT(taken, many.size());
    // With the ring full, nothing more is taken.
    EXPECT_EQ(SendCodecBytes(se_, many.data(), 10), 0u) << "the ring is full";
    // A null buffer queues nothing.
    EXPECT_EQ(SendCodecBytes(se_, nullptr, 10), 0u);
}

} // namespace
} // namespace kalix::stream_test
