// The panel's pictures.
#include "panelkit/artwork/artwork_painter.h"
#include "panelkit/artwork/drawing_kit.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace kalix::artwork {
namespace {

// Used for the full-circle arcs of the jack sockets and the knob caps.
const double kPi = 3.14159265358979323846;

// Callers pass the `.c_str()` of the returned temporary straight into `Label`. The temporary lives
// until the end of that full expression, so the pointer stays valid for the whole call.
std::string Number(int value) {
    return std::to_string(value);
}

// ---- LED meters ----
Rgb SegmentColor(int segment, int segments) {
    // Segment 0 is the bottom one, so `fromTop` counts down from the top. Integer division sets
    // the bands. For the 145-pixel meters there are 48 segments, 48/9 = 5 and 48/3 = 16. That
    // gives 5 red segments at the top, then 11 amber, then 32 green. With fewer than 9 segments
    // there is no red, and with fewer than 3 every segment is green.
    const int fromTop = segments - 1 - segment;
    if (fromTop < segments / 9) {
        return kRed;
    }
    if (fromTop < segments / 3) {
        return kAmber;
    }
    return kGreen;
}

// `PEAK_BACK` and `PEAK_FORE` both come from here at the same size. Lit and unlit segments
// therefore fall on exactly the same pixels, and only the brightness differs (full, or 16% of the
// same colour).
void Meter(cairo_t* cr, int w, int h, bool lit) {
    SetColor(cr, Rgb{0.03, 0.03, 0.035});
    cairo_paint(cr);
    const int pitch = 3;
    // This truncates: 145 / 3 = 48 segments fill 144 rows, so the topmost row stays background.
    const int segments = h / pitch;
    for (int segment = 0; segment < segments; ++segment) {
        const Rgb color = SegmentColor(segment, segments);
        const double level = lit ? 1.0 : 0.16;
        // Segments are placed from the bottom edge up. Segment 0 gets `top` 142, and its 2-pixel
        // bar covers rows 143–144. The 1-pixel inset above each bar leaves a dark gap between
        // neighbours.
        const double top = h - (segment + 1) * pitch;
        cairo_rectangle(cr, 1, top + 1, w - 2, pitch - 1);
        cairo_set_source_rgb(cr, color.r * level, color.g * level, color.b * level);
        cairo_fill(cr);
    }
}

void PeakBack(cairo_t* cr, int w, int h) {
    Meter(cr, w, h, false);
}
void PeakFore(cairo_t* cr, int w, int h) {
    Meter(cr, w, h, true);
}

// ---- Fader ----
void FaderBack(cairo_t* cr, int w, int h) {
    SetColor(cr, Rgb{0.06, 0.065, 0.07});
    cairo_paint(cr);
    const double centre = w / 2.0;
    cairo_rectangle(cr, centre - 1.5, 6, 3, h - 12);
    SetColor(cr, Rgb{0, 0, 0});
    cairo_fill(cr);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, centre + 2, 6);
    cairo_line_to(cr, centre + 2, h - 6);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.08);
    cairo_stroke(cr);
    // Scale ticks on both edges.
    for (int tick = 0; tick <= 10; ++tick) {
        // Eleven ticks are spread evenly from y 8 to h − 8. For the 161-pixel fader the step is
        // 14.5, so tick 1 lands at 22.5, rounds to 23 and is drawn at 23.5. Ticks 0, 5 and 10 are
        // 3 pixels long, the others 2. All ticks are collected into one path and stroked once
        // after the loop.
        const double y = 8 + (h - 16) * tick / 10.0;
        const double length = tick % 5 == 0 ? 3 : 2;
        // Adding 0.5 to a rounded coordinate centres the 1-pixel line on a pixel row, so it is not
        // smeared across two rows.
        cairo_move_to(cr, 0, std::round(y) + 0.5);
        cairo_line_to(cr, length, std::round(y) + 0.5);
        cairo_move_to(cr, w, std::round(y) + 0.5);
        cairo_line_to(cr, w - length, std::round(y) + 0.5);
    }
    SetColor(cr, kDimLabel);
    cairo_stroke(cr);
}

