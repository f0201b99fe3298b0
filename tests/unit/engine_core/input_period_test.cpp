// Input distribution: hardware columns to ASIO and MME capture channels, LinkWEAVE
// receivers with and without senders, periods that wrap the input ring, remainders,
// halves, meters and the period hooks.
#include <algorithm>
#include <climits>

#include "engine/core/settings_application.h"
#include "tests/unit/engine_core/engine_fixture.h"

namespace kalix::engine_test {
namespace {

// Input frame f carries Hw(p, f) on port p.
SampleWord Hw(ULONG port, ULONG frame) {
    // The port number plus one fills the top byte and the frame's low 16 bits fill bits 8 to 23,
    // so Hw(5, 32) = 0x06000000 | 0x2000 = 0x06002000.
    return static_cast<SampleWord>((port + 1) << 24 | (frame & 0xFFFF) << 8);
}

// The frames are frame-major: 16 words per frame, port 0 first.
std::vector<SampleWord> InputFrames(ULONG first, ULONG count) {
    std::vector<SampleWord> out;
    for (ULONG f = first; f < first + count; ++f) {
        for (ULONG p = 0; p < 16; ++p) {
            out.push_back(Hw(p, f));
        }
    }
    return out;
}

class InputPeriodTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A latency of 32 frames makes each fed 32 frames one period; the hook counts
        // CapturePeriod calls and the event is set for each delivered period.
        SetLatency(32);
        engine_->hooks.CapturePeriod = [](ENGINE_CONTEXT*, PVOID context) { ++*static_cast<int*>(context); };
        engine_->hooks.context = &captureCalls_;
        KeInitializeEvent(&periodEvent_, SynchronizationEvent, FALSE);
        engine_->hooks.clientPeriodEvent = &periodEvent_;
    }

    void SetLatency(ULONG frames) {
        SettingsRecord record = engine_->settings;
        record.latency = frames;
        ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
    }

    // A capture channel with both halves in one buffer of `stride`.
    std::vector<SampleWord>& Capture(ULONG kind, ULONG channel, LONG stride = 1) {
        // Each buffer has room for two halves of up to 1024 frames at the given stride and is
        // filled with 0x66 to mark untouched words; unique_ptr keeps the references returned
        // earlier valid while later buffers are added.
        buffers_.emplace_back(
            std::make_unique<std::vector<SampleWord>>(2 * 1024 * static_cast<size_t>(stride), 0x66));
        std::vector<SampleWord>& buffer = *buffers_.back();
        const ULONG latency = engine_->settings.latency;
        engine_->channelBuffers[kind][DIRECTION_CAPTURE][channel][0] = {buffer.data(), stride};
        engine_->channelBuffers[kind][DIRECTION_CAPTURE][channel][1] = {buffer.data() + latency * stride,
                                                                        stride};
        SetActive(kind, DIRECTION_CAPTURE, channel);
        return buffer;
    }

    SampleWord Half(const std::vector<SampleWord>& buffer, ULONG half, ULONG i, LONG stride = 1) const {
        // For example, with latency 32 and stride 2, half 1 sample 3 is word (32 + 3) * 2 = 70.
        return buffer[(half * engine_->settings.latency + i) * static_cast<ULONG>(stride)];
    }

    int captureCalls_ = 0;
    KEVENT periodEvent_{};
    std::vector<std::unique_ptr<std::vector<SampleWord>>> buffers_;
};

TEST_F(InputPeriodTest, HardwareColumnsReachAsioHalvesInTurnAndMmeHalfZero) {
    auto& asio = Capture(KIND_ASIO, 5, 2);
    auto& mme = Capture(KIND_MME, 9);
    engine_->channelBuffers[KIND_ASIO][DIRECTION_CAPTURE][6][0] = {nullptr, 1};
    // An active ASIO channel with a null buffer must be passed over while the other channels still
    // receive their data.
    SetActive(KIND_ASIO, DIRECTION_CAPTURE, 6); // no buffer: skipped

    // One period of 32 frames is delivered into half 0 and sets the client event.
    FeedInput(InputFrames(0, 32));
    EXPECT_EQ(status_.deliveredHalf, 0u);
    EXPECT_EQ(KeReadStateEvent(&periodEvent_), 1);
    KeClearEvent(&periodEvent_);
    // The second period goes to half 1, so ASIO half 0 holds frames 0 to 31 and half 1 holds 32 to
    // 63, while MME writes only half 0, which now holds 32 to 63, and its half 1 keeps 0x66.
    FeedInput(InputFrames(32, 32));
    EXPECT_EQ(status_.deliveredHalf, 1u);
    EXPECT_EQ(captureCalls_, 2);
    EXPECT_EQ(KeReadStateEvent(&periodEvent_), 1);
    for (ULONG i = 0; i < 32; ++i) {
        ASSERT_EQ(Half(asio, 0, i, 2), Hw(5, i));
        ASSERT_EQ(Half(asio, 1, i, 2), Hw(5, 32 + i));
        ASSERT_EQ(asio[2 * i + 1], 0x66) << "stride gaps untouched";
        ASSERT_EQ(Half(mme, 0, i), Hw(9, 32 + i));
        ASSERT_EQ(Half(mme, 1, i), 0x66);
    }
}

