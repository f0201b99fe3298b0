// Stops, restarts and the operations that change rate and transfer depth.
#include <atomic>
#include <thread>

#include "engine/packing/packet_layout.h"
#include "sim/kalix16_descriptors.h"
#include "tests/machine/stream/stream_fixture.h"

namespace kalix::stream_test {
namespace {

ULONG DeviceRate(sim::Kalix16OnBus& device) {
    return device.Device().Lock().registers.SamplingFrequency();
}

TEST_F(StreamTest, RateChangeToTheSameRateDoesNotRestart) {
    const ULONG rate = se_->engine->settings.sampleRate;
    StepOut(3);
    ENGINE_STREAM* out = se_->engine->outStream;
    const ULONGLONG position = se_->midiOutSlotPosition;
    ASSERT_EQ(MidiWriteOutByte(se_, 0x42), 1u);
    ASSERT_EQ(EngineSetSampleRate(se_, rate), STATUS_SUCCESS);
    EXPECT_EQ(se_->engine->outStream, out);
    EXPECT_EQ(se_->engine->outStream->requests[0]->irp, se_->irps[STREAM_AUDIO_OUT][0]);
    EXPECT_EQ(se_->midiOutSlotPosition, position);
    // Nothing was flushed: the byte still goes out, once the transfer carrying it is played.
    StepOut(OutPacketsPerTransfer() + 1);
    EXPECT_EQ(Device().Device().TakeMidiOut(), std::vector<uint8_t>{0x42});
}

TEST_F(StreamTest, RateChangeRestartsStreamingWithTheNewTables) {
    PIRP outIrp = se_->irps[STREAM_AUDIO_OUT][0];
    ASSERT_EQ(MidiWriteOutByte(se_, 0x42), 1u);
    ASSERT_EQ(EngineSetSampleRate(se_, 88200), STATUS_SUCCESS);
    EXPECT_TRUE(se_->engine->running);
    EXPECT_EQ(DeviceRate(Device()), 88200u);
    EXPECT_EQ(status_.sampleRate, 88200u);
    EXPECT_EQ(se_->midiOutSlotCount, 14);
    EXPECT_EQ(se_->midiInBytesPerTransfer, 2);
    EXPECT_EQ(se_->engine->preRollLimit, 2);
    EXPECT_EQ(kalix::RingReadAvailable(&se_->engine->m_MidiOutRingBuffer), 0) << "rings flushed";
    // The IRPs are the same ones, reused.
    EXPECT_EQ(se_->irps[STREAM_AUDIO_OUT][0], outIrp);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), OutPacketsPerTransfer());
    StreamsRestarted();
    StepOut(2);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), OutPacketsPerTransfer());
}

TEST_F(StreamTest, ResyncTakesTheRateTheDeviceRunsAt) {
    ASSERT_EQ(EngineStop(se_), STATUS_SUCCESS);
    ASSERT_TRUE(Device().Device().Lock().registers.SetSamplingFrequency(48000));
    ASSERT_EQ(EngineResyncRate(se_), STATUS_SUCCESS);
    EXPECT_EQ(status_.sampleRate, 48000u);
    EXPECT_EQ(se_->engine->settings.sampleRate, 48000u);
    EXPECT_EQ(se_->midiOutSlotCount, 11);
    EXPECT_TRUE(se_->engine->running);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), OutPacketsPerTransfer());
}

TEST_F(StreamTest, LatencyChangeRestartsStreamingWithTheNewPeriod) {
    EngineSetLatency(se_, 256);
    EXPECT_EQ(status_.latency, 256u);
    EXPECT_EQ(se_->engine->settings.latency, 256u);
    EXPECT_TRUE(se_->engine->running);
    EXPECT_EQ(Device().Queued(sim::kAudioInEndpoint), OutPacketsPerTransfer());
}

TEST_F(StreamTest, UnsupportedRatesAreRefusedAndChangeNothing) {
    for (ULONG rate : {0u, 22050u, 44101u, 192000u}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(EngineSetSampleRate(se_, rate), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(se_->engine->settings.sampleRate, 44100u);
    EXPECT_TRUE(se_->engine->running);
}

TEST_F(StreamTest, TransferDepthOutsideTwoToFiveIsRefused) {
    for (ULONG count : {0u, 1u, 6u}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(EngineSetIrpBuffer(se_, count), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(status_.irpBuffers, 4u);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), 4u);
}

TEST_F(StreamTest, TransferDepthTwoRestartsWithTwoTransfersOfTwoPackets) {
    ASSERT_EQ(EngineSetIrpBuffer(se_, 2), STATUS_SUCCESS);
    StreamsRestarted();
    EXPECT_EQ(status_.irpBuffers, 2u);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), 2u);
    EXPECT_EQ(Device().Queued(sim::kAudioInEndpoint), 2u);
    ENGINE_STREAM* out = se_->engine->outStream;
    ENGINE_STREAM* in = se_->engine->inStream;
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(out->requestCount, 2u);
    ASSERT_EQ(in->requestCount, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(out->requests[i]->urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 1928u);
        EXPECT_EQ(in->requests[i]->length, 2048u);
    }
    // The device plays them as whole packets (a bad length would stall the endpoint).
    StepOut(4);
    StepIn(4);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), 2u);
}

