// Kalix16Wdm's capture streams: the device's inputs reach the client's buffers exactly,
// converted to the stream's sample size, through requests that end inside a sample.
#include <algorithm>

#include "tests/machine/wdm/wdm_stream_fixture.h"

namespace kalix::wdm_test {
namespace {

using ks_client::KsFile;
using ks_client::StreamRequest;

constexpr ULONG kFrames = 1000;
constexpr ULONG kSlackFrames = 3000; // what the device delivers before the pattern is found

// The 24-bit input sample of frame f on input port p.
int32_t InputSample(ULONG frame, unsigned port) {
    uint32_t x = frame * 2246822519u + port * 3266489917u + 7u;
    x ^= x >> 15;
    x *= 0x27d4eb2du;
    x ^= x >> 13;
    return static_cast<int32_t>(x << 8) >> 8;
}

// The client bytes of that sample: the upper bits of the engine's sample word.
void PutClientSample(int32_t sample, ULONG bits, std::vector<UCHAR>& out) {
    const auto word = static_cast<uint32_t>(sample) << 8;
    for (ULONG i = 0; i < bits / 8; ++i) {
        out.push_back(static_cast<UCHAR>(word >> (32 - bits + 8 * i)));
    }
}

struct CaptureCase {
    int wave;
    ULONG bits;
    USHORT tag;
    unsigned firstInput;
};

TEST_F(WdmStreamTest, CaptureIsBitExactOnEveryCapturePair) {
    const CaptureCase cases[] = {
        {1, 16, WAVE_FORMAT_PCM, 0},        {1, 24, WAVE_FORMAT_PCM, 0},
        {2, 16, WAVE_FORMAT_PCM, 2},        {3, 24, WAVE_FORMAT_PCM, 4},
        {4, 32, WAVE_FORMAT_EXTENSIBLE, 6}, {5, 32, WAVE_FORMAT_EXTENSIBLE, 8},
        {5, 24, WAVE_FORMAT_EXTENSIBLE, 8},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE("QEL_Wave" + std::to_string(c.wave) + ", " + std::to_string(c.bits) + " bits");
        for (unsigned lane = 0; lane < 2; ++lane) {
            std::vector<int32_t> samples(kFrames);
            for (ULONG f = 0; f < kFrames; ++f) {
                samples[f] = InputSample(f, c.firstInput + lane);
            }
            FeedInput(c.firstInput + lane, samples);
        }
        std::vector<UCHAR> expected;
        for (ULONG f = 0; f < kFrames; ++f) {
            for (unsigned lane = 0; lane < 2; ++lane) {
                PutClientSample(InputSample(f, c.firstInput + lane), c.bits, expected);
            }
        }
        const ULONG frameBytes = 2 * c.bits / 8;
        std::vector<UCHAR> received((kFrames + kSlackFrames) * frameBytes, 0xA5);
        KsFile pin;
        ASSERT_EQ(OpenPin(c.wave, 2, WaveFormat(c.tag, 2, c.bits, 44100), pin), STATUS_SUCCESS);
        // Requests that end inside a sample and inside a frame.
        const ULONG cut1 = 3001;
        const ULONG cut2 = 7003;
        StreamRequest first(pin, false, received.data(), cut1);
        StreamRequest second(pin, false, received.data() + cut1, cut2 - cut1);
        StreamRequest third(pin, false, received.data() + cut2, static_cast<ULONG>(received.size()) - cut2);
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_TRUE(StepUntil([&] { return third.Completed(); }));
        ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(first.Status(), STATUS_SUCCESS);
        EXPECT_EQ(second.Status(), STATUS_SUCCESS);
        EXPECT_EQ(third.Status(), STATUS_SUCCESS);
        EXPECT_EQ(third.Header().DataUsed, received.size() - cut2);
        EXPECT_EQ(first.Information() + second.Information() + third.Information(), received.size());
        const auto at = std::search(received.begin(), received.end(), expected.begin(), expected.end());
        EXPECT_NE(at, received.end()) << "the inputs' samples in order";
        EXPECT_EQ((at - received.begin()) % frameBytes, 0) << "on a frame boundary";
    }
}

} // namespace
} // namespace kalix::wdm_test
