// Streaming through the simulated Kalix16, stepped: OUT packets reach the converters
// with their MIDI and codec bytes, IN packets carry the inputs, MIDI IN comes in
// transfers of five bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "sim/converters.h"
#include "tests/unit/sim/codec_frames.h"
#include "tests/unit/sim_device/kalix16_fixture.h"

namespace sim_device_test {
namespace {

using kalix::sim::kInPacketBytes;
using kalix::sim::kOutPacketBytes;

// Each OUT or IN transfer carries two packets.
constexpr ULONG kIrpBuffers = 2;
// IN transfers may complete short.
constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// Host sample words (24-bit sample in bits 31..8) into one OUT packet, bit by bit:
// byte k of a frame holds bit 31 - k of ports 0, 2, 4, 6 in bits 0..3, byte 24 + k
// the same for ports 1, 3, 5, 7.
void PutOutFrame(UCHAR* frame, const std::array<int32_t, 8>& samples) {
    // Shifting left by 8 puts bit 23 of the sample at bit 31. Byte k then takes bit 31 - k, which
    // is sample bit 23 - k, from each port.
    for (int k = 0; k < 24; ++k) {
        UCHAR even = 0;
        UCHAR odd = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t e = static_cast<uint32_t>(samples[2 * i]) << 8;
            const uint32_t o = static_cast<uint32_t>(samples[2 * i + 1]) << 8;
            even |= static_cast<UCHAR>(((e >> (31 - k)) & 1u) << i);
            odd |= static_cast<UCHAR>(((o >> (31 - k)) & 1u) << i);
        }
        frame[k] = even;
        frame[24 + k] = odd;
    }
}

// The sample of input port `port` in frame `frame` of an IN packet: byte k holds bit
// 23 - k of ports 0, 2, .., 14 (bit i for port 2i); byte 32 + k the odd ports.
int32_t InSample(const UCHAR* packet, int frame, int port) {
    // Even ports use the first 32 bytes of the 64-byte frame and odd ports the second 32. Port p
    // is bit p / 2 in its group.
    const UCHAR* bytes = packet + frame * 64 + (port % 2 == 0 ? 0 : 32);
    uint32_t value = 0;
    for (int k = 0; k < 24; ++k) {
        value = (value << 1) | ((bytes[k] >> (port / 2)) & 1u);
    }
    // Shifting left by 8 and then right by 8 sign-extends the 24-bit value, so 0xFFFFFF becomes
    // -1.
    return static_cast<int32_t>(value << 8) >> 8;
}

int32_t TestSample(size_t frame, unsigned port) {
    // The sum is reduced modulo 2^24 and shifted down by 2^23, so every value lies in the 24-bit
    // sample range. Frame 0, port 0 gives -8388608.
    return static_cast<int32_t>((frame * 7919 + port * 104729) % 0x1000000) - 0x800000;
}

class StreamingTest : public Kalix16Test {
protected:
    void SetUp() override {
        Kalix16Test::SetUp();
        // Every streaming test starts with the OUT, IN and MIDI pipes ready.
        StartStreamingAlternates();
    }

    // Fills packet p of `buffer` with frames numbered from `firstFrame` and the given
    // MIDI and codec slots.
    static void FillOutPacket(UCHAR* packet, size_t firstFrame, std::array<UCHAR, 2> midi,
                              std::array<UCHAR, 2> codec) {
        for (size_t f = 0; f < 20; ++f) {
            std::array<int32_t, 8> samples;
            for (unsigned port = 0; port < 8; ++port) {
                samples[port] = TestSample(firstFrame + f, port);
            }
            // Frames sit around the slot pairs: 9 frames, 2 slots, 10 frames, 2 slots, 1 frame.
            const size_t offset = f * 48 + (f >= 9 ? 2 : 0) + (f >= 19 ? 2 : 0);
            PutOutFrame(packet + offset, samples);
        }
        // Slot pair bytes: MIDI at 432 and 914, codec at 433 and 915.
        packet[432] = midi[0];
        packet[914] = midi[1];
        packet[433] = codec[0];
        packet[915] = codec[1];
    }

