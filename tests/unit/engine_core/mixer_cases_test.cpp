// Output path cases that guard specific faults: routing through the output map,
// saturation instead of wrap-around, ASIO pre-roll, short rings, the meter rule, link
// mutes, sends into full or shared port rings, ASIO submission and bank hygiene.
#include <algorithm>
#include <climits>
#include <numeric>

#include "engine/core/settings_application.h"
#include "tests/unit/engine_core/engine_fixture.h"

namespace kalix::engine_test {
namespace {

// Interleaved frames where channel c of frame f holds Tag(c, f).
SampleWord Tag(ULONG channel, ULONG frame) {
    // The channel number plus one goes in the top byte, so even channel 0 at frame 0 (0x01000000)
    // differs from silence. The frame goes in bits 8 and up. For example, Tag(1, 5) = 2 << 24 | 5
    // << 8 = 0x02000500. Frames up to 65535 stay below the channel byte.
    return static_cast<SampleWord>((channel + 1) << 24 | frame << 8);
}

// Clamps after each of the two additions, in mixing order, so the result can differ from a clamped
// total. For example, (INT32_MAX, 1, -1) gives INT32_MAX - 1, while the exact sum is INT32_MAX.
SampleWord SaturatingSum3(SampleWord a, SampleWord b, SampleWord c) {
    auto add = [](SampleWord x, SampleWord y) {
        // Widens to 64 bits first, so the sum itself cannot wrap before the clamp.
        return static_cast<SampleWord>(std::clamp<int64_t>(int64_t{x} + y, INT32_MIN, INT32_MAX));
    };
    return add(add(a, b), c);
}

// Frames are laid out frame after frame, with channels inside each frame. `firstChannel` shifts
// the tags, so the data can carry other channel numbers than its position; AsioFrames data built
// with 10 carries Tag(10 + c) in slot c.
std::vector<SampleWord> TaggedFrames(ULONG channels, ULONG frames, ULONG firstChannel = 0) {
    std::vector<SampleWord> out;
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG c = 0; c < channels; ++c) {
            out.push_back(Tag(firstChannel + c, f));
        }
    }
    return out;
}

class MixerCasesTest : public EngineTest {
protected:
    // One output period, in frames, as the mixer stages it.
    ULONG Frames() const { return engine_->settings.irpBuffers * OUTPUT_FRAMES_PER_PACKET; }

    // A WDM stream of `channels` channels on client channels first.. of `kind`, holding
    // `frames` tagged frames.
    TestRing& Stream(ULONG kind, ULONG first, ULONG channels, ULONG frames) {
        // Each stream gets its own 4096-sample ring. The EXPECT checks that all `channels *
        // frames` samples fit, so a period's data is really present.
        rings_.push_back(std::make_unique<TestRing>(4096, static_cast<LONG>(channels)));
        TestRing& ring = *rings_.back();
        EXPECT_EQ(ring.Write(TaggedFrames(channels, frames, first)), static_cast<LONG>(channels * frames));
        for (ULONG c = first; c < first + channels; ++c) {
            // Every client channel of the stream points at the same ring, so the ring is shared by
            // the channels it interleaves.
            engine_->streamRings[kind][DIRECTION_PLAYBACK][c] = &ring.ring;
            SetActive(kind, DIRECTION_PLAYBACK, c);
        }
        return ring;
    }

    // Puts frames straight into the ASIO ring, past the pre-roll.
    void AsioFrames(const std::vector<SampleWord>& interleaved8, ULONG activeChannels) {
        // The ASIO ring is always 8 samples wide per frame, whatever the number of active
        // channels.
        ASSERT_EQ(RingWrite(&engine_->m_AsioRingBuffer, interleaved8.data(),
                            static_cast<int32_t>(interleaved8.size())),
                  static_cast<int32_t>(interleaved8.size()));
        // A counter at or below the limit makes ASIO play silence, so one past the limit lets the
        // next mixed period read this data.
        engine_->preRollCounter = engine_->preRollLimit + 1;
        for (ULONG c = 0; c < activeChannels; ++c) {
            SetActive(KIND_ASIO, DIRECTION_PLAYBACK, c);
        }
    }