// The gradient drops sharply between stops 0.45 and 0.55, giving the cap a ridge across its
// middle. The 2-pixel centre line sits on that ridge and is amber when focused, near-white
// otherwise.
void FaderKnob(cairo_t* cr, int w, int h, bool focused) {
    cairo_pattern_t* cap = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(cap, 0, 0.78, 0.79, 0.81);
    cairo_pattern_add_color_stop_rgb(cap, 0.45, 0.50, 0.51, 0.54);
    cairo_pattern_add_color_stop_rgb(cap, 0.55, 0.30, 0.31, 0.33);
    cairo_pattern_add_color_stop_rgb(cap, 1, 0.55, 0.56, 0.58);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_set_source(cr, cap);
    cairo_fill(cr);
    cairo_pattern_destroy(cap);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
    cairo_stroke(cr);
    cairo_rectangle(cr, 1, h / 2.0 - 1, w - 2, 2);
    SetColor(cr, focused ? kAmber : Rgb{0.95, 0.95, 0.95});
    cairo_fill(cr);
}
void FaderKnobOff(cairo_t* cr, int w, int h) {
    FaderKnob(cr, w, h, false);
}
void FaderKnobOn(cairo_t* cr, int w, int h) {
    FaderKnob(cr, w, h, true);
}

// ---- Small keys with a text ----
void TextKey(cairo_t* cr, int w, int h, const char* text, bool on, Rgb lit) {
    SetColor(cr, Rgb{0.08, 0.085, 0.09});
    cairo_paint(cr);
    Key(cr, 0, 0, w, h, on, lit);
    // Keys up to 15 pixels tall get 8-point text, taller ones 9-point. Placing the baseline 0.36
    // of the size below centre roughly centres the capitals. For the 26 × 15 `BAL` key the
    // baseline is 7.5 + 2.88 = 10.38, which `Label` rounds to 10.
    const double size = h <= 15 ? 8 : 9;
    Label(cr, text, w / 2.0, h / 2.0 + size * 0.36, size, on ? Rgb{1, 0.95, 0.85} : kDimLabel, Align::Centre,
          true, true, false);
}

void BalOff(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "BAL", false, kAmber);
}
void BalOn(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "BAL", true, kAmber);
}
void UnbalOff(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "UNBAL", false, kAmber);
}
void UnbalOn(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "UNBAL", true, kAmber);
}
void MuteLeftOff(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "M L", false, kRed);
}
void MuteLeftOn(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "M L", true, kRed);
}
void MuteRightOff(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "M R", false, kRed);
}
void MuteRightOn(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "M R", true, kRed);
}
void LinkOff(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "LINK", false, kAmber);
}
void LinkOn(cairo_t* cr, int w, int h) {
    TextKey(cr, w, h, "LINK", true, kAmber);
}

// ---- Main dialog ----
void OutputModeStrip(cairo_t* cr, int left, int h) {
    // The strip always ends at x 637, the width of both main pictures, so it fills from `left` to
    // the right edge. Its labels, recess and screws use fixed coordinates that assume `left` is
    // 552, which both callers pass. The dark line at `left` + 0.5 separates the strip from the
    // rest of the panel.
    Panel(cr, left, 0, 637 - left, h);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, left + 0.5, 8);
    cairo_line_to(cr, left + 0.5, h - 8);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
    cairo_stroke(cr);
    Label(cr, "OUTPUT", 595, 72, 9, kLabel, Align::Centre);
    Label(cr, "MODE", 595, 83, 9, kLabel, Align::Centre);
    Label(cr, "BAL", 582, 98, 7, kDimLabel, Align::Centre, true, true);
    Label(cr, "UNBAL", 607, 98, 7, kDimLabel, Align::Centre, true, true);
    Recess(cr, 566, 101, 57, 64, 2);
    const char* pairs[4] = {"1-2", "3-4", "5-6", "7-8"};
    for (int i = 0; i < 4; ++i) {
        // The pair names are right-aligned at x 564, just left of the recess that starts at 566.
        // They sit 15 pixels apart from y 114.
        Label(cr, pairs[i], 564, 114 + 15 * i, 7, kDimLabel, Align::Right, true, true);
    }
    Screw(cr, 627, 10);
    Screw(cr, 627, h - 10);
}