    // Sends one OUT transfer of kIrpBuffers packets, stepped.
    void PlayTransfer(size_t& frame, std::vector<std::array<UCHAR, 2>> midi,
                      std::vector<std::array<UCHAR, 2>> codec) {
        usb_test::Transfer out(pdo_, out_, kIrpBuffers * kOutPacketBytes, 0);
        for (ULONG p = 0; p < kIrpBuffers; ++p) {
            FillOutPacket(out.Buffer().data() + p * kOutPacketBytes, frame, midi[p], codec[p]);
            frame += 20;
        }
        // The transfer stays pending until its endpoint is stepped, and then it completes with its
        // full length.
        ASSERT_EQ(out.Submit(), STATUS_PENDING);
        ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x05), STATUS_SUCCESS);
        ASSERT_EQ(out.Status(), STATUS_SUCCESS);
        EXPECT_EQ(out.Length(), kIrpBuffers * kOutPacketBytes);
    }
};

// The captures are set up before anything plays. Two packets deliver 40 frames per output,
// unchanged at the default gain 127.
TEST_F(StreamingTest, OutTransfersReachTheOutputsAndMidiOut) {
    std::string error;
    for (unsigned port = 0; port < 8; ++port) {
        ASSERT_TRUE(Device().Lock().converters.CaptureOutputToMemory(port, error)) << error;
    }
    size_t frame = 0;
    PlayTransfer(frame, {{0x90, 0xFD}, {0x3C, 0x7F}}, {{0xFF, 0xFF}, {0xFF, 0xFF}});
    // The 0xFD fillers are dropped, leaving 0x90 0x3C 0x7F. TakeMidiOut empties the queue, so a
    // second call returns nothing.
    EXPECT_EQ(Device().TakeMidiOut(), (std::vector<uint8_t>{0x90, 0x3C, 0x7F}));
    EXPECT_TRUE(Device().TakeMidiOut().empty());
    // The lock is held in a variable while the captures are read.
    auto access = Device().Lock();
    for (unsigned port = 0; port < 8; ++port) {
        auto captured = access.converters.CapturedSamples(port);
        ASSERT_EQ(captured.size(), 40u);
        for (size_t f = 0; f < captured.size(); ++f) {
            ASSERT_EQ(captured[f], TestSample(f, port)) << "port " << port << " frame " << f;
        }
    }
}

TEST_F(StreamingTest, CodecFramesInOutPacketsSetTheGainAndCorruptOnesDoNot) {
    struct Case {
        const char* name;
        std::vector<uint8_t> lineStates;
        unsigned port;
        uint8_t expectedGain;
    };
    // Removing states 10 and 11 drops the second register bit, since the first eight states are
    // the header and each bit takes two.
    std::vector<uint8_t> corrupted = codec_test::GainFrame(5, 40);
    corrupted.erase(corrupted.begin() + 10, corrupted.begin() + 12); // one bit fewer
    // Register r sets the gain of output r - 4. Each case uses a different output, so the earlier
    // cases cannot affect the later checks; a refused frame leaves the default 127.
    const Case cases[] = {
        {"register 4 -> port 0", codec_test::GainFrame(4, 100), 0, 100},
        {"register 12 -> port 7", codec_test::GainFrame(12, 3), 7, 3},
        {"a frame one bit short", corrupted, 1, 127},
        {"a data byte without bit 7", codec_test::RegisterFrame(6, 0x10), 2, 127},
    };
    size_t frame = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> states = c.lineStates;
        // Each transfer carries four codec line states, two per packet. A 35-state frame is padded
        // with idle 0xFF to 36 and sent as nine transfers.
        while (states.size() % (2 * kIrpBuffers) != 0) {
            states.push_back(0xFF);
        }
        for (size_t at = 0; at < states.size(); at += 2 * kIrpBuffers) {
            PlayTransfer(frame, {{0xFD, 0xFD}, {0xFD, 0xFD}},
                         {{states[at], states[at + 1]}, {states[at + 2], states[at + 3]}});
        }
        EXPECT_EQ(Device().Lock().registers.OutputGain(c.port), c.expectedGain);
    }
    // The gain applies to what the output carries from then on.
    std::string error;
    // The capture starts only now, so it holds just the frames played after gain 100 was set on
    // output 0.
    ASSERT_TRUE(Device().Lock().converters.CaptureOutputToMemory(0, error)) << error;
    const size_t first = frame;
    PlayTransfer(frame, {{0xFD, 0xFD}, {0xFD, 0xFD}}, {{0xFF, 0xFF}, {0xFF, 0xFF}});
    auto access = Device().Lock();
    auto captured = access.converters.CapturedSamples(0);
    ASSERT_EQ(captured.size(), 40u);
    for (size_t f = 0; f < captured.size(); ++f) {
        ASSERT_EQ(captured[f], kalix::sim::ApplyOutputGain(TestSample(first + f, 0), 100)) << f;
    }
}