    void Apply(const SettingsRecord& record) {
        // Settings go through the same path as a real record and must be accepted, or later
        // expectations would test the defaults.
        ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
    }

    // Runs the priming period of a fresh start (it sends the zeroed bank) and the mixed one.
    StagedPeriod MixedPeriod() {
        // The first period's result is thrown away, since it holds only zeros.
        OutputPeriod();
        return OutputPeriod();
    }

    // The engine keeps raw pointers into these rings; unique_ptr keeps each ring at a fixed
    // address while the vector grows.
    std::vector<std::unique_ptr<TestRing>> rings_;
};

TEST_F(MixerCasesTest, StereoStreamPlaysOnItsPortsAndTheOthersAreSilent) {
    // Client channels 0 and 1 carry a full period, so every staged frame comes from the ring, not
    // from a short-ring silence.
    Stream(KIND_MME, 0, 2, Frames());
    const StagedPeriod staged = MixedPeriod();
    for (ULONG f = 0; f < Frames(); ++f) {
        ASSERT_EQ(staged.At(f, 0), Tag(0, f));
        ASSERT_EQ(staged.At(f, 1), Tag(1, f));
        for (ULONG port = 2; port < 8; ++port) {
            ASSERT_EQ(staged.At(f, port), 0) << port;
        }
    }
}

TEST_F(MixerCasesTest, OutputMapRoutesClientChannelsForEveryKind) {
    for (ULONG kind : {KIND_MME, KIND_DOLBY, KIND_ASIO}) {
        SCOPED_TRACE(ClientKindName(kind));
        // A fresh engine per kind, so rings and settings of the previous kind cannot leak in.
        CreateEngine();
        SettingsRecord record = DefaultSettingsRecord();
        // Port 0 takes client channel 1 and port 1 takes channel 0; the other ports keep their own
        // channels.
        const int32_t swapped[8] = {1, 0, 2, 3, 4, 5, 6, 7};
        std::copy(std::begin(swapped), std::end(swapped), record.outputSource);
        Apply(record);
        if (kind == KIND_ASIO) {
            // ASIO data has all 8 slots filled, but only channels 0 and 1 are marked active.
            AsioFrames(TaggedFrames(8, Frames()), 2);
        } else {
            Stream(kind, 0, 2, Frames());
        }
        const StagedPeriod staged = MixedPeriod();
        // Frame 5 of port 0 must carry channel 1's tag, so the swap was applied for this kind.
        EXPECT_EQ(staged.At(5, 0), Tag(1, 5));
        EXPECT_EQ(staged.At(5, 1), Tag(0, 5));
    }
}

TEST_F(MixerCasesTest, SourcesOfOnePortSaturateInsteadOfWrapping) {
    // MME and ASIO both feed port 0, so each case sums two sources. INT32_MAX + INT32_MIN is
    // exactly -1, with no clamp. 0x40000000 + 0x3FFFFFFF reaches INT32_MAX exactly, the boundary
    // that must not count as overflow. INT32_MIN + -1 must clamp to INT32_MIN, not wrap to
    // INT32_MAX.
    const struct {
        SampleWord mme, asio, expected;
    } cases[] = {
        {INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MIN},   {INT32_MIN, -1, INT32_MIN},
        {INT32_MAX, INT32_MIN, -1},        {0x40000000, 0x3FFFFFFF, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mme);
        CreateEngine();
        // A mono ring on client channel 0 holds one period of the constant MME value.
        rings_.push_back(std::make_unique<TestRing>(1024, 1));
        rings_.back()->Write(std::vector<SampleWord>(Frames(), c.mme));
        engine_->streamRings[KIND_MME][DIRECTION_PLAYBACK][0] = &rings_.back()->ring;
        SetActive(KIND_MME, DIRECTION_PLAYBACK, 0);
        // Only ASIO channel 0 is active, so port 0 gets exactly one ASIO source on top of the MME
        // one.
        AsioFrames(std::vector<SampleWord>(8 * Frames(), c.asio), 1);
        EXPECT_EQ(MixedPeriod().At(0, 0), c.expected);
    }
}

