/*
 * Feeds sequences of line states to a CodecDecoder and checks which output gains it writes into a
 * DeviceRegisters. The fixture starts every port at gain 77, and each test compares all eight
 * ports after feeding whole frames, frames with one state altered, frames split across calls or
 * frames cut short. Frames mostly come from the GainFrame and RegisterFrame helpers; one is
 * spelled out state by state. FramesApplied and FramesIgnored report how many frames took effect
 * or were dropped.
 */
#include <gtest/gtest.h>

#include <functional>

#include "sim/codec_decoder.h"
#include "sim/device_registers.h"
#include "tests/unit/sim/codec_frames.h"

namespace {

using kalix::sim::CodecDecoder;
using kalix::sim::DeviceRegisters;
using namespace codec_test;

class CodecDecoderTest : public ::testing::Test {
protected:
    // Every port starts at a gain no test frame uses, so any change is visible.
    void SetUp() override {
        for (unsigned port = 0; port < 8; ++port) {
            registers.SetOutputGain(port, 77);
        }
    }
    // The decoder keeps its own state between calls; SetUp resets only the registers.
    void Feed(const std::vector<uint8_t>& states) { decoder.Feed(states, registers); }
    void ExpectGains(const std::array<uint8_t, 8>& expected) {
        for (unsigned port = 0; port < 8; ++port) {
            EXPECT_EQ(registers.OutputGain(port), expected[port]) << "port " << port;
        }
    }

