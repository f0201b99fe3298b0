// Drawing pieces the pictures share.
#include "panelkit/artwork/drawing_kit.h"

#include <cmath>
#include <cstdint>

namespace kalix::artwork {

// `alpha` defaults to 1 in the declaration, so most calls set an opaque colour.
void SetColor(cairo_t* cr, Rgb color, double alpha) {
    cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    const double pi = 3.14159265358979323846;
    // Starting a new sub-path keeps the first arc from being joined by a straight line to the
    // current point. The four corner arcs are then traced clockwise from the top right, and
    // `close_path` adds the last edge. If `r` exceeds half of `w` or `h`, the corner arcs overlap.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void Panel(cairo_t* cr, double x, double y, double w, double h) {
    // The light gradient spans the panel's own vertical extent, so a panel drawn at any y shades
    // the same way from top to bottom.
    cairo_pattern_t* light = cairo_pattern_create_linear(0, y, 0, y + h);
    cairo_pattern_add_color_stop_rgb(light, 0, kPanelTop.r, kPanelTop.g, kPanelTop.b);
    cairo_pattern_add_color_stop_rgb(light, 1, kPanelBottom.r, kPanelBottom.g, kPanelBottom.b);
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source(cr, light);
    cairo_fill(cr);
    cairo_pattern_destroy(light);
    // Brushing: faint horizontal strokes of a fixed pseudo-random brightness.
    uint32_t seed = 0x9E3779B9u;
    cairo_set_line_width(cr, 1);
    // One stroke per row, because each row has its own alpha. The row count truncates `h` to whole
    // pixels.
    for (int row = 0; row < static_cast<int>(h); ++row) {
        // This is a linear congruential step whose unsigned arithmetic wraps modulo 2^32. Its top
        // 8 bits become a shade from 0 to 1, giving an alpha between 0.012 and 0.034. The seed is
        // reset on every call, so every panel gets the same row pattern and each build writes
        // identical images.
        seed = seed * 1664525u + 1013904223u;
        const double shade = static_cast<double>(seed >> 24) / 255.0;
        cairo_set_source_rgba(cr, 1, 1, 1, 0.012 + 0.022 * shade);
        cairo_move_to(cr, x, y + row + 0.5);
        cairo_line_to(cr, x + w, y + row + 0.5);
        cairo_stroke(cr);
    }
}

void Recess(cairo_t* cr, double x, double y, double w, double h, double r, Rgb fill) {
    RoundedRect(cr, x, y, w, h, r);
    SetColor(cr, fill);
    cairo_fill(cr);
    // Inner shadow along the top and a light lip along the bottom.
    cairo_set_line_width(cr, 1);
    // The outline is inset half a pixel so its 1-pixel stroke lies entirely inside the recess. The
    // light lip is drawn on the row just below the bottom edge, between the corner arcs.
    RoundedRect(cr, x + 0.5, y + 0.5, w - 1, h - 1, r);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_stroke(cr);
    cairo_move_to(cr, x + r, y + h + 0.5);
    cairo_line_to(cr, x + w - r, y + h + 0.5);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.10);
    cairo_stroke(cr);
}

void Screw(cairo_t* cr, double cx, double cy) {
    const double pi = 3.14159265358979323846;
    // The radial gradient's inner circle is offset up and left, placing the highlight on that side
    // of the head. The slot is a short, slightly tilted dark stroke across the centre.
    cairo_pattern_t* head = cairo_pattern_create_radial(cx - 1, cy - 1, 0.5, cx, cy, 4);
    cairo_pattern_add_color_stop_rgb(head, 0, 0.62, 0.64, 0.67);
    cairo_pattern_add_color_stop_rgb(head, 1, 0.24, 0.25, 0.27);
    cairo_arc(cr, cx, cy, 3.5, 0, 2 * pi);
    cairo_set_source(cr, head);
    cairo_fill(cr);
    cairo_pattern_destroy(head);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, cx - 2.5, cy + 1);
    cairo_line_to(cr, cx + 2.5, cy - 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
    cairo_stroke(cr);
}