TEST_F(MixerCasesTest, AsioPlaysOnlyAfterMoreHalvesThanThePreRollLimit) {
    const struct {
        ULONG rate;
        int silentHalves;
    } cases[] = {{48000, 1}, {96000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        CreateEngine();
        engine_->settings.sampleRate = c.rate;
        // The reset re-derives the stream state from the new rate. The cases expect 1 silent half
        // at 48000 and 2 at 96000.
        EngineCoreResetStreamState(engine_);
        const ULONG latency = engine_->settings.latency;
        std::vector<SampleWord> channel0(latency);
        std::iota(channel0.begin(), channel0.end(), 1000);
        // Both halves of channel 0 point at the same buffer with stride 1, so whichever half is
        // submitted writes 1000, 1001, ... for `latency` frames.
        engine_->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][0][0] = {channel0.data(), 1};
        engine_->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][0][1] = {channel0.data(), 1};
        SetActive(KIND_ASIO, DIRECTION_PLAYBACK, 0);
        // The priming period, before any half is submitted.
        OutputPeriod();
        for (int half = 0; half < c.silentHalves; ++half) {
            // Halves alternate 0, 1. Each submission must leave the period silent while the
            // pre-roll counter is still at or below its limit.
            ASSERT_EQ(SubmitAsioOutputHalf(engine_, static_cast<ULONG>(half % 2), 1), STATUS_SUCCESS);
            EXPECT_EQ(OutputPeriod().At(0, 0), 0) << "half " << half;
        }
        // The silent halves were still queued, not dropped: 8 samples per frame times `latency`
        // frames per half.
        EXPECT_EQ(RingReadAvailable(&engine_->m_AsioRingBuffer),
                  static_cast<int32_t>(8 * latency * c.silentHalves));
        ASSERT_EQ(SubmitAsioOutputHalf(engine_, static_cast<ULONG>(c.silentHalves % 2), 1), STATUS_SUCCESS);
        const StagedPeriod staged = OutputPeriod();
        // The first half played starts at 1000, so the mixer reads the oldest queued half first.
        EXPECT_EQ(staged.At(0, 0), 1000);
        EXPECT_EQ(staged.At(Frames() - 1, 0), static_cast<SampleWord>(1000 + Frames() - 1));
        // Exactly one period of 8-wide frames was consumed from everything queued.
        EXPECT_EQ(RingReadAvailable(&engine_->m_AsioRingBuffer),
                  static_cast<int32_t>(8 * (latency * (c.silentHalves + 1) - Frames())));
    }
}

TEST_F(MixerCasesTest, ShortStreamRingPlaysSilenceAndDropsWhatItHeld) {
    // The ring holds one frame fewer than a period.
    TestRing& ring = Stream(KIND_MME, 0, 2, Frames() - 1);
    const StagedPeriod staged = MixedPeriod();
    // A ring that cannot fill the whole period gives no partial data: every port is silent,
    // including ports 0 and 1.
    EXPECT_TRUE(std::all_of(staged.frames.begin(), staged.frames.end(), [](SampleWord s) { return s == 0; }));
    // The short ring is emptied rather than kept for the next period, so stale frames cannot play
    // later.
    EXPECT_EQ(RingReadAvailable(&ring.ring), 0);
}