TEST_F(InputPeriodTest, ReceiversTakeTheirPortRingAndTheRoutedHardwareInput) {
    // A counter below 2 means the port ring is not read yet, so the receiver gets only the routed
    // input, or 0 with none; from 2 on, the ring's samples are added to the input.
    const SampleWord fromRing = 0x10000000;
    const struct {
        const char* name;
        bool routeInput6;     // INPUT entry 6 sends to [ASIO][4]
        ULONGLONG counter;    // link periods written so far
        LONG ringSamples;     // samples waiting in the port ring
        SampleWord ringValue; // their value
        SampleWord first, last;
    } cases[] = {
        {"no sender yet, no input", false, 1, 32, fromRing, 0, 0},
        {"no sender yet, routed input", true, 1, 32, fromRing, Hw(6, 0), Hw(6, 31)},
        {"sender", false, 2, 32, fromRing, fromRing, fromRing},
        {"sender and input", true, 5, 32, fromRing, fromRing + Hw(6, 0), fromRing + Hw(6, 31)},
        {"short ring", true, 2, 20, fromRing, fromRing + Hw(6, 0), Hw(6, 31)},
        {"saturation", true, 2, 32, INT32_MAX, INT32_MAX, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh engine so port rings and counters do not carry over from the
        // previous case.
        CreateEngine();
        SetLatency(32);
        SettingsRecord record = engine_->settings;
        record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 4)].receiveEnable = 1;
        LinkWeaveEntry& input = record.linkWeave[LinkWeaveEntryIndex(ClientKind::INPUT, 6)];
        input.sendEnable = c.routeInput6 ? 1 : 0;
        input.targetKind = static_cast<int32_t>(KIND_ASIO);
        input.targetPort = 4;
        ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
        auto& destination = Capture(KIND_ASIO, 4);
        RingBuffer* port = engine_->linkPortRings[KIND_ASIO][4];
        const std::vector<SampleWord> waiting(static_cast<size_t>(c.ringSamples), c.ringValue);
        RingWrite(port, waiting.data(), c.ringSamples);
        engine_->linkPeriodCounters[KIND_ASIO][4] = c.counter;

        FeedInput(InputFrames(0, 32));
        EXPECT_EQ(Half(destination, 0, 0), c.first);
        EXPECT_EQ(Half(destination, 0, 31), c.last);
        if (c.counter >= 2) {
            EXPECT_EQ(RingReadAvailable(port), 0);
            const auto* storage = reinterpret_cast<const SampleWord*>(port->storage);
            EXPECT_TRUE(std::all_of(storage, storage + c.ringSamples, [](SampleWord s) { return s == 0; }))
                << "what was read is zeroed in the ring";
        } else {
            EXPECT_EQ(RingReadAvailable(port), c.ringSamples) << "the ring waits for its second period";
        }
    }
}

TEST_F(InputPeriodTest, PeriodOfANonPowerOfTwoLatencyIsReadAcrossTheRingsEnd) {
    SetLatency(100);
    auto& destination = Capture(KIND_MME, 15);
    RingBuffer* in = &engine_->m_InAudioRingBuffer;
    const int32_t nearEnd = in->size - 3 * static_cast<int32_t>(AUDIO_SLOT_BYTES);
    // Read and write are moved together, so the ring stays empty but its positions sit near the
    // end and the fed frames run past it.
    RingAdvanceWrite(in, nearEnd);
    RingAdvanceRead(in, nearEnd);

    // The 112 frames are 7 packets: one 100-frame period is consumed and 12 frames wait; with 96
    // more, 108 frames are ready, so the second period covers frames 100 to 199.
    FeedInput(InputFrames(0, 112));
    EXPECT_EQ(captureCalls_, 1);
    for (ULONG i = 0; i < 100; ++i) {
        ASSERT_EQ(Half(destination, 0, i), Hw(15, i)) << i;
    }
    EXPECT_EQ(RingReadAvailable(in), 12 * static_cast<int32_t>(INPUT_FRAME_BYTES)) << "the remainder waits";
    FeedInput(InputFrames(112, 96));
    EXPECT_EQ(captureCalls_, 2);
    EXPECT_EQ(Half(destination, 0, 0), Hw(15, 100));
    EXPECT_EQ(Half(destination, 0, 99), Hw(15, 199));
}