// Input 5 loops output 3, which plays at unity gain. The 40 frames played beforehand fill the two
// 16-frame IN packets.
TEST_F(StreamingTest, InTransfersCarryTheInputsAndLoopback) {
    std::string error;
    ASSERT_TRUE(Device().Lock().converters.SetInputSource(5, kalix::sim::LoopbackSource{3}, error)) << error;
    size_t frame = 0;
    PlayTransfer(frame, {{0xFD, 0xFD}, {0xFD, 0xFD}}, {{0xFF, 0xFF}, {0xFF, 0xFF}});

    usb_test::Transfer in(pdo_, in_, kIrpBuffers * kInPacketBytes, kIn);
    ASSERT_EQ(in.Submit(), STATUS_PENDING);
    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x86), STATUS_SUCCESS);
    ASSERT_EQ(in.Status(), STATUS_SUCCESS);
    ASSERT_EQ(in.Length(), kIrpBuffers * kInPacketBytes);
    for (ULONG p = 0; p < kIrpBuffers; ++p) {
        const UCHAR* packet = in.Buffer().data() + p * kInPacketBytes;
        for (int f = 0; f < 16; ++f) {
            // Input frame p * 16 + f carries output frame p * 16 + f.
            const size_t played = p * 16 + f;
            EXPECT_EQ(InSample(packet, f, 5), TestSample(played, 3)) << played;
            EXPECT_EQ(InSample(packet, f, 4), 0) << "silence on the other inputs";
        }
    }
}

// The device skips decoding samples nothing takes: MIDI still arrives, silent inputs still
// send zeros over whatever the buffer held, and a loopback set afterwards starts at the
// next frame played.
TEST_F(StreamingTest, UnobservedOutputsAndSilentInputsKeepMidiZerosAndLoopbackStart) {
    // No capture or loopback is set, yet the MIDI bytes must still arrive.
    size_t frame = 0;
    PlayTransfer(frame, {{0x90, 0xFD}, {0xFD, 0x40}}, {{0xFF, 0xFF}, {0xFF, 0xFF}});
    EXPECT_EQ(Device().TakeMidiOut(), (std::vector<uint8_t>{0x90, 0x40}));

    auto stepIn = [&](usb_test::Transfer& in) {
        // The buffer is filled with 0xAA, so all zeros afterwards proves that every byte was
        // written.
        std::fill(in.Buffer().begin(), in.Buffer().end(), UCHAR{0xAA});
        ASSERT_EQ(in.Submit(), STATUS_PENDING);
        ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x86), STATUS_SUCCESS);
        ASSERT_EQ(in.Status(), STATUS_SUCCESS);
        ASSERT_EQ(in.Length(), kIrpBuffers * kInPacketBytes);
    };
    usb_test::Transfer silent(pdo_, in_, kIrpBuffers * kInPacketBytes, kIn);
    stepIn(silent);
    EXPECT_TRUE(std::all_of(silent.Buffer().begin(), silent.Buffer().end(), [](UCHAR b) { return b == 0; }));

    std::string error;
    // The loopback is set after the first 40 frames, so the IN packets must begin at frame first
    // rather than at frame 0.
    ASSERT_TRUE(Device().Lock().converters.SetInputSource(2, kalix::sim::LoopbackSource{6}, error)) << error;
    const size_t first = frame;
    PlayTransfer(frame, {{0xFD, 0xFD}, {0xFD, 0xFD}}, {{0xFF, 0xFF}, {0xFF, 0xFF}});
    usb_test::Transfer in(pdo_, in_, kIrpBuffers * kInPacketBytes, kIn);
    stepIn(in);
    for (int f = 0; f < 16; ++f) {
        EXPECT_EQ(InSample(in.Buffer().data(), f, 2), TestSample(first + f, 6)) << f;
    }
}