void SampleRateArea(cairo_t* cr) {
    // The label is right-aligned at 106, so it ends 3 pixels before the readout recess at 109. The
    // recess is filled with `kReadout` instead of the default recess colour.
    Label(cr, "SAMPLE RATE", 106, 245, 8, kDimLabel, Align::Right, true, true);
    Recess(cr, 109, 233, 74, 16, 2, kReadout);
}

// Both this and `PageControl` draw the same sample-rate area and output-mode strip at the same
// place. Only the left part differs between the no-device and device pictures.
void Background(cairo_t* cr, int w, int h) {
    Panel(cr, 0, 0, w, h);
    Logo(cr, 16, 26, 18);
    Label(cr, "USB AUDIO INTERFACE", 18, 40, 8, kDimLabel, Align::Left, true, true);
    Recess(cr, 16, 52, 520, 168, 4);
    // x 276 is the centre of the recess drawn above: 16 + 520 / 2.
    Label(cr, "NO DEVICE", 276, 132, 16, Rgb{0.30, 0.31, 0.33}, Align::Centre);
    Label(cr, "connect the Kalix16 to a USB port", 276, 150, 9, Rgb{0.30, 0.31, 0.33}, Align::Centre, false);
    SampleRateArea(cr);
    OutputModeStrip(cr, 552, h);
    Screw(cr, 8, 8);
    Screw(cr, 8, h - 8);
}

void PageControl(cairo_t* cr, int w, int h) {
    Panel(cr, 0, 0, w, h);
    Logo(cr, 12, 20, 13);
    // Inputs: ten meters at x 18 + 17.5 i, y 55, 9 x 145.
    Recess(cr, 10, 24, 186, 196, 4);
    Label(cr, "INPUT", 103, 38, 9, kLabel, Align::Centre);
    // The steps alternate 17 and 18 because these are 18 + 17.5 i truncated, for example 18 + 17.5
    // × 3 = 70.5 → 70.
    const int inputX[10] = {18, 35, 53, 70, 88, 105, 123, 140, 158, 175};
    for (int i = 0; i < 10; ++i) {
        // Each recess is 2 pixels larger than a 9 × 145 meter on every side: x − 2 with width 13,
        // and y 53 with height 149 around a meter at y 55. The channel number is centred at x +
        // 4.5, the meter's middle.
        Recess(cr, inputX[i] - 2, 53, 13, 149, 1);
        Label(cr, Number(i + 1).c_str(), inputX[i] + 4.5, 214, 8, kDimLabel, Align::Centre, true, true,
              false);
    }
    // Outputs: four pairs of meter, two faders, meter.
    Recess(cr, 206, 24, 338, 232, 4);
    Label(cr, "OUTPUT", 375, 38, 9, kLabel, Align::Centre);
    const int meterX[8] = {228, 270, 309, 351, 390, 432, 471, 513};
    const int faderX[8] = {240, 256, 321, 337, 402, 418, 483, 499};
    const int readoutX[8] = {214, 254, 295, 335, 376, 416, 457, 497};
    for (int i = 0; i < 8; ++i) {
        Recess(cr, meterX[i] - 2, 53, 13, 149, 1);
        // The fader recess fits an 11 × 161 fader back at (faderX, 47): 1 pixel of margin left and
        // right, 2 above and below. The fader number is centred at faderX + 5.5, just above the
        // recess.
        Recess(cr, faderX[i] - 1, 45, 13, 165, 1);
        Recess(cr, readoutX[i] - 1, 212, 38, 14, 2, kReadout);
        Label(cr, Number(i + 1).c_str(), faderX[i] + 5.5, 43, 8, kDimLabel, Align::Centre, true, true, false);
    }
    // Pair separators.
    cairo_set_line_width(cr, 1);
    for (int pair = 1; pair < 4; ++pair) {
        // Lines fall at 289.5, 370.5 and 451.5. The 81-pixel step equals the distance from one
        // pair's first meter to the next pair's (228 → 309), and the half pixel keeps each line
        // one pixel wide.
        const double x = 289.5 + 81 * (pair - 1);
        cairo_move_to(cr, x, 30);
        cairo_line_to(cr, x, 230);
    }
    cairo_set_source_rgba(cr, 1, 1, 1, 0.06);
    cairo_stroke(cr);
    SampleRateArea(cr);
    OutputModeStrip(cr, 552, h);
}