TEST_F(InputPeriodTest, AdjacentChannelsGetTheirColumnsAcrossTheWrapWithEitherKernelTable) {
    for (const MIX_KERNELS* kernels : {&MixKernelsPortable, &MixKernelsSse2}) {
        // Each kernel table gets a fresh engine, and the previous table's buffers are dropped once
        // the new engine replaces the old one.
        CreateEngine(kernels);
        SetLatency(100);
        buffers_.clear();
        RingBuffer* in = &engine_->m_InAudioRingBuffer;
        const int32_t nearEnd = in->size - 3 * static_cast<int32_t>(AUDIO_SLOT_BYTES);
        RingAdvanceWrite(in, nearEnd);
        RingAdvanceRead(in, nearEnd);
        struct Channel {
            ULONG kind, port;
            LONG stride;
            std::vector<SampleWord>* buffer;
        };
        std::vector<Channel> channels;
        for (ULONG port = 0; port < 8; ++port) { // port 5 has a stride: its group goes sample by sample
            const LONG stride = port == 5 ? 2 : 1;
            channels.push_back({KIND_ASIO, port, stride, &Capture(KIND_ASIO, port, stride)});
        }
        // MME channels 8 to 11 follow the eight ASIO channels, so both kinds take adjacent columns
        // in the same period.
        for (ULONG port = 8; port < 12; ++port) {
            channels.push_back({KIND_MME, port, 1, &Capture(KIND_MME, port)});
        }
        FeedInput(InputFrames(0, 112));
        for (const Channel& c : channels) {
            for (ULONG i = 0; i < 100; ++i) {
                ASSERT_EQ(Half(*c.buffer, 0, i, c.stride), Hw(c.port, i))
                    << c.kind << "/" << c.port << " " << i;
            }
        }
    }
}

TEST_F(InputPeriodTest, InputMetersFollowTheComplementRuleAndOnlyWhileStreaming) {
    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming);
        SetStreaming(streaming);
        std::vector<SampleWord> frames(32 * 16, 0);
        // Samples on ports 0, 1, 2 and 15 test the peak rule; the expected values fit taking the
        // one's complement of negative samples and keeping the top byte: ~INT32_MIN = INT32_MAX
        // gives 127, ~(-0x01000001) = 0x01000000 gives 1, and 0x00FFFFFF gives 0.
        frames[3 * 16 + 0] = INT32_MIN;
        frames[7 * 16 + 1] = 0x00FFFFFF;
        frames[9 * 16 + 2] = -0x01000001;
        frames[31 * 16 + 15] = INT32_MAX;
        // The peaks start at 0x55 so the run without streaming must write 0 rather than leave
        // them.
        std::fill(std::begin(status_.inputPeak), std::end(status_.inputPeak), UCHAR{0x55});
        FeedInput(frames);
        const UCHAR expected[16] = {127, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127};
        for (ULONG p = 0; p < 16; ++p) {
            EXPECT_EQ(status_.inputPeak[p], streaming ? expected[p] : 0) << p;
        }
    }
}

TEST_F(InputPeriodTest, KernelTablesDistributeIdentically) {
    std::vector<SampleWord> results[2];
    const MIX_KERNELS* tables[2] = {&MixKernelsPortable, &MixKernelsSse2};
    for (int t = 0; t < 2; ++t) {
        CreateEngine(tables[t]);
        SetLatency(64);
        SettingsRecord record = engine_->settings;
        record.linkWeave[LinkWeaveEntryIndex(ClientKind::MME, 2)].receiveEnable = 1;
        LinkWeaveEntry& input = record.linkWeave[LinkWeaveEntryIndex(ClientKind::INPUT, 0)];
        input.sendEnable = 1;
        input.targetKind = static_cast<int32_t>(KIND_MME);
        input.targetPort = 2;
        ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
        auto& destination = Capture(KIND_MME, 2);
        std::vector<SampleWord> waiting(64);
        for (size_t i = 0; i < waiting.size(); ++i) {
            // The ring alternates INT32_MAX, INT32_MIN and growing values, while input port 0
            // alternates INT32_MAX and INT32_MIN per frame, so the sums hit saturation in both
            // directions.
            waiting[i] = (i % 3 == 0)   ? INT32_MAX
                         : (i % 3 == 1) ? INT32_MIN
                                        : static_cast<SampleWord>(i * 977);
        }
        RingWrite(engine_->linkPortRings[KIND_MME][2], waiting.data(), 64);
        // A counter of 2 makes the port ring be read, so the receiver gets the ring's samples
        // added to the routed input.
        engine_->linkPeriodCounters[KIND_MME][2] = 2;
        std::vector<SampleWord> frames = InputFrames(0, 64);
        for (size_t i = 0; i < frames.size(); i += 16) {
            frames[i] = (i / 16) % 2 == 0 ? INT32_MAX : INT32_MIN;
        }
        FeedInput(frames);
        // Only the 64 words of half 0 are compared between the two tables.
        results[t].assign(destination.begin(), destination.begin() + 64);
    }
    EXPECT_EQ(results[0], results[1]);
}

} // namespace
} // namespace kalix::engine_test
