/*
 * Follows the codec serial lines one state at a time. Step opens a frame when select falls, shifts
 * in a data bit on each rising clock edge, and marks the frame malformed on any rule break. When
 * select rises, EndFrame checks the bits and turns a valid gain frame into a GainSetting, which
 * Feed applies as soon as that frame ends. previous_ keeps the last state between calls, so a
 * frame may span packets.
 */
#include "sim/codec_decoder.h"

#include <array>

#include "sim/device_registers.h"

namespace kalix::sim {

namespace {

constexpr uint8_t kSelectLine = 0x80;
constexpr uint8_t kDataLine = 0x40;
constexpr uint8_t kClockLine = 0x20;
constexpr uint8_t kUnusedLines = 0x1F;

constexpr uint32_t kFrameBits = 16;
constexpr uint32_t kStartPattern = 0b101;
constexpr uint8_t kGainFlag = 0x80;

// Register number -> output port; -1 for registers that are not output gains.
constexpr std::array<int, 32> kGainPortOfRegister = {
    -1, -1, -1, -1, 0,  1,  2,  3,  4,  5,  -1, 6,  7,  -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

} // namespace

std::optional<GainSetting> CodecDecoder::Step(uint8_t lineState) {
    const uint8_t previous = previous_;
    previous_ = lineState;

    // Select is active low. Because previous_ starts at the idle 0xFF, the first call can never
    // see select rise.
    const bool wasSelected = (previous & kSelectLine) == 0;
    const bool selected = (lineState & kSelectLine) == 0;
    if (!wasSelected && selected) {
        inFrame_ = true;
        malformed_ = false;
        bits_ = 0;
        bitCount_ = 0;
    } else if (wasSelected && !selected) {
        return EndFrame();
    }
    if (!selected || !inFrame_ || malformed_) {
        return std::nullopt;
    }

    // This check comes before the first-state return, so even the state that opens a frame must
    // keep bits 0..4 high.
    if ((lineState & kUnusedLines) != kUnusedLines) {
        malformed_ = true;
        return std::nullopt;
    }
    if (!wasSelected) {
        return std::nullopt; // the first selected state has no clock history within the frame
    }
    const bool clockWasHigh = (previous & kClockLine) != 0;
    const bool clockHigh = (lineState & kClockLine) != 0;
    const bool dataChanged = ((previous ^ lineState) & kDataLine) != 0;
    // clockHigh also holds on the rising edge itself, so the data bit must already be settled in
    // the state before the edge.
    if (clockHigh && dataChanged) {
        // Data must be stable across the rising edge and while the clock stays high.
        malformed_ = true;
        return std::nullopt;
    }
    if (!clockWasHigh && clockHigh) {
        // A 17th rising edge marks the frame malformed instead of shifting out its first bit.
        if (bitCount_ == kFrameBits) {
            malformed_ = true;
            return std::nullopt;
        }
        bits_ = (bits_ << 1) | ((lineState & kDataLine) != 0 ? 1u : 0u);
        ++bitCount_;
    }
    return std::nullopt;
}

std::optional<GainSetting> CodecDecoder::EndFrame() {
    if (!inFrame_) {
        return std::nullopt;
    }
    inFrame_ = false;
    // Example: start bits 101, register 4 and data 0xFF give bits_ 0xA4FF. Register 4 maps to port
    // 0, and the setting carries gain 0x7F.
    const bool complete = !malformed_ && bitCount_ == kFrameBits && (bits_ >> 13) == kStartPattern;
    const unsigned reg = (bits_ >> 8) & 0x1F;
    const uint8_t data = static_cast<uint8_t>(bits_ & 0xFF);
    const int port = kGainPortOfRegister[reg];
    if (!complete || port < 0 || (data & kGainFlag) == 0) {
        ++framesIgnored_;
        return std::nullopt;
    }
    ++framesApplied_;
    return GainSetting{static_cast<unsigned>(port), static_cast<uint8_t>(data & ~kGainFlag)};
}

void CodecDecoder::Feed(std::span<const uint8_t> lineStates, DeviceRegisters& registers) {
    for (uint8_t state : lineStates) {
        if (std::optional<GainSetting> setting = Step(state)) {
            registers.SetOutputGain(setting->port, setting->gain);
        }
    }
}

} // namespace kalix::sim
