// The channel strip's arithmetic: readouts, the meter scale and its fall.
#include "panel/channel_strip_logic.h"

#include <gtest/gtest.h>

namespace kalix::panel {
namespace {

// Step 127 reads 0.0dB and each step down lowers it by 0.5dB, so 1 reads -63.0dB and 0 reads
// -63.5dB. Steps above 127, such as 255, read as 127, and negative steps read as 0.
TEST(ChannelStripLogic, GainTextReadsHalfDecibelStepsAndClampsUnreadSteps) {
    const struct {
        int step;
        const char16_t* text;
    } cases[] = {{127, u"0.0dB"}, {126, u"-0.5dB"}, {1, u"-63.0dB"},
                 {0, u"-63.5dB"}, {255, u"0.0dB"},  {-4, u"-63.5dB"}};
    for (const auto& c : cases) {
        EXPECT_EQ(GainText(c.step), c.text) << c.step;
    }
}

// Level 0 maps to 0 and 1 to 18, with the scale growing logarithmically up to a cap of 126 from
// 122 on. The int8 cast turns -1 and -128 into negative levels, which also map to 126.
TEST(ChannelStripLogic, MeterScaleIsLogarithmicFromEighteenToOneHundredTwentySix) {
    const struct {
        int level;
        int value;
    } cases[] = {{0, 0},     {1, 18},    {2, 28},   {100, 121}, {122, 126},
                 {123, 126}, {127, 126}, {-1, 126}, {-128, 126}};
    for (const auto& c : cases) {
        EXPECT_EQ(MeterScale(static_cast<int8_t>(c.level)), c.value) << c.level;
    }
}

// With level 0 the meter falls by two while it can (10 to 8), by one near the bottom (3 to 1, 2 to
// 1, 1 to 0). A rise straight after silence sets the value, such as 126 for level 123 after 0, but
// shows 0 for that tick; the next tick shows it.
TEST(ChannelStripLogic, AMeterFallsByTwoThenOneAndLightsATickAfterSilence) {
    const struct {
        int level;
        int previous;
        int value;
        int shown;
    } cases[] = {
        {0, 10, 8, 8},    {0, 3, 1, 1},  {0, 2, 1, 1},    {0, 1, 0, 0}, {100, 124, 122, 122},
        {123, 0, 126, 0}, {1, 0, 18, 0}, {1, 18, 18, 18}, {0, 0, 0, 0}, {123, 50, 126, 126},
    };
    for (const auto& c : cases) {
        const MeterTick tick = StepMeter(static_cast<int8_t>(c.level), c.previous);
        EXPECT_EQ(tick.value, c.value) << c.level << " after " << c.previous;
        EXPECT_EQ(tick.shown, c.shown) << c.level << " after " << c.previous;
    }
    // The hold colour turns from green to red between 115 and 116.
    EXPECT_EQ(HoldColour(115), kHoldGreen);
    EXPECT_EQ(HoldColour(116), kHoldRed);
}

} // namespace
} // namespace kalix::panel
