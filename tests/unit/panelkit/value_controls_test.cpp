// The value controls, meters and picture and text buttons of the kit.
#include "kit_test_support.h"
#include "panelkit/controls.h"

#include <gtest/gtest.h>

namespace kalix::panelkit::testing {
namespace {

// One scroll report the parent received. Code and position are the low and high words of wParam,
// so position is a 16-bit unsigned value.
struct Scroll {
    UINT message;
    WORD code;
    int position;
};

class ValueControlTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        // Solid pictures for the sliders: a 10 by 100 dark track and a 10 by 10 light knob.
        AddSolidBitmap(u"T_BACK", 10, 100, 0x202020);
        AddSolidBitmap(u"T_KNOB", 10, 10, 0xE0E0E0);
        parent_ = MakeOwner(calls_);
    }
    // The scroll messages the parent received since the last call.
    std::vector<Scroll> Scrolls() {
        // Pumps first so posted reports arrive. Every recorded call is cleared at the end,
        // commands included, so each call sees only what came after the previous one.
        Pump();
        std::vector<Scroll> scrolls;
        for (const auto& call : calls_.Calls()) {
            if (call.message == WM_VSCROLL || call.message == WM_HSCROLL) {
                scrolls.push_back({call.message, LOWORD(call.wParam), static_cast<int>(HIWORD(call.wParam))});
            }
        }
        calls_.Clear();
        return scrolls;
    }
    HWND Slider(int minimum, int maximum, LPCWSTR knob = u"T_KNOB") {
        SliderSetup setup;
        setup.background = u"T_BACK";
        setup.knob = knob;
        setup.minimum = minimum;
        setup.maximum = maximum;
        // Every slider gets control id 40 and sits at (10, 10) in the parent.
        return CreateSlider(nullptr, parent_, 40, 10, 10, setup);
    }

    Recorder calls_;
    HWND parent_ = nullptr;
};