void AboutBackground(cairo_t* cr, int w, int h) {
    Panel(cr, 0, 0, w, h);
    Logo(cr, 20, 38, 26);
    Label(cr, "CONTROL PANEL", 22, 56, 9, kDimLabel, Align::Left, true, true);
    Recess(cr, 16, 72, w - 32, 76, 4);
    Label(cr, "Firmware", 26, 96, 10, kLabel, Align::Left, true);
    Label(cr, "Driver", 26, 122, 10, kLabel, Align::Left, true);
    Recess(cr, 100, 84, 160, 16, 2, kReadout);
    Recess(cr, 100, 110, 160, 16, 2, kReadout);
    // The text is centred at 138.5, and the underline below runs from 90 to 187, one and a half
    // pixels under the rounded baseline of 170.
    Label(cr, "Support on the web", 138.5, 170, 9, kAmber, Align::Centre, false, false, false);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, 90, 171.5);
    cairo_line_to(cr, 187, 171.5);
    SetColor(cr, kAmber, 0.6);
    cairo_stroke(cr);
    // The `OK` label at x 140 is centred on this 46-pixel key: 117 + 23.
    Key(cr, 117, 183, 46, 13, false, kAmber);
    Label(cr, "OK", 140, 193, 9, kLabel, Align::Centre, true, false, false);
    Screw(cr, 8, 8);
    Screw(cr, w - 8, 8);
    Screw(cr, 8, h - 8);
    Screw(cr, w - 8, h - 8);
}

// ---- LinkWEAVE device routing ----
struct Column {
    // `sub` is the column's heading and `x` is the column's left reference. The heading is centred
    // at `x` + 12, numbers are right-aligned at `x` + 6 and jacks start at `x` + 8. A column with
    // `destination` set gets an amber heading instead of a light-grey one.
    const char* sub;
    int x;
    bool destination;
};
const Column kColumns[6] = {{"HW", 41, false},   {"OUT", 89, false},  {"IN", 128, true},
                            {"OUT", 176, false}, {"OUT", 224, false}, {"IN", 263, true}};
// Number of jack rows in each column of `kColumns`, index for index; rows are 23 pixels apart from
// y 52, so 10 rows reach y 259.
const int kColumnJacks[6] = {10, 8, 10, 8, 8, 10};

void Jack(cairo_t* cr, double x, double y, bool lit) {
    // A 10 x 10 socket: a metal ring around a dark hole; lit, the ring glows amber.
    cairo_arc(cr, x + 5, y + 5, 4.6, 0, 2 * kPi);
    // The gradient runs over the socket's own 10-pixel height, lit from the top in both states.
    // The dark hole of half the ring's radius is filled over the ring afterwards.
    cairo_pattern_t* ring = cairo_pattern_create_linear(0, y, 0, y + 10);
    if (lit) {
        cairo_pattern_add_color_stop_rgb(ring, 0, 1.0, 0.85, 0.45);
        cairo_pattern_add_color_stop_rgb(ring, 1, 0.80, 0.45, 0.05);
    } else {
        cairo_pattern_add_color_stop_rgb(ring, 0, 0.70, 0.72, 0.75);
        cairo_pattern_add_color_stop_rgb(ring, 1, 0.30, 0.31, 0.33);
    }
    cairo_set_source(cr, ring);
    cairo_fill(cr);
    cairo_pattern_destroy(ring);
    cairo_arc(cr, x + 5, y + 5, 2.3, 0, 2 * kPi);
    cairo_set_source_rgb(cr, 0.02, 0.02, 0.02);
    cairo_fill(cr);
}