// The meter byte is the top byte of the magnitude, and a negative sample's magnitude is its
// bitwise complement. So INT32_MIN gives ~INT32_MIN = INT32_MAX and reads 127; -0x01000000 becomes
// 0x00FFFFFF and reads 0; -0x01000001 becomes 0x01000000 and reads 1.
TEST_F(MixerCasesTest, PeakBytesUseTheComplementOfNegativeSamples) {
    const struct {
        SampleWord sample;
        UCHAR peak;
    } cases[] = {
        {INT32_MIN, 127}, {INT32_MAX, 127}, {0x00FFFFFF, 0},
        {-0x01000000, 0}, {-0x01000001, 1}, {0x01000000, 1},
    };
    // A mono stream on channel 3, or channel 3 of a stream that plays every port (whole
    // frames are measured as they are written).
    for (ULONG channels : {1u, 8u}) {
        // With streaming off, the meters of playing ports read 0 whatever the samples.
        for (bool streaming : {true, false}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::to_string(c.sample) + (streaming ? " streaming " : " no streams ") +
                             std::to_string(channels) + " channels");
                CreateEngine();
                SetStreaming(streaming);
                rings_.push_back(std::make_unique<TestRing>(1024, static_cast<LONG>(channels)));
                std::vector<SampleWord> samples(Frames() * channels, 0);
                // The one non-zero sample sits in the middle frame: in the only slot of a mono
                // ring, or in slot 3 of an 8-channel ring.
                samples[Frames() / 2 * channels + (channels == 1 ? 0 : 3)] = c.sample;
                rings_.back()->Write(samples);
                // The mono ring feeds client channel 3 only; the 8-channel ring feeds channels 0
                // through 7.
                for (ULONG channel = (channels == 1 ? 3 : 0); channel < (channels == 1 ? 4 : 8); ++channel) {
                    engine_->streamRings[KIND_MME][DIRECTION_PLAYBACK][channel] = &rings_.back()->ring;
                    SetActive(KIND_MME, DIRECTION_PLAYBACK, channel);
                }
                // Both meters are preset to 0x55, so a meter the mixer never writes can be told
                // apart from one it writes as 0.
                status_.outputPeak[3] = 0x55;
                status_.outputPeak[4] = 0x55;
                MixedPeriod();
                EXPECT_EQ(status_.outputPeak[3], streaming ? c.peak : 0);
                if (channels == 1) {
                    EXPECT_EQ(status_.outputPeak[4], 0x55) << "a port without source keeps its meter";
                } else {
                    EXPECT_EQ(status_.outputPeak[4], 0) << "a silent port that plays reads 0";
                }
            }
        }
    }
}

TEST_F(MixerCasesTest, LinkMuteReplacesWhatEarlierKindsWroteToTheSendingChannelsPort) {
    SettingsRecord record = DefaultSettingsRecord();
    // The mute flag sits in ASIO's entry 0, but it silences only the ASIO channels whose own entry
    // sends.
    record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 0)].linkMute = 1;
    LinkWeaveEntry& send = record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 2)];
    send.sendEnable = 1;
    send.targetKind = static_cast<int32_t>(KIND_MME);
    send.targetPort = 7;
    Apply(record);
    Stream(KIND_MME, 0, 4, Frames());
    Stream(KIND_DOLBY, 0, 4, Frames());
    // ASIO slot c carries Tag(10 + c), so its share of each port can be told apart from the MME
    // and Dolby tags.
    AsioFrames(TaggedFrames(8, Frames(), 10), 4);
    const StagedPeriod staged = MixedPeriod();
    for (ULONG f = 0; f < Frames(); ++f) {
        // MME and Dolby both wrote channel 2 to port 2 before ASIO; the muted, sending ASIO
        // channel 2 leaves the port at zero, not just adds nothing.
        ASSERT_EQ(staged.At(f, 2), 0) << f;
        // Port 1 is not muted, so it sums MME, then Dolby, then ASIO channel 11's tag.
        ASSERT_EQ(staged.At(f, 1), SaturatingSum3(Tag(1, f), Tag(1, f), Tag(11, f)));
    }
    // The muted channel still feeds its port ring.
    RingBuffer* port = engine_->linkPortRings[KIND_MME][7];
    // A port ring takes one sample per frame, so one period adds Frames() samples.
    ASSERT_EQ(RingReadAvailable(port), static_cast<int32_t>(Frames()));
    // The fresh port ring is written from slot 0, so slot 4 holds ASIO channel 2 (Tag 12) at frame
    // 4.
    EXPECT_EQ(reinterpret_cast<const SampleWord*>(port->storage)[4], Tag(12, 4));
    // The port's period counter went up once for the one period written.
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_MME][7], 1u);
}

