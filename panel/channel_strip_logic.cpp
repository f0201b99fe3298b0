/*
 * Converts fader steps to half-dB readout text, level bytes to positions on a logarithmic meter
 * that falls slowly, and held peaks to a colour. Each function stands alone and uses only the
 * header's constants.
 */
#include "panel/channel_strip_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kalix::panel {

std::u16string GainText(int step) {
    const int clamped = std::clamp(step, kFaderMinimum, kFaderMaximum);
    const float db = static_cast<float>(clamped - kFaderMaximum) * 0.5f;
    char text[16] = {};
    std::snprintf(text, sizeof text, "%.1fdB", static_cast<double>(db));
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

int MeterScale(int8_t level) {
    if (level == 0) {
        return 0;
    }
    // Bytes above 127 are the loudest readings, not a fault of the scale's logarithm.
    const int clipped = level < 0 ? 123 : std::min<int>(level, 123);
    // A clipped 123 gives 26.33745 × ln 124 ≈ 126.95, which truncates to the scale's top of 126. A
    // level of 1 gives 18.
    return static_cast<int>(26.33745f * std::log(static_cast<float>(clipped + 1)));
}

MeterTick StepMeter(int8_t level, int previous) {
    int value = MeterScale(level);
    if (value < previous) {
        // A previous value of 10 with a lower reading gives 8, whatever the reading. A previous of
        // 2 gives 1, and 1 gives 0.
        value = previous > 2 ? previous - 2 : previous - 1;
    }
    return MeterTick{value, previous == 0 ? 0 : value};
}

COLORREF HoldColour(int held) {
    return held >= kFirstRedHold ? kHoldRed : kHoldGreen;
}

} // namespace kalix::panel