// The size is ignored and the socket is drawn at the origin, so this only fits the 10 × 10 jack
// entries.
void JackPicture(cairo_t* cr, int, int, bool lit) {
    SetColor(cr, Rgb{0.09, 0.095, 0.10});
    cairo_paint(cr);
    Jack(cr, 0, 0, lit);
}
void JackLit(cairo_t* cr, int w, int h) {
    JackPicture(cr, w, h, true);
}
void JackDark(cairo_t* cr, int w, int h) {
    JackPicture(cr, w, h, false);
}

void BayBackground(cairo_t* cr, int w, int h) {
    Panel(cr, 0, 0, w, h);
    Label(cr, "Link", 10, 19, 13, kLabel, Align::Left, true);
    Label(cr, "WEAVE", 39, 19, 13, kAmber, Align::Left, true);
    Label(cr, "DEVICE ROUTING", w - 10, 18, 8, kDimLabel, Align::Right, true, true);
    Recess(cr, 26, 24, 268, 254, 4);
    // Row stripes and the column groups.
    for (int row = 0; row < 10; ++row) {
        // Stripe `row` starts 5 pixels above jack row `row` (52 + 23 row) and is one row pitch
        // tall. Only even rows get a stripe, alternating the shading.
        const double y = 52 + 23 * row - 5;
        if (row % 2 == 0) {
            cairo_rectangle(cr, 28, y, 264, 23);
            cairo_set_source_rgba(cr, 1, 1, 1, 0.025);
            cairo_fill(cr);
        }
    }
    Label(cr, "INPUT", 52, 34, 8, kLabel, Align::Centre, true, true);
    Label(cr, "MME", 120, 34, 8, kLabel, Align::Centre, true, true);
    Label(cr, "WDM", 187, 34, 8, kLabel, Align::Centre, true, true);
    Label(cr, "ASIO", 255, 34, 8, kLabel, Align::Centre, true, true);
    cairo_set_line_width(cr, 1);
    // Each separator is stroked twice: dark on the half pixel, then faint light one pixel to the
    // right. Together they form a groove between the column groups.
    const double separators[3] = {77.5, 164.5, 212.5};
    for (double x : separators) {
        cairo_move_to(cr, x, 28);
        cairo_line_to(cr, x, 274);
    }
    cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    cairo_stroke(cr);
    for (double x : separators) {
        cairo_move_to(cr, x + 1, 28);
        cairo_line_to(cr, x + 1, 274);
    }
    cairo_set_source_rgba(cr, 1, 1, 1, 0.05);
    cairo_stroke(cr);
    for (int c = 0; c < 6; ++c) {
        const Column& column = kColumns[c];
        Label(cr, column.sub, column.x + 12, 47, 8, column.destination ? kAmber : kLabel, Align::Centre, true,
              true);
        for (int i = 0; i < kColumnJacks[c]; ++i) {
            const double top = 52 + 23 * i;
            Label(cr, Number(i + 1).c_str(), column.x + 6, top + 10, 7, kDimLabel, Align::Right, true, true,
                  false);
            // Every jack in the background is drawn in its unlit state.
            Jack(cr, column.x + 8, top + 4, false);
        }
    }
    // The cable families.
    struct Family {
        const char* name;
        Rgb color;
    };
    const Family families[4] = {{"INPUT", kMagenta}, {"MME", kRed}, {"WDM", kGreen}, {"ASIO", kCyan}};
    Label(cr, "SOURCES", 28, 296, 7, kDimLabel, Align::Left, true, true);
    for (int i = 0; i < 4; ++i) {
        // Legend entries sit 56 pixels apart. Each is a 12-pixel, 3-pixel-thick stroke in the
        // family colour, with the name starting 4 pixels after it.
        const double x = 74 + 56 * i;
        cairo_set_line_width(cr, 3);
        cairo_move_to(cr, x, 293);
        cairo_line_to(cr, x + 12, 293);
        SetColor(cr, families[i].color);
        cairo_stroke(cr);
        Label(cr, families[i].name, x + 16, 296, 7, kLabel, Align::Left, true, true);
    }
    Screw(cr, 8, h - 8);
    Screw(cr, w - 8, h - 8);
}

