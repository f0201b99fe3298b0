// Drawing pieces the pictures share: panel surfaces, recesses, screws, labels, LEDs.
#pragma once

#include <cairo.h>

namespace kalix::artwork {

struct Rgb {
    double r, g, b;
};

inline constexpr Rgb kPanelTop{0.176, 0.188, 0.204};
inline constexpr Rgb kPanelBottom{0.106, 0.114, 0.125};
inline constexpr Rgb kRecess{0.075, 0.080, 0.088};
inline constexpr Rgb kLabel{0.80, 0.81, 0.83};
inline constexpr Rgb kDimLabel{0.50, 0.52, 0.55};
inline constexpr Rgb kAmber{0.95, 0.67, 0.16};
inline constexpr Rgb kRed{0.93, 0.22, 0.18};
inline constexpr Rgb kGreen{0.25, 0.86, 0.38};
inline constexpr Rgb kCyan{0.16, 0.80, 0.85};
inline constexpr Rgb kMagenta{0.85, 0.28, 0.80};
// The readouts' own background (the labels the panel draws over the pictures).
inline constexpr Rgb kReadout{22 / 255.0, 24 / 255.0, 26 / 255.0};

enum class Align { Left, Centre, Right };

void SetColor(cairo_t* cr, Rgb color, double alpha = 1.0);
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r);
// Brushed anodised metal with a soft vertical light.
void Panel(cairo_t* cr, double x, double y, double w, double h);
// A sunken area with a dark inner shadow and a light lower lip.
void Recess(cairo_t* cr, double x, double y, double w, double h, double r = 3, Rgb fill = kRecess);
void Screw(cairo_t* cr, double cx, double cy);
// Text with its baseline at y; engraved (a dark line above, a light line below) when asked.
void Label(cairo_t* cr, const char* text, double x, double y, double size, Rgb color, Align align,
           bool bold = true, bool narrow = false, bool engraved = true);
// A small raised key: dark when off, lit in `lit` when on.
void Key(cairo_t* cr, double x, double y, double w, double h, bool on, Rgb lit);
void Led(cairo_t* cr, double cx, double cy, double radius, Rgb color, bool on);
void Logo(cairo_t* cr, double x, double y, double size);

} // namespace kalix::artwork
