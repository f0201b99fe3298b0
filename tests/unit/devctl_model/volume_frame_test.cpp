// The line-state port and the volume frames the controller builds in it.
#include <gtest/gtest.h>

#include <vector>

#include "devctl/qel_controller.h"

namespace kalix::devctl::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a copy of every frame the sink receives; answer is what the sink returns to the
// controller.
struct Capture {
    std::vector<Bytes> sent;
    BOOL answer = TRUE;
};

// The controller passes the context it was given in SetSink; here that is the Capture.
BOOL CaptureSink(void* context, const uint8_t* bytes, uint32_t count) {
    auto* capture = static_cast<Capture*>(context);
    capture->sent.emplace_back(bytes, bytes + count);
    return capture->answer;
}

// The bit pairs of `bits` bits of value, most significant first: 1 is 5F 7F, 0 is 1F 3F.
Bytes Bits(uint32_t value, int bits) {
    Bytes out;
    // Bits(11, 5) is 01011, giving 1F 3F 5F 7F 1F 3F 5F 7F 5F 7F.
    for (int bit = bits - 1; bit >= 0; --bit) {
        const bool one = ((value >> bit) & 1) != 0;
        out.push_back(one ? 0x5F : 0x1F);
        out.push_back(one ? 0x7F : 0x3F);
    }
    return out;
}

// A volume frame is an 8-byte header, a 5-bit register and an 8-bit data value as bit pairs, then
// FF: 8 + 10 + 16 + 1 = 35 bytes. The data is the volume with the high bit set, so 127 sends 0xFF
// and 0 sends 0x80. Committed and Position both back at 0 show the frame was flushed and the port
// emptied.
TEST(VolumeFrameTest, SetOutVolumeSendsTheExactFrameOfItsChannel) {
    const Bytes header = {0xFF, 0x7F, 0x5F, 0x7F, 0x1F, 0x3F, 0x5F, 0x7F};
    Bytes full = header;
    // Register 4 is 00100; data 0xFF is eight ones.
    for (const uint8_t b : {0x1F, 0x3F, 0x1F, 0x3F, 0x5F, 0x7F, 0x1F, 0x3F, 0x1F, 0x3F}) {
        full.push_back(b);
    }
    for (int i = 0; i < 8; ++i) {
        full.push_back(0x5F);
        full.push_back(0x7F);
    }
    full.push_back(0xFF);

    // Channel 6 uses register 11, and volume 0 goes out as 0x80.
    Bytes silent = header;
    for (const Bytes& part : {Bits(11, 5), Bits(0x80, 8)}) {
        silent.insert(silent.end(), part.begin(), part.end());
    }
    silent.push_back(0xFF);

    const struct {
        uint32_t channel;
        uint32_t volume;
        Bytes frame;
    } cases[] = {{0, 127, full}, {6, 0, silent}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " volume " << c.volume);
        Capture capture;
        QELController controller;
        controller.SetSink(CaptureSink, &capture);
        EXPECT_TRUE(controller.setOutVolume(c.channel, c.volume));
        ASSERT_EQ(capture.sent.size(), 1u);
        EXPECT_EQ(capture.sent[0].size(), kVolumeFrameSize);
        EXPECT_EQ(capture.sent[0], c.frame);
        EXPECT_EQ(controller.Committed(), 0u);
        EXPECT_EQ(controller.Position(), 0u);
    }
}

TEST(VolumeFrameTest, EveryChannelUsesItsRegisterSkippingTen) {
    // Channels 0 to 5 use registers 4 to 9, and channels 6 and 7 use 11 and 12; register 10 is
    // never used.
    const uint32_t registers[] = {4, 5, 6, 7, 8, 9, 11, 12};
    Capture capture;
    QELController controller;
    controller.SetSink(CaptureSink, &capture);
    for (uint32_t channel = 0; channel < 8; ++channel) {
        ASSERT_TRUE(controller.setOutVolume(channel, 0x55));
        const Bytes& frame = capture.sent.back();
        const Bytes expected = Bits(registers[channel], 5);
        EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 18), expected) << "channel " << channel;
        // Volume 0x55 goes out as 0xD5, the same value with bit 7 set.
        EXPECT_EQ(Bytes(frame.begin() + 18, frame.begin() + 34), Bits(0xD5, 8)) << "channel " << channel;
    }
}