TEST_F(MixerCasesTest, SendersShareAPortRingWithSaturationAndAFullRingTakesNothing) {
    SettingsRecord record = DefaultSettingsRecord();
    for (ULONG c : {0u, 1u}) {
        // MME channels 0 and 1 both send to ASIO port 3, so they share one port ring.
        LinkWeaveEntry& send = record.linkWeave[LinkWeaveEntryIndex(ClientKind::MME, c)];
        send.sendEnable = 1;
        send.targetKind = static_cast<int32_t>(KIND_ASIO);
        send.targetPort = 3;
    }
    LinkWeaveEntry& toFull = record.linkWeave[LinkWeaveEntryIndex(ClientKind::MME, 2)];
    toFull.sendEnable = 1;
    toFull.targetKind = static_cast<int32_t>(KIND_ASIO);
    toFull.targetPort = 9;
    Apply(record);
    rings_.push_back(std::make_unique<TestRing>(1024, 4));
    std::vector<SampleWord> frames;
    for (ULONG f = 0; f < Frames(); ++f) {
        // Channel 0 is INT32_MAX - 5 and channel 1 is 10, so the shared port must saturate at
        // INT32_MAX rather than wrap. Channel 2's 7 goes to the nearly full port 9.
        frames.insert(frames.end(), {INT32_MAX - 5, 10, 7, 0});
    }
    rings_.back()->Write(frames);
    for (ULONG c = 0; c < 4; ++c) {
        engine_->streamRings[KIND_MME][DIRECTION_PLAYBACK][c] = &rings_.back()->ring;
        SetActive(KIND_MME, DIRECTION_PLAYBACK, c);
    }
    RingBuffer* full = engine_->linkPortRings[KIND_ASIO][9];
    // The filler leaves exactly Frames() - 1 free samples, one short of a period.
    const std::vector<SampleWord> filler(static_cast<size_t>(full->size - static_cast<int32_t>(Frames()) + 1),
                                         3);
    RingWrite(full, filler.data(), static_cast<int32_t>(filler.size()));
    // The write index is recorded, so any partial write into the full ring would show.
    const int32_t fullWrite = full->writeIndex;

    MixedPeriod();
    RingBuffer* shared = engine_->linkPortRings[KIND_ASIO][3];
    ASSERT_EQ(RingReadAvailable(shared), static_cast<int32_t>(Frames()));
    const auto* samples = reinterpret_cast<const SampleWord*>(shared->storage);
    // Both senders were summed into one write of Frames() samples, not two writes.
    EXPECT_TRUE(std::all_of(samples, samples + Frames(), [](SampleWord s) { return s == INT32_MAX; }));
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_ASIO][3], 1u);
    // A ring without room for the whole period takes nothing, not a partial period.
    EXPECT_EQ(full->writeIndex, fullWrite);
    // The counter moves only when the period was written.
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_ASIO][9], 0u);
}

