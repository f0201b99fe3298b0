/*
 * Tests the simulated converters and the output gain applied ahead of them. ConvertersTest owns a
 * DeviceRegisters and a Converters built from it, so a gain or sampling frequency set in the
 * registers takes effect on the next frame played or recorded. Output frames enter through
 * PlayOutputFrame and can be captured to memory or to a WAV file, or looped back to inputs. Input
 * frames come out of RecordInputFrame from a tone, a file, a loopback or silence. Refused requests
 * must leave the earlier state in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "sim/converters.h"
#include "sim/device_registers.h"

namespace {

namespace sim = kalix::sim;
using sim::Converters;
using sim::DeviceRegisters;

// Gain 127 is unity and each step below it removes 0.5 dB. At 126, 1000000 becomes 944061, a
// factor of about 0.944. At 0, 127 steps make 63.5 dB, so 1000000 becomes 668 and 1 rounds to 0.
// The 200 case expects a value above 127 to leave the sample unchanged.
TEST(OutputGain, HalfDecibelStepsBelowUnity) {
    struct Case {
        uint8_t gain;
        int32_t in;
        int32_t out;
    };
    const Case cases[] = {
        {127, sim::kSampleMax, sim::kSampleMax},
        {127, sim::kSampleMin, sim::kSampleMin},
        {127, -1, -1},
        {126, sim::kSampleMax, 7919356},
        {126, sim::kSampleMin, -7919357},
        {126, 1000000, 944061},
        {126, 1, 1},
        {1, sim::kSampleMax, 5939},
        {0, sim::kSampleMax, 5606},
        {0, sim::kSampleMin, -5606},
        {0, 1000000, 668},
        {0, 1, 0},
        {200, 1234567, 1234567},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::ApplyOutputGain(c.in, c.gain), c.out) << "gain " << int(c.gain) << " sample " << c.in;
    }
}

class ConvertersTest : public ::testing::Test {
protected:
    // Port p gets base + 1000 * p, so a sample shows which port it came from: port 3 of base
    // 1000000 is 1003000.
    sim::OutFrame OutputFrame(int32_t base) {
        sim::OutFrame frame;
        for (size_t port = 0; port < frame.size(); ++port) {
            frame[port] = base + static_cast<int32_t>(port) * 1000;
        }
        return frame;
    }
    // Each frame is prefilled with 0x7FFFFFFF, so a port that RecordInputFrame left unwritten
    // shows up as that value rather than passing as silence.
    std::vector<int32_t> RecordPort(unsigned port, size_t frames) {
        std::vector<int32_t> samples;
        for (size_t i = 0; i < frames; ++i) {
            sim::InFrame frame;
            frame.fill(0x7FFFFFFF);
            converters.RecordInputFrame(frame);
            samples.push_back(frame[port]);
        }
        return samples;
    }
    // On failure, ASSERT_TRUE ends only this helper, not the calling test.
    void Set(unsigned port, const sim::InputSource& source) {
        std::string error;
        ASSERT_TRUE(converters.SetInputSource(port, source, error)) << error;
    }

    // Declared before converters, which is built from it, so member order guarantees it exists
    // first.
    DeviceRegisters registers;
    Converters converters{registers};
    std::string error;
};

// Each captured sample carries the gain in force when it was played: 1003000 at the default 127,
// 946893 at 126 (1003000 * 0.944) and 670 at 0. Stopping the capture keeps what it already holds
// and ignores later frames.
TEST_F(ConvertersTest, MemoryCaptureHoldsSamplesAfterTheGainInForceWhenPlayed) {
    ASSERT_TRUE(converters.CaptureOutputToMemory(3, error));
    converters.PlayOutputFrame(OutputFrame(1000000));
    registers.SetOutputGain(3, 126);
    converters.PlayOutputFrame(OutputFrame(1000000));
    registers.SetOutputGain(3, 0);
    converters.PlayOutputFrame(OutputFrame(1000000));

    const std::vector<int32_t> captured(converters.CapturedSamples(3).begin(),
                                        converters.CapturedSamples(3).end());
    EXPECT_EQ(captured, (std::vector<int32_t>{1003000, 946893, 670}));
    EXPECT_TRUE(converters.CapturedSamples(2).empty());

    ASSERT_TRUE(converters.StopCapture(3, error)) << error;
    converters.PlayOutputFrame(OutputFrame(5));
    EXPECT_EQ(converters.CapturedSamples(3).size(), 3u);
    converters.ClearCapturedSamples(3);
    EXPECT_TRUE(converters.CapturedSamples(3).empty());
}

TEST_F(ConvertersTest, LoopbackCarriesTheOutputAfterGainInOrder) {
    Set(5, sim::LoopbackSource{3});
    Set(6, sim::LoopbackSource{3});
    registers.SetOutputGain(3, 126);
    // Port 3 of these three frames carries 1003000, -1997000 and 3003000. Both loopback inputs
    // receive each value after gain 126.
    for (int32_t base : {1000000, -2000000, 3000000}) {
        converters.PlayOutputFrame(OutputFrame(base));
    }
    sim::InFrame frame;
    converters.RecordInputFrame(frame);
    EXPECT_EQ(frame[5], sim::ApplyOutputGain(1003000, 126));
    EXPECT_EQ(frame[6], frame[5]) << "a second input on the same output reads on its own";
    EXPECT_EQ(frame[0], 0) << "inputs without a source are silent";

    // Input 5 already read the first frame above. The next two reads return the other two frames,
    // and the third finds nothing queued and yields 0.
    EXPECT_EQ(RecordPort(5, 3), (std::vector<int32_t>{sim::ApplyOutputGain(-1997000, 126),
                                                      sim::ApplyOutputGain(3003000, 126), 0}))
        << "nothing new from the output is silence";
    // A frame played after the loopback ran dry is picked up again: port 3 of base 7 is 3007.
    converters.PlayOutputFrame(OutputFrame(7));
    EXPECT_EQ(RecordPort(5, 1), (std::vector<int32_t>{sim::ApplyOutputGain(3007, 126)}));
}

// The frame of base 111 is played before the loopback exists, so it is never received. Of the
// kLoopbackFrames + 10 frames played afterwards, the first 10 are dropped. The first read is
// therefore frame 10 on port 7: 10 + 7000.
TEST_F(ConvertersTest, LoopbackStartsAtTheNextFrameAndSkipsWhatItCannotHold) {
    converters.PlayOutputFrame(OutputFrame(111));
    Set(0, sim::LoopbackSource{7});
    const size_t overflow = 10;
    for (size_t i = 0; i < Converters::kLoopbackFrames + overflow; ++i) {
        converters.PlayOutputFrame(OutputFrame(static_cast<int32_t>(i)));
    }
    const std::vector<int32_t> received = RecordPort(0, 2);
    EXPECT_EQ(received[0], static_cast<int32_t>(overflow) + 7000);
    EXPECT_EQ(received[1], static_cast<int32_t>(overflow) + 7001);
}

// At 48000 Hz a 1000 Hz tone has a period of 48 samples. Sample 12 is the positive peak and sample
// 36 the negative one. A level of -6 dB scales kSampleMax by 10^(-6/20), about 0.501.
TEST_F(ConvertersTest, ToneHasItsLevelAndPeriodAtTheDeviceRate) {
    registers.SetSamplingFrequency(48000);
    Set(2, sim::ToneSource{1000.0, -6.0});
    const std::vector<int32_t> samples = RecordPort(2, 96);
    const int32_t peak = static_cast<int32_t>(std::lround(sim::kSampleMax * std::pow(10.0, -6.0 / 20.0)));
    EXPECT_EQ(samples[0], 0);
    EXPECT_EQ(samples[12], peak);
    EXPECT_EQ(samples[36], -peak);
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), peak);
    for (size_t i = 0; i < 48; ++i) {
        EXPECT_NEAR(samples[i + 48], samples[i], 1) << i;
    }
}

// Both ends of the sample range pass through the file unchanged. The capture is stopped before the
// file is used as a source. Without looping, the seven samples play once and are followed by 0;
// with looping they repeat.
TEST_F(ConvertersTest, WavCaptureFeedsAFileInput) {
    const std::string path = ::testing::TempDir() + "/kalix_converters_capture.wav";
    registers.SetSamplingFrequency(88200);
    ASSERT_TRUE(converters.CaptureOutputToWav(1, path, error)) << error;
    const std::vector<int32_t> played = {sim::kSampleMax, sim::kSampleMin, 0, -1, 1, 4660, -1193046};
    for (int32_t sample : played) {
        sim::OutFrame frame{};
        frame[1] = sample;
        converters.PlayOutputFrame(frame);
    }
    ASSERT_TRUE(converters.StopCapture(1, error)) << error;

    Set(4, sim::AudioFileSource{path, 0, false});
    std::vector<int32_t> expected = played;
    expected.push_back(0); // played once, then silence
    EXPECT_EQ(RecordPort(4, played.size() + 1), expected);

    Set(4, sim::AudioFileSource{path, 0, true});
    const std::vector<int32_t> looped = RecordPort(4, 2 * played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), looped.begin()));
    EXPECT_TRUE(std::equal(played.begin(), played.end(), looped.begin() + static_cast<long>(played.size())));
    std::filesystem::remove(path);
}

// Every case targets input 1, which already plays a 440 Hz tone. Each request must fail with a
// non-empty message and leave the tone in place. The cases show inputs 0 to 15 and outputs 0 to 7
// as valid.
TEST_F(ConvertersTest, BadRequestsAreRefusedWithAMessageAndChangeNothing) {
    Set(1, sim::ToneSource{440.0, 0.0});
    const std::string missing = ::testing::TempDir() + "/kalix_no_such_file.wav";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        unsigned port;
        sim::InputSource source;
    };
    const Case cases[] = {
        {"input port 16", 16, sim::SilenceSource{}},
        {"tone at 0 Hz", 1, sim::ToneSource{0.0, -6.0}},
        {"tone at -5 Hz", 1, sim::ToneSource{-5.0, -6.0}},
        {"tone at NaN Hz", 1, sim::ToneSource{nan, -6.0}},
        {"tone above full scale", 1, sim::ToneSource{440.0, 0.5}},
        {"missing file", 1, sim::AudioFileSource{missing, 0, false}},
        {"loopback of output 8", 1, sim::LoopbackSource{8}},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_FALSE(converters.SetInputSource(c.port, c.source, message)) << c.name;
        EXPECT_FALSE(message.empty()) << c.name;
    }
    // Sample 0 of a tone is 0, as in the tone test, so sample 1 is the one that proves the tone is
    // still playing.
    EXPECT_NE(RecordPort(1, 2)[1], 0) << "the tone is still the source";

    std::string message;
    EXPECT_FALSE(converters.CaptureOutputToMemory(8, message));
    EXPECT_FALSE(converters.CaptureOutputToWav(0, "/nonexistent-kalix-dir/out.wav", message));
    EXPECT_NE(message.find("/nonexistent-kalix-dir/out.wav"), std::string::npos) << message;
    EXPECT_FALSE(converters.StopCapture(9, message));
}

// Capturing one output writes a file whose only channel is 0, so a request for channel 1 is
// refused with a message naming it.
TEST_F(ConvertersTest, FileChannelMustExist) {
    const std::string path = ::testing::TempDir() + "/kalix_converters_mono.wav";
    ASSERT_TRUE(converters.CaptureOutputToWav(0, path, error)) << error;
    converters.PlayOutputFrame(OutputFrame(5));
    ASSERT_TRUE(converters.StopCapture(0, error)) << error;

    std::string message;
    EXPECT_FALSE(converters.SetInputSource(0, sim::AudioFileSource{path, 1, false}, message));
    EXPECT_NE(message.find("no channel 1"), std::string::npos) << message;
    std::filesystem::remove(path);
}

} // namespace