// `on` lights the key in red and turns the text near-white; off keys keep the light-grey label.
void LinkMuteKey(cairo_t* cr, int w, int h, bool on, const char* text) {
    SetColor(cr, Rgb{0.09, 0.095, 0.10});
    cairo_paint(cr);
    Key(cr, 0, 0, w, h, on, kRed);
    Label(cr, text, w / 2.0, h / 2.0 + 3, 8, on ? Rgb{1, 0.9, 0.85} : kLabel, Align::Centre, true, true,
          false);
}
void BayButtonOff(cairo_t* cr, int w, int h) {
    LinkMuteKey(cr, w, h, true, "OFF");
}
void BayButtonOut(cairo_t* cr, int w, int h) {
    LinkMuteKey(cr, w, h, false, "OUT");
}
void LweaveMute(cairo_t* cr, int w, int h) {
    LinkMuteKey(cr, w, h, false, "LINK MUTE");
}
void LweaveMuteLit(cairo_t* cr, int w, int h) {
    LinkMuteKey(cr, w, h, true, "LINK MUTE");
}

// ---- LinkWEAVE output channels ----
void OutputBackground(cairo_t* cr, int w, int h, bool linked) {
    Panel(cr, 0, 0, w, h);
    Label(cr, "OUTPUT", 8, 14, 9, kLabel, Align::Left, true);
    Label(cr, "SOURCE", 80, 14, 8, kDimLabel, Align::Centre, true, true);
    Label(cr, "ch", 80, 27, 7, kDimLabel, Align::Centre, true, true);
    Recess(cr, 4, 30, w - 8, 186, 3);
    for (int row = 0; row < 8; ++row) {
        const double y = 34 + 23 * row;
        if (row % 2 == 0) {
            cairo_rectangle(cr, 6, y - 1, w - 12, 23);
            cairo_set_source_rgba(cr, 1, 1, 1, 0.025);
            cairo_fill(cr);
        }
        Label(cr, ("OUT " + Number(row + 1)).c_str(), 8, y + 14, 8, kLabel, Align::Left, true, true);
    }
    // The pair brackets light while the outputs move in stereo pairs.
    for (int pair = 0; pair < 4; ++pair) {
        // Each bracket spans one pair of rows (46 pixels). It starts 5 pixels into the first row
        // and is 35 pixels tall. For pair 0 that is y 39 to 74, with its LED centred at y 56.5.
        const double top = 34 + 46 * pair + 5;
        const double bottom = top + 35;
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, 117, top);
        cairo_line_to(cr, 122, top);
        cairo_line_to(cr, 122, bottom);
        cairo_line_to(cr, 117, bottom);
        // With `linked` false, both the bracket stroke and the LED stay dark. The two
        // `OUTPUT_ROUTING_MAIN` pictures differ only here.
        SetColor(cr, linked ? kAmber : Rgb{0.22, 0.23, 0.25});
        cairo_stroke(cr);
        Led(cr, 127.5, (top + bottom) / 2, 2, kAmber, linked);
    }
    Label(cr, "Link", 8, 258, 10, kLabel, Align::Left, true);
    Label(cr, "WEAVE", 31, 258, 10, kAmber, Align::Left, true);
    Screw(cr, w - 9, 257);
}
void OutputBackgroundUnlinked(cairo_t* cr, int w, int h) {
    OutputBackground(cr, w, h, false);
}
void OutputBackgroundLinked(cairo_t* cr, int w, int h) {
    OutputBackground(cr, w, h, true);
}

void ArrowKey(cairo_t* cr, int w, int h, bool up) {
    SetColor(cr, Rgb{0.09, 0.095, 0.10});
    cairo_paint(cr);
    // The key is inset 1 pixel on every side of the picture. The triangle is 9 pixels wide and 5.5
    // tall around the picture's centre, pointing up or down.
    Key(cr, 1, 1, w - 2, h - 2, false, kAmber);
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    if (up) {
        cairo_move_to(cr, cx - 4.5, cy + 2.5);
        cairo_line_to(cr, cx + 4.5, cy + 2.5);
        cairo_line_to(cr, cx, cy - 3);
    } else {
        cairo_move_to(cr, cx - 4.5, cy - 2.5);
        cairo_line_to(cr, cx + 4.5, cy - 2.5);
        cairo_line_to(cr, cx, cy + 3);
    }
    cairo_close_path(cr);
    SetColor(cr, kLabel);
    cairo_fill(cr);
}
void ArrowUp(cairo_t* cr, int w, int h) {
    ArrowKey(cr, w, h, true);
}
void ArrowDown(cairo_t* cr, int w, int h) {
    ArrowKey(cr, w, h, false);
}