TEST(VolumeFrameTest, OutOfRangeChannelOrVolumeSendsNothingAndLeavesThePort) {
    const struct {
        uint32_t channel;
        uint32_t volume;
    } cases[] = {{8, 10}, {0, 128}, {0xFFFFFFFF, 0}, {7, 0xFFFFFF80}};
    for (const auto& c : cases) {
        Capture capture;
        QELController controller;
        controller.SetSink(CaptureSink, &capture);
        ASSERT_TRUE(controller.BeginFrame());
        ASSERT_TRUE(controller.PutByte(0xAA));
        EXPECT_FALSE(controller.setOutVolume(c.channel, c.volume)) << c.channel << "/" << c.volume;
        EXPECT_TRUE(capture.sent.empty());
        // The range check runs before the port is touched, so the open frame with its one byte
        // survives.
        EXPECT_EQ(controller.Position(), 1u) << "the frame in progress is untouched";
    }
}

TEST(VolumeFrameTest, TheSinkDecidesTheResultAndAPortWithoutOneDiscards) {
    Capture capture;
    capture.answer = FALSE;
    QELController controller;
    controller.SetSink(CaptureSink, &capture);
    EXPECT_FALSE(controller.setOutVolume(1, 64));
    // The frame reached the sink, and the sink's FALSE became setOutVolume's result.
    EXPECT_EQ(capture.sent.size(), 1u) << "the frame went out; the sink refused it";

    controller.SetSink(nullptr, nullptr);
    EXPECT_FALSE(controller.setOutVolume(1, 64));
    EXPECT_EQ(controller.Committed(), 0u);
    // With no sink, the frame is built and then thrown away: the call returns FALSE and nothing
    // stays committed.
    EXPECT_EQ(controller.Buffer()[0], 0) << "discarded frames leave a cleared buffer";

    // A sink with a null context counts as no sink, so Capture sees nothing new.
    controller.SetSink(CaptureSink, nullptr);
    EXPECT_FALSE(controller.setOutVolume(1, 64)) << "a sink without a context is no sink";
    EXPECT_EQ(capture.sent.size(), 1u);
}

// kLineStateBufferSize lies above 1000 but below 1035, so 1000 committed bytes leave no room for a
// 35-byte volume frame.
TEST(VolumeFrameTest, FramesStopAtTheEndOfTheBuffer) {
    Capture capture;
    QELController controller;
    controller.SetSink(CaptureSink, &capture);
    ASSERT_TRUE(controller.BeginFrame());
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(controller.PutByte(static_cast<uint8_t>(i)));
    }
    controller.EndFrame();
    EXPECT_FALSE(controller.PutByte(1)) << "no byte after EndFrame until the next BeginFrame";
    // The 35-byte frame does not fit, so setOutVolume fails before it reaches the sink.
    EXPECT_FALSE(controller.setOutVolume(0, 1)) << "35 bytes do not fit after 1000";
    EXPECT_TRUE(capture.sent.empty()) << "a frame that could not be built is not flushed";

    ASSERT_TRUE(controller.BeginFrame());
    // BeginFrame resumes at the end of the committed data.
    EXPECT_EQ(controller.Position(), 1000u) << "the unfinished frame was dropped, the committed one kept";
    for (uint32_t i = 1000; i < kLineStateBufferSize; ++i) {
        ASSERT_TRUE(controller.PutByte(0));
    }
    EXPECT_FALSE(controller.PutByte(0));
    controller.EndFrame();
    // Once the buffer is full, BeginFrame refuses until a Flush empties it.
    EXPECT_FALSE(controller.BeginFrame()) << "a full buffer takes no frame";
    EXPECT_TRUE(controller.Flush());
    ASSERT_EQ(capture.sent.size(), 1u);
    // Flush sends the whole buffer in one sink call.
    EXPECT_EQ(capture.sent[0].size(), kLineStateBufferSize);
    EXPECT_TRUE(controller.BeginFrame());
}

} // namespace
} // namespace kalix::devctl::test
