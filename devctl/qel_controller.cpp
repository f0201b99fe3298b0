/*
 * Sets one output channel's volume by clocking a serial register write out through the PTAJPort it
 * is built on. BuildVolumeFrame lays out a fixed header, the channel's 5-bit register number and
 * the 8-bit volume with its top bit set, as clocked line states, then a closing byte. setOutVolume
 * then flushes the frame to the sink at once.
 */
#include "devctl/qel_controller.h"

namespace kalix {
namespace {

constexpr uint32_t kOutputChannelCount = 8;
constexpr uint32_t kVolumeRange = 0x80;

// The gain register of each output channel; the device has no channel on register 10.
constexpr uint8_t kVolumeRegister[kOutputChannelCount] = {4, 5, 6, 7, 8, 9, 11, 12};
constexpr uint8_t kFrameHeader[] = {0xFF, 0x7F, 0x5F, 0x7F, 0x1F, 0x3F, 0x5F, 0x7F};
constexpr uint8_t kFrameEnd = 0xFF;
constexpr uint8_t kVolumeDataMarker = 0x80;
constexpr int kRegisterBits = 5;
constexpr int kDataBits = 8;

// Line states of one bit: bit 6 the data line, bit 5 the clock (low, then high), bits
// 0..4 idle high.
constexpr uint8_t kBitOneClockLow = 0x5F;
constexpr uint8_t kBitOneClockHigh = 0x7F;
constexpr uint8_t kBitZeroClockLow = 0x1F;
constexpr uint8_t kBitZeroClockHigh = 0x3F;

// Bits go out most significant first, two line states each. For example, register 6 in 5 bits is
// 00110, giving 1F 3F, 1F 3F, 5F 7F, 5F 7F, 1F 3F.
BOOL PutBits(PTAJPort& port, uint32_t value, int bits) {
    for (int bit = bits - 1; bit >= 0; --bit) {
        const bool one = ((value >> bit) & 1) != 0;
        if (!port.PutByte(one ? kBitOneClockLow : kBitZeroClockLow) ||
            !port.PutByte(one ? kBitOneClockHigh : kBitZeroClockHigh)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL BuildVolumeFrame(PTAJPort& port, uint32_t channel, uint32_t volume) {
    if (!port.BeginFrame()) {
        return FALSE;
    }
    for (const uint8_t b : kFrameHeader) {
        if (!port.PutByte(b)) {
            return FALSE;
        }
    }
    if (!PutBits(port, kVolumeRegister[channel], kRegisterBits) ||
        !PutBits(port, volume | kVolumeDataMarker, kDataBits) || !port.PutByte(kFrameEnd)) {
        return FALSE;
    }
    port.EndFrame();
    return TRUE;
}

} // namespace

// 8 header bytes + 2 line states for each of 13 bits + 1 end byte = 35.
static_assert(sizeof(kFrameHeader) + 2 * (kRegisterBits + kDataBits) + 1 == kVolumeFrameSize);

BOOL QELController::setOutVolume(uint32_t channel, uint32_t volume) {
    // Accepts channels 0..7 and volumes 0..127; anything else returns FALSE before the port is
    // touched.
    if (channel >= kOutputChannelCount || volume >= kVolumeRange) {
        return FALSE;
    }
    if (!BuildVolumeFrame(*this, channel, volume)) {
        return FALSE;
    }
    // Sends every committed byte, including frames committed earlier and not yet flushed, and
    // returns the sink's result.
    return Flush();
}

} // namespace kalix