TEST_F(StreamTest, ResetBuffersSilencesAudioButKeepsTheControlBytes) {
    ASSERT_EQ(MidiWriteOutByte(se_, 0x42), 1u);
    StepOut();
    UCHAR* buffer = outBuffers_[0].data();
    const ControlBytes before = ControlBytesOf(buffer);
    ASSERT_EQ(before.midi1, 0x42);
    buffer[0] = 0x55;
    ASSERT_EQ(ResetBuffers(se_), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(ControlBytesOf(buffer).midi1, 0x42);
    ASSERT_EQ(EngineStop(se_), STATUS_SUCCESS);
    EXPECT_EQ(ResetBuffers(se_), STATUS_INVALID_PARAMETER) << "no OUT stream";
}

TEST_F(StreamTest, StopRetiresEveryRequestAndStartStreamsAgain) {
    ASSERT_EQ(EngineStop(se_), STATUS_SUCCESS);
    EXPECT_FALSE(StreamObjectsExist(se_));
    EXPECT_FALSE(se_->engine->running);
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), 0u);
    EXPECT_EQ(Device().Queued(sim::kAudioInEndpoint), 0u);
    EXPECT_EQ(Device().Queued(sim::kMidiInEndpoint), 0u);
    // A stop with nothing running succeeds and changes nothing.
    EXPECT_EQ(EngineStop(se_), STATUS_SUCCESS);
    ASSERT_EQ(StartStreams(se_), STATUS_SUCCESS);
    EXPECT_TRUE(se_->engine->running);
    EXPECT_EQ(StartStreams(se_), STATUS_INVALID_PARAMETER) << "streams exist already";
    EXPECT_EQ(Device().Queued(sim::kAudioOutEndpoint), OutPacketsPerTransfer());
}

// The first stop is kept waiting on requests that the lower driver holds; a second stop
// meanwhile returns STATUS_PENDING. Held requests that then complete successfully are
// retired once their stream's stop has begun rather than sent again behind the cancel.
TEST_F(StreamTest, ASecondStopWhileOneIsInProgressReturnsPending) {
    ASSERT_EQ(EngineStop(se_), STATUS_SUCCESS);
    HoldTransfers(true);
    ASSERT_EQ(StartStreams(se_), STATUS_SUCCESS);
    const ULONG before = KxKernelBlockedWaiters();
    std::atomic<bool> done{false};
    NTSTATUS first = STATUS_UNSUCCESSFUL;
    std::thread stopper([&] {
        first = StopStreams(se_);
        done = true;
    });
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(before + 1));
    EXPECT_EQ(StopStreams(se_), STATUS_PENDING);
    // The streams are cancelled one after the other: streams not yet stopping take their
    // completions as usual and go back to the (holding) lower driver.
    while (!done) {
        CompleteHeld(STATUS_SUCCESS);
        while (!done && KxKernelBlockedWaiters() <= before) {
            std::this_thread::yield();
        }
    }
    stopper.join();
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_FALSE(StreamObjectsExist(se_));
    EXPECT_EQ(CompleteHeld(STATUS_SUCCESS), 0u) << "nothing was sent again after its stream stopped";
    HoldTransfers(false);
}

TEST_F(StreamTest, UnplugWhileStreamingRetiresEveryRequestWithoutWaitingForTimeouts) {
    StepOut(2);
    StepIn(1);
    machine_->UnplugDevice(0);
    const ULONGLONG start = KeQueryInterruptTime();
    ASSERT_EQ(EngineStop(se_), STATUS_SUCCESS);
    const ULONGLONG elapsed = KeQueryInterruptTime() - start;
    EXPECT_FALSE(StreamObjectsExist(se_));
    EXPECT_FALSE(se_->engine->running);
    // Only the 10 ms busy wait passed: no 100 ms wait ran out.
    EXPECT_LT(elapsed, static_cast<ULONGLONG>(STREAM_STOP_WAIT_100NS));
    EXPECT_FALSE(KxKernelLogContains("UsbStopStream ERROR"));
    // Without the device nothing can start.
    EXPECT_FALSE(NT_SUCCESS(StartStreams(se_)));
    EXPECT_FALSE(StreamObjectsExist(se_));
}

} // namespace
} // namespace kalix::stream_test
