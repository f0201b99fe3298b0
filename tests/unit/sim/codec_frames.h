// Line-state frames as a control program sends them to set an output gain, built here from
// the frame format so that the decoder tests can also break them on purpose.
#pragma once

#include <cstdint>
#include <vector>

namespace codec_test {

inline void PutBit(std::vector<uint8_t>& out, bool bit) {
    out.push_back(bit ? 0x5F : 0x1F); // clock low, data set up
    out.push_back(bit ? 0x7F : 0x3F); // clock high: the device samples here
}

inline std::vector<uint8_t> FrameBits(uint32_t value, int bits) {
    std::vector<uint8_t> out;
    for (int bit = bits - 1; bit >= 0; --bit) {
        PutBit(out, ((value >> bit) & 1u) != 0);
    }
    return out;
}

// Header (idle, select, start pattern 1 0 1), register (5 bits), data (8 bits), idle.
inline std::vector<uint8_t> RegisterFrame(unsigned reg, uint8_t data) {
    std::vector<uint8_t> out = {0xFF, 0x7F, 0x5F, 0x7F, 0x1F, 0x3F, 0x5F, 0x7F};
    for (uint8_t state : FrameBits(reg, 5)) {
        out.push_back(state);
    }
    for (uint8_t state : FrameBits(data, 8)) {
        out.push_back(state);
    }
    out.push_back(0xFF);
    return out;
}

inline std::vector<uint8_t> GainFrame(unsigned reg, uint8_t gain) {
    return RegisterFrame(reg, 0x80 | gain);
}

} // namespace codec_test