// Shown while linked: the lit key (pressing it unlinks).
void StereoLinkLit(cairo_t* cr, int w, int h) {
    SetColor(cr, Rgb{0.09, 0.095, 0.10});
    cairo_paint(cr);
    Key(cr, 0, 0, w, h, true, kAmber);
    Label(cr, "STEREO LINK", w / 2.0, h / 2.0 + 3, 8, Rgb{1, 0.95, 0.85}, Align::Centre, true, true, false);
}
void StereoLinkDark(cairo_t* cr, int w, int h) {
    SetColor(cr, Rgb{0.09, 0.095, 0.10});
    cairo_paint(cr);
    Key(cr, 0, 0, w, h, false, kAmber);
    Label(cr, "STEREO LINK", w / 2.0, h / 2.0 + 3, 8, kDimLabel, Align::Centre, true, true, false);
}

// A knob for the kit's rotary controls: a scale ring and a cap.
void KnobBack(cairo_t* cr, int w, int h) {
    Panel(cr, 0, 0, w, h);
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    cairo_set_line_width(cr, 1.2);
    for (int tick = 0; tick <= 10; ++tick) {
        // Angles are in radians measured clockwise from twelve o'clock, because x uses sin and y
        // uses −cos. The 11 ticks spread over ±2.3, so tick 5 points straight up.
        const double angle = (-2.3 + 4.6 * tick / 10.0);
        const double inner = w / 2.0 - 5;
        // Ticks 0, 5 and 10 reach 1 pixel from the edge, the rest 2.5. For the 44-pixel back that
        // is an outer radius of 21 or 19.5 against an inner radius of 17.
        const double outer = w / 2.0 - (tick % 5 == 0 ? 1 : 2.5);
        cairo_move_to(cr, cx + inner * std::sin(angle), cy - inner * std::cos(angle));
        cairo_line_to(cr, cx + outer * std::sin(angle), cy - outer * std::cos(angle));
    }
    SetColor(cr, kDimLabel);
    cairo_stroke(cr);
}

void KnobCap(cairo_t* cr, int w, int h, bool focused) {
    SetColor(cr, Rgb{0.12, 0.13, 0.14});
    cairo_paint(cr);
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    // The shadow disc is shifted 1 pixel down and left showing below the cap. The face gradient
    // and the rim are drawn over it at the true centre, with the rim amber when focused.
    cairo_arc(cr, cx, cy + 1, w / 2.0 - 0.5, 0, 2 * kPi);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
    cairo_fill(cr);
    cairo_pattern_t* cap = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(cap, 0, 0.36, 0.37, 0.40);
    cairo_pattern_add_color_stop_rgb(cap, 1, 0.10, 0.10, 0.11);
    cairo_arc(cr, cx, cy, w / 2.0 - 1.5, 0, 2 * kPi);
    cairo_set_source(cr, cap);
    cairo_fill(cr);
    cairo_pattern_destroy(cap);
    cairo_arc(cr, cx, cy, w / 2.0 - 1.5, 0, 2 * kPi);
    cairo_set_line_width(cr, 1);
    SetColor(cr, focused ? kAmber : Rgb{0.45, 0.46, 0.48});
    cairo_stroke(cr);
}
void KnobCapNormal(cairo_t* cr, int w, int h) {
    KnobCap(cr, w, h, false);
}
void KnobCapFocused(cairo_t* cr, int w, int h) {
    KnobCap(cr, w, h, true);
}