TEST_F(ValueControlTest, SliderSetPositionClampsWithoutTellingTheParent) {
    const HWND slider = Slider(0, 90);
    ASSERT_NE(slider, nullptr);
    // SBM_SETPOS returns the previous position, 0 here, and clamps 200 to the maximum of 90.
    EXPECT_EQ(SendMessageW(slider, SBM_SETPOS, 200, 0), 0);
    EXPECT_EQ(SendMessageW(slider, SBM_GETPOS, 0, 0), 90);
    // -4 arrives as a huge unsigned WPARAM and still clamps to the minimum, 0.
    SendMessageW(slider, SBM_SETPOS, static_cast<WPARAM>(-4), 0);
    EXPECT_EQ(SendMessageW(slider, SBM_GETPOS, 0, 0), 0);
    EXPECT_TRUE(Scrolls().empty());
    // DLGC_WANTALLKEYS lets the arrow and page keys reach the slider even inside a dialog.
    EXPECT_EQ(SendMessageW(slider, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS);
}

// Starting at 89: up gives 90, and the second up changes nothing and reports nothing. Two wheel
// notches down give 88, one step each. Page down then goes ten steps to 78.
TEST_F(ValueControlTest, SliderKeysAndWheelStepWithinTheRangeAndReportEachChange) {
    const HWND slider = Slider(0, 90);
    SendMessageW(slider, SBM_SETPOS, 89, 0);
    SendMessageW(slider, WM_KEYDOWN, VK_UP, 0);
    SendMessageW(slider, WM_KEYDOWN, VK_UP, 0); // at the top: no change, no message
    SendMessageW(slider, WM_MOUSEWHEEL, MAKEWPARAM(0, -2 * WHEEL_DELTA), 0);
    SendMessageW(slider, WM_KEYDOWN, VK_NEXT, 0);
    const auto scrolls = Scrolls();
    ASSERT_EQ(scrolls.size(), 3u);
    EXPECT_EQ(scrolls[0].position, 90);
    EXPECT_EQ(scrolls[1].position, 88);
    EXPECT_EQ(scrolls[2].position, 78);
    for (const Scroll& scroll : scrolls) {
        EXPECT_EQ(scroll.message, WM_VSCROLL);
        EXPECT_EQ(scroll.code, SB_THUMBPOSITION);
    }
}

// Pressing at y = 5 reports 90 and moving to y = 50 reports 45, so the top of the track is the
// maximum. The release repeats the final value as SB_THUMBPOSITION and releases the mouse capture.
TEST_F(ValueControlTest, SliderFollowsADragFromTopToMiddle) {
    const HWND slider = Slider(0, 90);
    Press(slider, POINT{5, 5});
    MoveTo(slider, POINT{5, 50});
    Release(slider, POINT{5, 50});
    EXPECT_EQ(SendMessageW(slider, SBM_GETPOS, 0, 0), 45);
    const auto scrolls = Scrolls();
    ASSERT_EQ(scrolls.size(), 3u);
    EXPECT_EQ(scrolls[0].code, SB_THUMBTRACK);
    EXPECT_EQ(scrolls[0].position, 90);
    EXPECT_EQ(scrolls[1].position, 45);
    EXPECT_EQ(scrolls[2].code, SB_THUMBPOSITION);
    EXPECT_EQ(scrolls[2].position, 45);
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(ValueControlTest, SlidersWithoutTheirPicturesOrRangeIgnoreTheMouse) {
    struct Case {
        LPCWSTR knob;
        int minimum;
        int maximum;
    };
    // Three sliders that can't be dragged: one whose knob picture doesn't exist, one whose minimum
    // equals its maximum, and one whose minimum is above its maximum.
    const Case cases[] = {{u"NO_SUCH_KNOB", 0, 90}, {u"T_KNOB", 5, 5}, {u"T_KNOB", 9, 3}};
    for (const Case& c : cases) {
        const HWND slider = Slider(c.minimum, c.maximum, c.knob);
        ASSERT_NE(slider, nullptr);
        const LRESULT before = SendMessageW(slider, SBM_GETPOS, 0, 0);
        Press(slider, POINT{5, 3});
        MoveTo(slider, POINT{5, 60});
        Release(slider, POINT{5, 60});
        UpdateWindow(slider);
        EXPECT_EQ(SendMessageW(slider, SBM_GETPOS, 0, 0), before);
        EXPECT_TRUE(Scrolls().empty());
        // Each case gets a fresh slider. The old one is destroyed so it can't take the next case's
        // mouse input.
        DestroyWindow(slider);
    }
}

TEST_F(ValueControlTest, DoubleSliderMovesTheKnobUnderThePointerAndTakesTheSecondByValueMessage) {
    SliderSetup setup;
    setup.background = u"T_BACK";
    setup.knob = u"T_KNOB";
    setup.maximum = 90;
    const HWND slider = CreateDoubleSlider(nullptr, parent_, 41, 10, 10, setup);
    RECT client{};
    GetClientRect(slider, &client);
    // Twice the 10-pixel knob width, which fits two tracks side by side.
    EXPECT_EQ(client.right, 20);
    // kSetValueMessage sets the second value and returns its previous one: 0 first, then the 30
    // just set. SBM_GETPOS shows the first value is untouched.
    EXPECT_EQ(SendMessageW(slider, kSetValueMessage, 30, 0), 0);
    EXPECT_EQ(SendMessageW(slider, kSetValueMessage, 500, 0), 30);
    EXPECT_EQ(SendMessageW(slider, SBM_GETPOS, 0, 0), 0);
    // Discards the reports from the setup calls above.
    Scrolls();
    // x = 15 is in the right-hand track, so only the second knob moves, to the 45 that y = 50
    // gives on this range.
    Press(slider, POINT{15, 50});
    Release(slider, POINT{15, 50});
    // Sending 0 returns the second value the click left, 45.
    EXPECT_EQ(SendMessageW(slider, kSetValueMessage, 0, 0), 45);
    EXPECT_EQ(SendMessageW(slider, SBM_GETPOS, 0, 0), 0);
    const auto scrolls = Scrolls();
    // Two reports coded SB_LINEUP and SB_LINEDOWN, rather than the thumb codes the single slider
    // uses.
    ASSERT_EQ(scrolls.size(), 2u);
    EXPECT_EQ(scrolls[0].code, SB_LINEUP);
    EXPECT_EQ(scrolls[1].code, SB_LINEDOWN);
}

TEST_F(ValueControlTest, RotaryCoversZeroTo359TracksADragAndPassesDoubleClicksUp) {
    RotarySetup setup;
    setup.size = 40;
    const HWND rotary = CreateRotary(nullptr, parent_, 42, 20, 20, setup);
    ASSERT_NE(rotary, nullptr);
    // The rotary's range is 0 to 359, so 500 clamps to 359.
    SendMessageW(rotary, SBM_SETPOS, 500, 0);
    EXPECT_EQ(SendMessageW(rotary, SBM_GETPOS, 0, 0), 359);
    SendMessageW(rotary, SBM_SETPOS, 100, 0);
    // Dragging 10 pixels upward, from y = 30 to y = 20, raises the position from 100 to 110.
    Press(rotary, POINT{20, 30});
    MoveTo(rotary, POINT{20, 20});
    Release(rotary, POINT{20, 20});
    EXPECT_EQ(SendMessageW(rotary, SBM_GETPOS, 0, 0), 110);
    const auto scrolls = Scrolls();
    ASSERT_EQ(scrolls.size(), 2u);
    EXPECT_EQ(scrolls[0].message, WM_VSCROLL);
    EXPECT_EQ(scrolls[0].code, SB_THUMBTRACK);
    EXPECT_EQ(scrolls[1].code, SB_THUMBPOSITION);
    EXPECT_EQ(scrolls[1].position, 110);

    // A check value of 2 reads back as 0, while 1 is kept.
    SendMessageW(rotary, BM_SETCHECK, 2, 0);
    EXPECT_EQ(SendMessageW(rotary, BM_GETCHECK, 0, 0), 0);
    SendMessageW(rotary, BM_SETCHECK, 1, 0);
    EXPECT_EQ(SendMessageW(rotary, BM_GETCHECK, 0, 0), 1);

    // The injected input path takes screen coordinates. The two presses, 100 ms apart, go through
    // real input so the system can pair them into a double-click, which the rotary passes to the
    // parent exactly once.
    POINT at{10, 10};
    ClientToScreen(rotary, &at);
    for (DWORD time : {5000u, 5100u}) {
        gui::InjectMouseButton(gui::MouseButton::Left, true, at, time);
        gui::InjectMouseButton(gui::MouseButton::Left, false, at, time + 10);
        Pump();
    }
    EXPECT_EQ(calls_.Count(WM_LBUTTONDBLCLK), 1u);
    Snapshot(parent_, "panelkit_rotary");
}

TEST_F(ValueControlTest, KnobReportsHorizontally) {
    KnobSetup setup;
    setup.background = u"T_BACK";
    setup.knob = u"T_KNOB";
    // With a maximum of 10, one right arrow gives 1, and twenty wheel notches clamp to 10 in a
    // single report. Both are reported as WM_HSCROLL.
    setup.maximum = 10;
    const HWND knob = CreateKnob(nullptr, parent_, 43, 10, 10, setup);
    SendMessageW(knob, WM_KEYDOWN, VK_RIGHT, 0);
    SendMessageW(knob, WM_MOUSEWHEEL, MAKEWPARAM(0, 20 * WHEEL_DELTA), 0);
    const auto scrolls = Scrolls();
    ASSERT_EQ(scrolls.size(), 2u);
    EXPECT_EQ(scrolls[0].message, WM_HSCROLL);
    EXPECT_EQ(scrolls[0].position, 1);
    EXPECT_EQ(scrolls[1].position, 10);
}

TEST_F(ValueControlTest, MetersClampTheirValuesAndLightFromTheBottom) {
    const HWND peak = CreatePeakMeter(nullptr, parent_, 44, 10, 10, u"PEAK_BACK", u"PEAK_FORE");
    ASSERT_NE(peak, nullptr);
    UpdateWindow(peak);
    // Sample a pixel near the top before anything is lit, to compare against later.
    const COLORREF unlitTop = gui::ClientPixel(peak, 4, 2);
    // Each kSetValueMessage returns the previous value, so the 100 returned next shows that 150
    // was clamped to 100.
    EXPECT_EQ(SendMessageW(peak, kSetValueMessage, 150, 0), 0);
    EXPECT_EQ(SendMessageW(peak, kSetValueMessage, 50, 0), 100);
    // At 50, half of 100, the top pixel stays unlit while the one at y = 140 changes, so the meter
    // fills from the bottom.
    UpdateWindow(peak);
    EXPECT_EQ(gui::ClientPixel(peak, 4, 2), unlitTop);
    EXPECT_NE(gui::ClientPixel(peak, 4, 140), unlitTop);
    const HWND mono = CreatePeakMonoMeter(nullptr, parent_, 45, 30, 10, 9, 96);
    SendMessageW(mono, kSetValueMessage, 1000, 0);
    // The 96 returned here shows 1000 was clamped to the mono meter's limit of 96. The 0 returned
    // next shows -3 was clamped to 0.
    EXPECT_EQ(SendMessageW(mono, kSetValueMessage, static_cast<WPARAM>(-3), 0), 96);
    EXPECT_EQ(SendMessageW(mono, kSetValueMessage, 0, 0), 0);
    const HWND digits = CreateDigitReadout(nullptr, parent_, 46, 50, 10, DigitSetup{});
    SendMessageW(digits, SBM_SETPOS, 123, 0);
    EXPECT_EQ(SendMessageW(digits, SBM_GETPOS, 0, 0), 123);
}

TEST_F(ValueControlTest, State3ActsOnButtonDownAndState4IgnoresTheMouse) {
    AddSolidBitmap(u"T_S0", 8, 8, 0x101010);
    AddSolidBitmap(u"T_S1", 8, 8, 0x505050);
    AddSolidBitmap(u"T_S2", 8, 8, 0x909090);
    AddSolidBitmap(u"T_S3", 8, 8, 0xD0D0D0);
    const LPCWSTR three[3] = {u"T_S0", u"T_S1", u"T_S2"};
    const HWND state3 = CreateState3Button(nullptr, parent_, 47, 10, 10, three);
    // The three-state button advances on button down and sends its command before the release.
    Press(state3, POINT{2, 2});
    EXPECT_EQ(SendMessageW(state3, BM_GETCHECK, 0, 0), 1);
    EXPECT_EQ(Commands(calls_, 47).size(), 1u); // before the button comes up
    Release(state3, POINT{2, 2});
    // 3 is outside the states 0 to 2 and is ignored, so the state stays 1.
    SendMessageW(state3, BM_SETCHECK, 3, 0);
    EXPECT_EQ(SendMessageW(state3, BM_GETCHECK, 0, 0), 1);
    // From the last state, 2, a click wraps around to 0.
    SendMessageW(state3, BM_SETCHECK, 2, 0);
    Click(state3, POINT{2, 2});
    EXPECT_EQ(SendMessageW(state3, BM_GETCHECK, 0, 0), 0);

    const LPCWSTR four[4] = {u"T_S0", u"T_S1", u"T_S2", u"T_S3"};
    // The indicator starts in the given state, 2, ignores clicks and sends no commands.
    const HWND state4 = CreateState4Indicator(nullptr, parent_, 48, 30, 10, four, 2);
    EXPECT_EQ(SendMessageW(state4, BM_GETCHECK, 0, 0), 2);
    Click(state4, POINT{2, 2});
    EXPECT_EQ(SendMessageW(state4, BM_GETCHECK, 0, 0), 2);
    EXPECT_TRUE(Commands(calls_, 48).empty());
    UpdateWindow(state4);
    // The indicator shows the picture for its state: T_S2's colour, whose equal components make
    // the byte order irrelevant.
    EXPECT_EQ(gui::ClientPixel(state4, 3, 3), RGB(0x90, 0x90, 0x90));
    // An initial state of 7 is out of range and becomes 0.
    const HWND fresh = CreateState4Indicator(nullptr, parent_, 49, 50, 10, four, 7);
    EXPECT_EQ(SendMessageW(fresh, BM_GETCHECK, 0, 0), 0);
}

TEST_F(ValueControlTest, TextButtonsToggleOnButtonUpAndShowTheirStateText) {
    TextButtonSetup setup;
    setup.normalLabel = u"OFF";
    setup.activeLabel = u"ON";
    const HWND button = CreateTextButton(nullptr, parent_, 50, 10, 10, setup);
    const HWND overParent = CreateTextBitmapButton(nullptr, parent_, 51, 10, 40, setup);
    ASSERT_NE(overParent, nullptr);
    // Unlike the three-state button, the text button does nothing on button down. On release it
    // toggles to 1 and sends one command whose high word carries the new state.
    Press(button, POINT{5, 5});
    EXPECT_TRUE(Commands(calls_, 50).empty());
    Release(button, POINT{5, 5});
    EXPECT_EQ(SendMessageW(button, BM_GETCHECK, 0, 0), 1);
    const auto commands = Commands(calls_, 50);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(HIWORD(commands[0].wParam), 1);
    UpdateWindow(button);
    // Once active, the button paints with the setup's active background colour.
    EXPECT_EQ(gui::ClientPixel(button, 2, 2), setup.activeBack);
}

} // namespace
} // namespace kalix::panelkit::testing