TEST_F(StreamingTest, MidiInComesInFiveByteTransfersPaddedWithFD) {
    ASSERT_NE(midi_, nullptr);
    // Seven bytes fill one full transfer plus two bytes; the rest is padded with 0xFD.
    const std::vector<uint8_t> bytes = {0x90, 0x40, 0x7F, 0x80, 0x40, 0x00, 0xF8};
    Device().InjectMidiIn(bytes);
    const std::vector<std::vector<UCHAR>> expected = {
        {0x90, 0x40, 0x7F, 0x80, 0x40},
        {0x00, 0xF8, 0xFD, 0xFD, 0xFD},
        {0xFD, 0xFD, 0xFD, 0xFD, 0xFD},
    };
    // One transfer is submitted three times; the third finds nothing queued and is all 0xFD.
    usb_test::Transfer transfer(pdo_, midi_, 5, kIn);
    for (const auto& want : expected) {
        ASSERT_EQ(transfer.Submit(), STATUS_PENDING);
        ASSERT_EQ(KxUsbStepEndpoint(usb_, kalix::sim::kMidiInEndpoint), STATUS_SUCCESS);
        ASSERT_EQ(transfer.Length(), 5u);
        EXPECT_EQ(transfer.Buffer(), want);
    }
}

TEST_F(StreamingTest, BadOutLengthsStallAndPlayNothing) {
    std::string error;
    ASSERT_TRUE(Device().Lock().converters.CaptureOutputToMemory(0, error)) << error;
    // 964 + 10 bytes is not a whole number of packets, so the transfer stalls and plays no
    // samples.
    usb_test::Transfer out(pdo_, out_, kOutPacketBytes + 10, 0);
    ASSERT_EQ(out.Submit(), STATUS_PENDING);
    ASSERT_EQ(KxUsbStepEndpoint(usb_, 0x05), STATUS_SUCCESS);
    EXPECT_EQ(out.UrbStatus(), USBD_STATUS_STALL_PID);
    EXPECT_TRUE(Device().Lock().converters.CapturedSamples(0).empty());
}

// Calls the model directly. Endpoint 0x05 takes 5 packets of 20 frames, 100 frames at 96000 Hz.
// Endpoint 0x86 takes 5 packets of 16 frames, 80 frames. Five bytes on 0x82 count as one frame at
// 1000 per second. Endpoint 0x03 gives zero frames at zero rate.
TEST(Kalix16Pace, TransfersTakeTheirFramesAtTheCurrentRate) {
    kalix::sim::Kalix16Device device;
    ASSERT_TRUE(device.Lock().registers.SetSamplingFrequency(96000));
    struct Case {
        UCHAR endpoint;
        ULONG length;
        ULONG frames;
        ULONG rate;
    };
    for (const Case c : {Case{0x05, 5 * 964, 100, 96000}, Case{0x86, 5 * 1024, 80, 96000},
                         Case{0x82, 5, 1, 1000}, Case{0x03, 64, 0, 0}}) {
        SCOPED_TRACE(c.endpoint);
        const KxUsbTransferPace pace = device.Pace(c.endpoint, c.length);
        EXPECT_EQ(pace.frames, c.frames);
        EXPECT_EQ(pace.framesPerSecond, c.rate);
    }
}

} // namespace
} // namespace sim_device_test