void ApplicationIcon(cairo_t* cr, int w, int h) {
    // The `SOURCE` operator makes the paint replace every pixel outright. The operator is reset to
    // `OVER` so the rounded face blends over that black.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    RoundedRect(cr, 1, 1, w - 2, h - 2, 5);
    cairo_pattern_t* face = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(face, 0, 0.24, 0.25, 0.27);
    cairo_pattern_add_color_stop_rgb(face, 1, 0.08, 0.08, 0.09);
    cairo_set_source(cr, face);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
    // For the 32-pixel icon the letter is 17.6-point with its baseline at 19.84, which `Label`
    // rounds to 20. The amber bar below covers rows 24 to 26.
    Label(cr, "K", w / 2.0, h * 0.62, h * 0.55, kLabel, Align::Centre, true);
    cairo_rectangle(cr, 5, h - 8, w - 10, 3);
    SetColor(cr, kAmber);
    cairo_fill(cr);
}

} // namespace

const std::vector<Picture>& Pictures() {
    // The vector is built once, on the first call, and shared afterwards. Each name becomes the
    // PNG's file name. Each width and height is both the image size and what the draw function
    // receives, so a size changed here changes what every drawing computes from `w` and `h`.
    static const std::vector<Picture> pictures = {
        {"BAK", 637, 263, Background},
        {"BAK_PAGE_CONTROL", 637, 263, PageControl},
        {"ABOUT_BACKGROUND", 280, 210, AboutBackground},
        {"FADER_BACK", 11, 161, FaderBack},
        {"FADER_KNOB_OFF", 11, 16, FaderKnobOff},
        {"FADER_KNOB_ON", 11, 16, FaderKnobOn},
        {"PEAK_BACK", 9, 145, PeakBack},
        {"PEAK_FORE", 9, 145, PeakFore},
        {"BTN_BAL_OFF", 26, 15, BalOff},
        {"BTN_BAL_ON", 26, 15, BalOn},
        {"BTN_UNBAL_OFF", 26, 15, UnbalOff},
        {"BTN_UNBAL_ON", 26, 15, UnbalOn},
        {"BTN_MUTELEFT_OFF", 23, 16, MuteLeftOff},
        {"BTN_MUTELEFT_ON", 23, 16, MuteLeftOn},
        {"BTN_MUTERIGHT_OFF", 23, 16, MuteRightOff},
        {"BTN_MUTERIGHT_ON", 23, 16, MuteRightOn},
        {"BTN_LINK_OFF", 33, 16, LinkOff},
        {"BTN_LINK_ON", 33, 16, LinkOn},
        {"LW_F_VIRTUAL", 310, 312, BayBackground},
        {"LW_JAK_N", 10, 10, JackLit},
        {"LW_JAK_F", 10, 10, JackDark},
        {"LW_BTN_F", 23, 14, BayButtonOff},
        {"LW_BTN_N", 23, 14, BayButtonOut},
        {"LWEAVEMUTE", 96, 16, LweaveMute},
        {"LWEAVEMUTE_F", 96, 16, LweaveMuteLit},
        {"OUTPUT_ROUTING_MAIN_OFF", 135, 269, OutputBackgroundUnlinked},
        {"OUTPUT_ROUTING_MAIN_ON", 135, 269, OutputBackgroundLinked},
        {"OUTPUT_ROUTING_DOWN", 20, 20, ArrowDown},
        {"OUTPUT_ROUTING_UP", 20, 20, ArrowUp},
        {"OUTPUT_ROUTING_LINK_OFF", 64, 20, StereoLinkLit},
        {"OUTPUT_ROUTING_LINK_ON", 64, 20, StereoLinkDark},
        {"KNOB_BACK", 44, 44, KnobBack},
        {"KNOB_CAP", 30, 30, KnobCapNormal},
        {"KNOB_CAP_F", 30, 30, KnobCapFocused},
        {"ICON_128", 32, 32, ApplicationIcon},
    };
    return pictures;
}

bool WritePicture(const Picture& picture, const std::string& path) {
    // An RGB24 surface has no alpha, so every picture comes out fully opaque. `cairo_destroy` ends
    // the drawing before `flush` and the PNG write read the pixels. `written` is true only when
    // the write reports success.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
    cairo_t* cr = cairo_create(surface);
    picture.draw(cr, picture.width, picture.height);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

} // namespace kalix::artwork
