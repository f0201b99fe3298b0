// The arithmetic of the channel strip: gain readouts, the meters' logarithmic scale and
// fall, and the hold line's colour. Kept apart from the windows so it can be checked alone.
#pragma once

#include "platform/gui/gui_user.h"

#include <cstdint>
#include <string>

namespace kalix::panel {

inline constexpr int kFaderMinimum = 0;
inline constexpr int kFaderMaximum = 127;
inline constexpr int kMeterMinimum = 0;
inline constexpr int kMeterMaximum = 127;
// Offered to a hold marker, it clears the held peak.
inline constexpr unsigned kHoldReset = 0xFFFF;
inline constexpr COLORREF kHoldGreen = RGB(94, 212, 42);
inline constexpr COLORREF kHoldRed = RGB(253, 95, 89);
inline constexpr int kFirstRedHold = 116;

// "0.0dB" for step 127, half a dB less per step down to "-63.5dB" at 0. Steps outside
// 0..127 (an unread record holds 0xFF) read as the nearest end.
std::u16string GainText(int step);

// Where a level byte (signed; 0 silent) sits on the meter's 0..126 scale.
int MeterScale(int8_t level);

// What a meter shows after one tick.
struct MeterTick {
    int value = 0; // remembered for the next tick
    int shown = 0; // given to the bar and offered to the hold marker
};
// One tick of a meter whose last value was `previous`: it rises at once to the new
// level but falls by 2 a tick (1 from 2 or below); coming out of silence it stays
// dark for this tick.
MeterTick StepMeter(int8_t level, int previous);

COLORREF HoldColour(int held);

} // namespace kalix::panel
