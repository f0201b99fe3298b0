// Kalix16Wdm's render streams: client samples reach the device's outputs exactly (their
// upper 24 bits), whatever the sample size, through requests that end inside a sample.
#include <cstring>
#include <memory>

#include "tests/machine/wdm/wdm_stream_fixture.h"

namespace kalix::wdm_test {
namespace {

using ks_client::KsFile;
using ks_client::StreamRequest;

constexpr ULONG kFrames = 1200; // fifteen engine periods

// A sample word for frame f of channel c; distinct, both signs, all bits used.
int32_t Word(ULONG frame, ULONG channel) {
    uint32_t x = frame * 2654435761u + channel * 40503u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<int32_t>(x);
}

// The client bytes of `word` at `bits` (its upper bits, little-endian).
void PutSample(int32_t word, ULONG bits, UCHAR* out) {
    const auto value = static_cast<uint32_t>(word);
    for (ULONG i = 0; i < bits / 8; ++i) {
        out[i] = static_cast<UCHAR>(value >> (32 - bits + 8 * i));
    }
}

// What the device outputs for it: the element's upper 24 bits, signed.
int32_t Played(int32_t word, ULONG bits) {
    const uint32_t kept = bits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    return static_cast<int32_t>(static_cast<uint32_t>(word) & kept) >> 8;
}

struct RenderCase {
    int wave;
    ULONG channels;
    ULONG bits;
    USHORT tag;
    unsigned firstPort;
};

TEST_F(WdmStreamTest, RenderIsBitExactOnEveryStereoPairAndTheMultichannelStream) {
    const RenderCase cases[] = {
        {1, 2, 16, WAVE_FORMAT_PCM, 0},        {1, 2, 24, WAVE_FORMAT_PCM, 0},
        {1, 2, 32, WAVE_FORMAT_EXTENSIBLE, 0}, {2, 2, 16, WAVE_FORMAT_PCM, 2},
        {3, 2, 24, WAVE_FORMAT_EXTENSIBLE, 4}, {4, 2, 32, WAVE_FORMAT_EXTENSIBLE, 6},
        {6, 8, 16, WAVE_FORMAT_EXTENSIBLE, 0}, {6, 8, 24, WAVE_FORMAT_EXTENSIBLE, 0},
        {6, 8, 32, WAVE_FORMAT_EXTENSIBLE, 0},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE("QEL_Wave" + std::to_string(c.wave) + ", " + std::to_string(c.channels) + " channels, " +
                     std::to_string(c.bits) + " bits");
        for (unsigned port = 0; port < 8; ++port) {
            CaptureOutput(port);
        }
        const ULONG bytesPerSample = c.bits / 8;
        std::vector<UCHAR> data(kFrames * c.channels * bytesPerSample);
        for (ULONG f = 0; f < kFrames; ++f) {
            for (ULONG ch = 0; ch < c.channels; ++ch) {
                PutSample(Word(f, ch), c.bits, &data[(f * c.channels + ch) * bytesPerSample]);
            }
        }
        KsFile pin;
        ASSERT_EQ(OpenPin(c.wave, 0, WaveFormat(c.tag, c.channels, c.bits, 44100), pin), STATUS_SUCCESS);
        // Three requests, split inside a sample and inside a frame.
        const ULONG cut1 = 3001;
        const ULONG cut2 = static_cast<ULONG>(data.size()) - 1237;
        StreamRequest first(pin, true, data.data(), cut1);
        StreamRequest second(pin, true, data.data() + cut1, cut2 - cut1);
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        StreamRequest third(pin, true, data.data() + cut2, static_cast<ULONG>(data.size()) - cut2);
        ASSERT_TRUE(StepUntil([&] { return third.Completed(); }));
        Step(static_cast<int>(kFrames / 80 + 8));
        EXPECT_EQ(first.Status(), STATUS_SUCCESS);
        EXPECT_EQ(second.Status(), STATUS_SUCCESS);
        EXPECT_EQ(third.Status(), STATUS_SUCCESS);
        EXPECT_EQ(first.Information() + second.Information() + third.Information(), data.size());
        ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);

        for (ULONG ch = 0; ch < c.channels; ++ch) {
            std::vector<int32_t> expected(kFrames);
            for (ULONG f = 0; f < kFrames; ++f) {
                expected[f] = Played(Word(f, ch), c.bits);
            }
            const std::vector<int32_t> out = Captured(c.firstPort + ch);
            EXPECT_GE(FindRun(out, expected), 0) << "channel " << ch << " on output " << c.firstPort + ch;
        }
        for (unsigned port = 0; port < 8; ++port) {
            std::string error;
            auto access = machine_->Device(0).Device().Lock();
            access.converters.ClearCapturedSamples(port);
        }
    }
}

} // namespace
} // namespace kalix::wdm_test
