// The simulated Kalix16's codec control lines: every codec byte of an OUT packet is one
// state of its serial lines, which this decoder follows to set the output gains.
//
// Line state byte: bit 7 select (high = idle, low while a frame is sent), bit 6 data,
// bit 5 clock; bits 0..4 are always high. 0xFF, the filler of an empty codec slot, is the
// idle state, so empty slots between frames change nothing.
//
// A frame starts when select falls and ends when it rises. While selected, data is
// sampled on each rising clock edge and must not change while the clock is high. A valid
// frame is exactly 16 bits: the start pattern 1 0 1, a 5-bit register number and an 8-bit
// data byte, most significant bit first. Registers 4, 5, 6, 7, 8, 9, 11, 12 are the gains
// of output ports 0..7; data byte 0x80 | g sets gain g (0..127, 127 = 0 dB, 0.5 dB per
// step). Anything else (wrong length or start pattern, a data change under a high clock, a
// line state with bits 0..4 not all high, another register, a data byte without bit 7) is
// a malformed frame: it changes nothing and decoding resumes at the next select fall.
//
// Not synchronised: fed by the device model under its lock, in slot order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kalix::sim {

class DeviceRegisters;

struct GainSetting {
    unsigned port; // 0..7
    uint8_t gain;  // 0..127
};

class CodecDecoder {
public:
    // Follows one line state; returns the gain setting that a frame ending here carries.
    std::optional<GainSetting> Step(uint8_t lineState);

    // Follows every line state in order and applies the gain settings to `registers`.
    void Feed(std::span<const uint8_t> lineStates, DeviceRegisters& registers);

    uint32_t FramesApplied() const { return framesApplied_; }
    uint32_t FramesIgnored() const { return framesIgnored_; }

private:
    std::optional<GainSetting> EndFrame();

    uint8_t previous_ = 0xFF;
    bool inFrame_ = false;
    bool malformed_ = false;
    uint32_t bits_ = 0;
    uint32_t bitCount_ = 0;
    uint32_t framesApplied_ = 0;
    uint32_t framesIgnored_ = 0;
};

} // namespace kalix::sim