void Label(cairo_t* cr, const char* text, double x, double y, double size, Rgb color, Align align, bool bold,
           bool narrow, bool engraved) {
    cairo_select_font_face(cr, narrow ? "Liberation Sans Narrow" : "Liberation Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_text_extents_t extents{};
    // Alignment uses the text's advance width. Both the start and the baseline are rounded to
    // whole pixels, so the fully hinted glyphs land on the pixel grid.
    cairo_text_extents(cr, text, &extents);
    double left = x;
    if (align == Align::Centre) {
        left = x - extents.x_advance / 2;
    } else if (align == Align::Right) {
        left = x - extents.x_advance;
    }
    left = std::round(left);
    const double base = std::round(y);
    // When engraved, a dark copy is drawn one pixel lower first, and the coloured text goes over
    // it. The dark copy shows only as a rim under the strokes.
    if (engraved) {
        cairo_move_to(cr, left, base + 1);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
        cairo_show_text(cr, text);
    }
    cairo_move_to(cr, left, base);
    SetColor(cr, color);
    cairo_show_text(cr, text);
}

void Key(cairo_t* cr, double x, double y, double w, double h, bool on, Rgb lit) {
    // A near-black rounded base of the full size shows as a 1-pixel border around the face inset
    // inside it. An on face runs from 55% to 30% of `lit`, and the top highlight line is brighter
    // when on.
    RoundedRect(cr, x, y, w, h, 2);
    SetColor(cr, Rgb{0.02, 0.02, 0.03});
    cairo_fill(cr);
    cairo_pattern_t* face = cairo_pattern_create_linear(0, y + 1, 0, y + h - 1);
    if (on) {
        cairo_pattern_add_color_stop_rgb(face, 0, lit.r * 0.55, lit.g * 0.55, lit.b * 0.55);
        cairo_pattern_add_color_stop_rgb(face, 1, lit.r * 0.30, lit.g * 0.30, lit.b * 0.30);
    } else {
        cairo_pattern_add_color_stop_rgb(face, 0, 0.25, 0.26, 0.28);
        cairo_pattern_add_color_stop_rgb(face, 1, 0.15, 0.16, 0.17);
    }
    RoundedRect(cr, x + 1, y + 1, w - 2, h - 2, 1.5);
    cairo_set_source(cr, face);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x + 2, y + 1.5);
    cairo_line_to(cr, x + w - 2, y + 1.5);
    cairo_set_source_rgba(cr, 1, 1, 1, on ? 0.25 : 0.14);
    cairo_stroke(cr);
}

void Led(cairo_t* cr, double cx, double cy, double radius, Rgb color, bool on) {
    const double pi = 3.14159265358979323846;
    if (on) {
        // The glow reaches 2.2 times the radius, fading from 0.45 alpha to nothing, and is drawn
        // only when on. Off, the body is filled at a quarter of its colour's brightness.
        cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy, 0, cx, cy, radius * 2.2);
        cairo_pattern_add_color_stop_rgba(glow, 0, color.r, color.g, color.b, 0.45);
        cairo_pattern_add_color_stop_rgba(glow, 1, color.r, color.g, color.b, 0);
        cairo_arc(cr, cx, cy, radius * 2.2, 0, 2 * pi);
        cairo_set_source(cr, glow);
        cairo_fill(cr);
        cairo_pattern_destroy(glow);
    }
    cairo_arc(cr, cx, cy, radius, 0, 2 * pi);
    const double level = on ? 1.0 : 0.25;
    cairo_set_source_rgb(cr, color.r * level, color.g * level, color.b * level);
    // `fill_preserve` keeps the circle as the current path so the dark outline can be stroked on
    // it right after.
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
    cairo_stroke(cr);
}

void Logo(cairo_t* cr, double x, double y, double size) {
    Label(cr, "KALIX", x, y, size, kLabel, Align::Left, true, false, true);
    cairo_text_extents_t extents{};
    // The measurement runs after `Label` has set the same face and size, so the advance matches
    // the drawn word. `16` then starts 1 pixel past it in amber.
    cairo_text_extents(cr, "KALIX", &extents);
    Label(cr, "16", x + extents.x_advance + 1, y, size, kAmber, Align::Left, true, false, true);
}

} // namespace kalix::artwork