TEST_F(MixerCasesTest, AsioSubmissionInterleavesActiveChannelsWithTheirStrides) {
    // A half holds 32 frames here, so the ring expects 8 * 32 samples per half.
    engine_->settings.latency = 32;
    std::vector<SampleWord> strided(64);
    std::iota(strided.begin(), strided.end(), 1);
    std::vector<SampleWord> plain(32, -7);
    // Stride 2 over the values 1..64 gives channel 1 the values 1, 3, 5, ..., that is 1 + 2f.
    engine_->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][1][1] = {strided.data(), 2};
    engine_->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][3][1] = {plain.data(), 1};
    engine_->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][9][1] = {plain.data(), 1};
    // Channel 4 has no buffer and channel 9 has no slot in the 8-wide ring; neither may write
    // anything.
    for (ULONG c : {1u, 3u, 4u, 9u}) { // 4 has no buffer, 9 is beyond the ring's channels
        SetActive(KIND_ASIO, DIRECTION_PLAYBACK, c);
    }
    RingBuffer* ring = &engine_->m_AsioRingBuffer;
    // 0x77 marks each slot of the first 32 frames, so a slot that submission never writes still
    // reads 0x77.
    std::fill_n(reinterpret_cast<SampleWord*>(ring->storage), 8 * 32, 0x77);

    // Half 2 is out of range; it is refused before the pre-roll counter moves.
    EXPECT_EQ(SubmitAsioOutputHalf(engine_, 2, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine_->preRollCounter, 0);
    // Flag 0 counts toward the pre-roll but queues nothing.
    ASSERT_EQ(SubmitAsioOutputHalf(engine_, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(RingReadAvailable(ring), 0) << "flag 0 drops the half";
    EXPECT_EQ(engine_->preRollCounter, 1) << "but counts it";
    ASSERT_EQ(SubmitAsioOutputHalf(engine_, 1, 1), STATUS_SUCCESS);
    ASSERT_EQ(RingReadAvailable(ring), 8 * 32);
    const auto* frames = reinterpret_cast<const SampleWord*>(ring->storage);
    for (int f = 0; f < 32; ++f) {
        // Channel 1's slot follows its buffer's stride 2: 1, 3, 5, ...
        ASSERT_EQ(frames[f * 8 + 1], 1 + 2 * f);
        ASSERT_EQ(frames[f * 8 + 3], -7);
        for (int c : {0, 2, 4, 5, 6, 7}) {
            ASSERT_EQ(frames[f * 8 + c], 0x77) << "untouched slot " << c;
        }
    }
    EXPECT_EQ(engine_->preRollCounter, 2);
    ASSERT_EQ(SubmitAsioOutputHalf(engine_, 1, 1), STATUS_SUCCESS);
    // The counter stops growing; further halves still queue (checked below) but no longer count.
    EXPECT_EQ(engine_->preRollCounter, 2) << "counts up to one past the limit";

    // The write index moves so that 8 * 31 samples stay free, one frame short of a 32-frame half.
    RingAdvanceWrite(ring, RingWriteAvailable(ring) - 8 * 31);
    const int32_t before = ring->writeIndex;
    ASSERT_EQ(SubmitAsioOutputHalf(engine_, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(ring->writeIndex, before) << "a ring without room for the half drops it";
}

TEST_F(MixerCasesTest, BanksAreZeroBetweenPeriodsAndThePlaybackHookRunsPerConsumedBank) {
    int hookCalls = 0;
    // The hook gets the context pointer set below and counts its calls through it.
    engine_->hooks.PlaybackPeriod = [](ENGINE_CONTEXT*, PVOID context) { ++*static_cast<int*>(context); };
    engine_->hooks.context = &hookCalls;
    // Eight channels with three periods of data, so each of the three periods consumes a full
    // bank.
    Stream(KIND_MME, 0, 8, 3 * Frames());
    for (int period = 0; period < 3; ++period) {
        OutputPeriod();
        // The first, priming period also calls the hook, so after period n the hook has run n + 1
        // times.
        EXPECT_EQ(hookCalls, period + 1);
        // After each period every bank held by the fixture is back to zero, so the next period
        // starts from silence.
        for (const auto& bank : banks_) {
            ASSERT_TRUE(std::all_of(bank.begin(), bank.end(), [](SampleWord s) { return s == 0; })) << period;
        }
    }
}

} // namespace
} // namespace kalix::engine_test
