// The output and input paths on different processors at once, as the OUT and IN
// completions run them: the mixer fills a LinkWEAVE port ring under the output lock while
// the input distributor drains it under the input lock, and the ASIO client submits
// halves from a third thread. Run under ThreadSanitizer.
#include <atomic>
#include <thread>

#include "engine/core/settings_application.h"
#include "tests/unit/engine_core/engine_fixture.h"

namespace kalix::engine_test {
namespace {

class EngineThreadsTest : public EngineTest {};

TEST_F(EngineThreadsTest, PortRingCarriesWholePeriodsBetweenTheOutputAndInputPaths) {
    SettingsRecord record = engine_->settings;
    record.latency = 64;
    LinkWeaveEntry& send = record.linkWeave[LinkWeaveEntryIndex(ClientKind::MME, 0)];
    send.sendEnable = 1;
    send.targetKind = static_cast<int32_t>(KIND_ASIO);
    send.targetPort = 0;
    record.linkWeave[LinkWeaveEntryIndex(ClientKind::ASIO, 0)].receiveEnable = 1;
    ASSERT_EQ(ApplySettingsRecord(engine_, &record), STATUS_SUCCESS);
    SetStreaming(true);

    TestRing stream(4096, 1);
    engine_->streamRings[KIND_MME][DIRECTION_PLAYBACK][0] = &stream.ring;
    SetActive(KIND_MME, DIRECTION_PLAYBACK, 0);
    std::vector<SampleWord> capture(2 * 64, 0);
    engine_->channelBuffers[KIND_ASIO][DIRECTION_CAPTURE][0][0] = {capture.data(), 1};
    engine_->channelBuffers[KIND_ASIO][DIRECTION_CAPTURE][0][1] = {capture.data() + 64, 1};
    SetActive(KIND_ASIO, DIRECTION_CAPTURE, 0);
    std::vector<SampleWord> asioHalf(256, 5);
    engine_->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][1][0] = {asioHalf.data(), 1};
    engine_->channelBuffers[KIND_ASIO][DIRECTION_PLAYBACK][1][1] = {asioHalf.data(), 1};
    SetActive(KIND_ASIO, DIRECTION_PLAYBACK, 1);

    // Checked on the input thread as each period is delivered: samples never go back to
    // an older period.
    struct Receiver {
        const std::vector<SampleWord>* capture;
        SampleWord last = 0;
        bool orderKept = true;
    } receiver{&capture};
    engine_->hooks.context = &receiver;
    engine_->hooks.CapturePeriod = [](ENGINE_CONTEXT* engine, PVOID context) {
        auto* r = static_cast<Receiver*>(context);
        const LONG delivered = engine->statusHalf ^ 1;
        for (LONG i = 0; i < 64; ++i) {
            const SampleWord s = (*r->capture)[static_cast<size_t>(delivered * 64 + i)];
            if (s != 0 && s < r->last) {
                r->orderKept = false;
            }
            r->last = s != 0 && s > r->last ? s : r->last;
        }
    };

    constexpr int kPeriods = 400;
    const ULONG frames = engine_->settings.irpBuffers * OUTPUT_FRAMES_PER_PACKET;
    std::atomic<bool> outputDone{false};

    std::thread output([&] {
        for (int period = 1; period <= kPeriods; ++period) {
            // Every sample of a period carries the period's number.
            stream.Write(std::vector<SampleWord>(frames, period));
            OutputPeriod();
        }
        outputDone = true;
    });
    std::thread input([&] {
        std::vector<SampleWord> packet(16 * 16, 0);
        while (!outputDone || RingReadAvailable(engine_->linkPortRings[KIND_ASIO][0]) > 0) {
            if (RingWriteAvailable(&engine_->m_InAudioRingBuffer) >= static_cast<int32_t>(AUDIO_SLOT_BYTES)) {
                RingWrite(&engine_->m_InAudioRingBuffer, packet.data(), AUDIO_SLOT_BYTES);
            }
            RunInputs();
            std::this_thread::yield();
        }
    });
    for (int half = 0; half < 200; ++half) {
        SubmitAsioOutputHalf(engine_, static_cast<ULONG>(half % 2), 1);
    }
    output.join();
    input.join();
    EXPECT_TRUE(receiver.orderKept) << "a receiver saw periods out of order";
    EXPECT_GT(receiver.last, 0) << "periods reached the receiver";
}

} // namespace
} // namespace kalix::engine_test