    DeviceRegisters registers;
    CodecDecoder decoder;
};

TEST_F(CodecDecoderTest, ExactFrameForPortZeroAtFullGain) {
    // Spelled out in full rather than built with GainFrame, so a pass does not rest only on the
    // helper and the decoder agreeing; data 0xFF must give gain 127 on port 0.
    Feed({0xFF, 0x7F, 0x5F, 0x7F, 0x1F, 0x3F, 0x5F, 0x7F,                   // header
          0x1F, 0x3F, 0x1F, 0x3F, 0x5F, 0x7F, 0x1F, 0x3F, 0x1F, 0x3F,       // register 4
          0x5F, 0x7F, 0x5F, 0x7F, 0x5F, 0x7F, 0x5F, 0x7F, 0x5F, 0x7F, 0x5F, // data 0xFF
          0x7F, 0x5F, 0x7F, 0x5F, 0x7F, 0xFF});
    ExpectGains({127, 77, 77, 77, 77, 77, 77, 77});
    EXPECT_EQ(decoder.FramesApplied(), 1u);
}

TEST_F(CodecDecoderTest, EachGainRegisterSetsItsPort) {
    struct Case {
        unsigned reg;
        unsigned port;
        uint8_t gain;
    };
    // Registers 4..9 map to ports 0..5 and registers 11 and 12 to ports 6 and 7; register 10
    // appears below among the rejected frames.
    const Case cases[] = {
        {4, 0, 0}, {5, 1, 1}, {6, 2, 126}, {7, 3, 64}, {8, 4, 127}, {9, 5, 85}, {11, 6, 0}, {12, 7, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        // Resets gains to 77 for each case; the decoder carries over, so each case also needs it
        // ready again after a full frame.
        SetUp();
        Feed(GainFrame(c.reg, c.gain));
        std::array<uint8_t, 8> expected;
        expected.fill(77);
        expected[c.port] = c.gain;
        ExpectGains(expected);
    }
}

TEST_F(CodecDecoderTest, IdleStatesBetweenAndAroundFramesChangeNothing) {
    const std::vector<uint8_t> idle(5, 0xFF);
    std::vector<uint8_t> states;
    // Idle 0xFF runs before, between and after two frames must change no gain and count as no
    // ignored frame.
    for (const std::vector<uint8_t>& part : {idle, GainFrame(5, 10), idle, GainFrame(12, 20), idle}) {
        states.insert(states.end(), part.begin(), part.end());
    }
    Feed(states);
    ExpectGains({77, 10, 77, 77, 77, 77, 77, 20});
    EXPECT_EQ(decoder.FramesIgnored(), 0u);
}

// Each malformed frame must leave every gain alone, and the frame after it must work.
TEST_F(CodecDecoderTest, MalformedFramesAreIgnoredAndDecodingResumes) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> frame;
    };
    // Each case alters one GainFrame(4, 33); port 0 must stay at 77.
    const auto base = [] { return GainFrame(4, 33); };
    const Case cases[] = {
        {"last bit missing",
         [&] {
             auto f = base();
             // Removes the two states just before the final one.
             f.erase(f.end() - 3, f.end() - 1);
             return f;
         }},
        {"one bit too many",
         [&] {
             auto f = base();
             // Adds one extra pair just before the final state.
             f.insert(f.end() - 1, {0x5F, 0x7F});
             return f;
         }},
        {"start pattern 1 1 1",
         [&] {
             auto f = base();
             // Overwrites states 4 and 5 of the start.
             f[4] = 0x5F;
             f[5] = 0x7F;
             return f;
         }},
        {"start pattern 0 0 1",
         [&] {
             auto f = base();
             // Overwrites states 2 and 3 of the start.
             f[2] = 0x1F;
             f[3] = 0x3F;
             return f;
         }},
        {"register 10 is not a gain", [] { return GainFrame(10, 33); }},
        {"register 3 is not a gain", [] { return GainFrame(3, 33); }},
        {"register 13 is not a gain", [] { return GainFrame(13, 33); }},
        {"data byte without bit 7", [] { return RegisterFrame(4, 33); }},
        {"data changes while the clock is high",
         [&] {
             auto f = base();
             // Inserts one extra state at index 10.
             f.insert(f.begin() + 10, 0x7F);
             return f;
         }},
        {"data changes at the rising edge",
         [&] {
             auto f = base();
             // Overwrites state 9 only.
             f[9] = 0x7F;
             return f;
         }},
        {"unused lines pulled low",
         [&] {
             auto f = base();
             // Clears bit 3 of state 12 only.
             f[12] &= 0xF7;
             return f;
         }},
        {"empty slot inside the frame",
         [&] {
             auto f = base();
             // Inserts an extra 0xFF state at index 20, inside the frame.
             f.insert(f.begin() + 20, 0xFF);
             return f;
         }},
        {"only the tail of a frame",
         [&] {
             auto f = base();
             // Drops the first 12 states, so the decoder sees the rest of a frame without its
             // start.
             f.erase(f.begin(), f.begin() + 12);
             return f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Feed(c.frame());
        ExpectGains({77, 77, 77, 77, 77, 77, 77, 77});
        // A valid frame right after must still apply: register 9 sets port 5 to 12.
        Feed(GainFrame(9, 12));
        ExpectGains({77, 77, 77, 77, 77, 12, 77, 77});
    }
}

TEST_F(CodecDecoderTest, FrameSplitAcrossSlotsDecodesLikeAWholeOne) {
    const std::vector<uint8_t> frame = GainFrame(7, 99);
    for (uint8_t state : frame) {
        // One state per call, so the decoder must keep a partial frame across Feed calls.
        decoder.Feed(std::span<const uint8_t>(&state, 1), registers);
    }
    ExpectGains({77, 77, 77, 99, 77, 77, 77, 77});
}

TEST_F(CodecDecoderTest, NextFrameStartEndsATruncatedOne) {
    // A frame cut short (its last bytes were dropped) followed directly by a whole frame.
    std::vector<uint8_t> states = GainFrame(4, 50);
    // Dropping the last six states leaves the first frame unfinished; the next frame's start must
    // end it as ignored without losing the next frame.
    states.resize(states.size() - 6);
    for (uint8_t state : GainFrame(6, 60)) {
        states.push_back(state);
    }
    Feed(states);
    ExpectGains({77, 77, 60, 77, 77, 77, 77, 77});
    // One frame ignored and one applied: port 0 keeps 77 while register 6 sets port 2 to 60.
    EXPECT_EQ(decoder.FramesIgnored(), 1u);
    EXPECT_EQ(decoder.FramesApplied(), 1u);
}

} // namespace
