// Channel activation: the streaming sequence of the first channel, a failed start, the
// last channel leaving, silencing of channel halves and the counters it resets.
#include <algorithm>

#include "shared/shared_access.h"
#include "tests/unit/engine_core/engine_fixture.h"

namespace kalix::engine_test {
namespace {

using Calls = std::vector<std::string>;

// The fixture adds nothing to EngineTest, so each test starts from a fresh engine whose streaming
// calls the recording double logs in ops_.calls.
class ChannelActivationTest : public EngineTest {};

TEST_F(ChannelActivationTest, FirstChannelRestartsStreamingFromACleanState) {
    // Every counter below is set off zero, and running is TRUE, so the expectations can show that
    // the first activation both stops the running streams and brings these counters back to 0.
    engine_->running = TRUE;
    engine_->currentBank = 1;
    engine_->bankConsumed = 1;
    engine_->inputHalf = 1;
    engine_->statusHalf = 1;
    engine_->preRollCounter = 3;
    status_.deliveredHalf = 1;

    // Channel 3 is the first active channel of any kind, so activation runs the whole recorded
    // sequence; with running TRUE it begins with ResetBuffers and StopStreams before the rate is
    // sent and the streams are restarted.
    ASSERT_EQ(ActivateChannel(engine_, KIND_ASIO, DIRECTION_PLAYBACK, 3, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(ops_.calls, (Calls{"ResetBuffers", "StopStreams", "SendRateToDevice 44100", "ReapplyDeviceMode",
                                 "ResetStreamState", "SelectStreamingAlternates", "StartStreams"}));
    // The mask keeps one bit per channel, so channel 3 alone gives 1u << 3 = 8.
    EXPECT_EQ(engine_->activeMasks[KIND_ASIO][DIRECTION_PLAYBACK], 1u << 3);
    // These zeroes come through the double, whose ResetBuffers and ResetStreamState call
    // EngineCoreResetMixState and EngineCoreResetStreamState.
    EXPECT_EQ(engine_->currentBank, 0);
    EXPECT_EQ(engine_->bankConsumed, 0);
    EXPECT_EQ(engine_->inputHalf, 0);
    EXPECT_EQ(engine_->statusHalf, 0);
    EXPECT_EQ(engine_->preRollCounter, 0);
    EXPECT_EQ(status_.deliveredHalf, 0u);

    // The log is cleared so only the second activation is checked; StartStreams left running TRUE,
    // so a channel of another kind and direction joins without any streaming call.
    ops_.calls.clear();
    ASSERT_EQ(ActivateChannel(engine_, KIND_MME, DIRECTION_CAPTURE, 0, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(ops_.calls.empty()) << "later channels join the running streams";
}

TEST_F(ChannelActivationTest, FailedStartLeavesTheChannelInactive) {
    // The start fails with a chosen status, which must reach the caller unchanged while the
    // channel's mask bit stays clear.
    ops_.startStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(ActivateChannel(engine_, KIND_MME, DIRECTION_PLAYBACK, 1, TRUE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(engine_->activeMasks[KIND_MME][DIRECTION_PLAYBACK], 0u);
    // A fresh engine has running FALSE, and the first call logged is SendRateToDevice, so neither
    // ResetBuffers nor StopStreams runs before it.
    EXPECT_EQ(ops_.calls.front(), "SendRateToDevice 44100") << "not running: nothing to stop first";
}

TEST_F(ChannelActivationTest, AMidiPortCountsAsActivity) {
    // An open MIDI port already counts as activity, so the first audio channel neither starts
    // streams nor, when it leaves, resets buffers.
    engine_->activeMidiPorts = 1;
    ASSERT_EQ(ActivateChannel(engine_, KIND_MME, DIRECTION_PLAYBACK, 1, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(ops_.calls.empty());
    ASSERT_EQ(ActivateChannel(engine_, KIND_MME, DIRECTION_PLAYBACK, 1, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(ops_.calls.empty()) << "buffers are kept while a MIDI port is open";
}

TEST_F(ChannelActivationTest, ClosingSilencesTheChannelAndResetsItsLinkCounters) {
    // Channels 2 and 5 are both active, so closing 5 leaves channel 2 holding the streams.
    ASSERT_EQ(ActivateChannel(engine_, KIND_ASIO, DIRECTION_CAPTURE, 2, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(ActivateChannel(engine_, KIND_ASIO, DIRECTION_CAPTURE, 5, TRUE), STATUS_SUCCESS);
    engine_->settings.latency = 32;
    // One buffer of 2 * 32 * 3 = 192 words, all 9, holds both halves at stride 3: half 0 starts at
    // word 0 and half 1 at word 96 = 32 * 3.
    std::vector<SampleWord> halves(2 * 32 * 3, 9);
    engine_->channelBuffers[KIND_ASIO][DIRECTION_CAPTURE][5][0] = {halves.data(), 3};
    engine_->channelBuffers[KIND_ASIO][DIRECTION_CAPTURE][5][1] = {halves.data() + 96, 3};
    // Channel 5 sends to MME port 11; counters of ASIO 5, MME 11 and the unrelated MME 12 all
    // start at 7 to show which ones closing resets.
    LinkWeaveEntry& entry = engine_->settings.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 5)];
    entry.targetKind = static_cast<int32_t>(KIND_MME);
    entry.targetPort = 11;
    engine_->linkPeriodCounters[KIND_ASIO][5] = 7;
    engine_->linkPeriodCounters[KIND_MME][11] = 7;
    engine_->linkPeriodCounters[KIND_MME][12] = 7;
    std::fill(std::begin(status_.outputPeak), std::end(status_.outputPeak), UCHAR{40});
    // A 64-sample, 2-channel ring with 10 samples waiting is installed as MME capture ring 0;
    // after the close it must read empty with writerActive 0.
    TestRing capture(64, 2);
    capture.Write(std::vector<SampleWord>(10, 1));
    engine_->streamRings[KIND_MME][DIRECTION_CAPTURE][0] = &capture.ring;
    ops_.calls.clear();

    ASSERT_EQ(ActivateChannel(engine_, KIND_ASIO, DIRECTION_CAPTURE, 5, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(engine_->activeMasks[KIND_ASIO][DIRECTION_CAPTURE], 1u << 2);
    EXPECT_TRUE(ops_.calls.empty()) << "channel 2 stays active";
    // Only words 0, 3, 6 and so on through 189 are zeroed and every other word keeps 9, so
    // silencing writes just this channel's samples in both halves.
    for (size_t i = 0; i < halves.size(); ++i) {
        ASSERT_EQ(halves[i], i % 3 == 0 ? 0 : 9) << i;
    }
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_ASIO][5], 0u);
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_MME][11], 0u);
    EXPECT_EQ(engine_->linkPeriodCounters[KIND_MME][12], 7u);
    EXPECT_EQ(status_.outputPeak[0], 0);
    EXPECT_EQ(RingReadAvailable(&capture.ring), 0);
    EXPECT_EQ(capture.ring.writerActive, 0);

    // Channel 2 is now the last active channel, and its counters are set to 1 again to see them
    // reset when it leaves.
    engine_->bankConsumed = 1;
    engine_->inputHalf = engine_->statusHalf = 1;
    ASSERT_EQ(ActivateChannel(engine_, KIND_ASIO, DIRECTION_CAPTURE, 2, FALSE), STATUS_SUCCESS);
    // The last channel leaving logs only ResetBuffers; no StopStreams is recorded, and the
    // counters return to 0.
    EXPECT_EQ(ops_.calls, Calls{"ResetBuffers"}) << "stopping is the caller's step";
    EXPECT_EQ(engine_->bankConsumed, 0);
    EXPECT_EQ(engine_->inputHalf, 0);
    EXPECT_EQ(engine_->statusHalf, 0);
}

TEST_F(ChannelActivationTest, OutOfRangeArgumentsAreRefused) {
    const struct {
        ULONG kind, direction, channel;
    } cases[] = {{4, 0, 0}, {0, 2, 0}, {0, 0, 16}, {0xFFFFFFFF, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ActivateChannel(engine_, c.kind, c.direction, c.channel, TRUE), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ClearChannel(engine_, c.kind, c.direction, c.channel), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(ops_.calls.empty());
}

} // namespace
} // namespace kalix::engine_test
