// The panel's pictures: each a name, a size and a drawing function over cairo.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

namespace kalix::artwork {

struct Picture {
    const char* name;
    int width;
    int height;
    void (*draw)(cairo_t* cr, int width, int height);
};

// Every picture, in a fixed order.
const std::vector<Picture>& Pictures();
// Draws the picture into a new image and writes it as a PNG; false when writing fails.
bool WritePicture(const Picture& picture, const std::string& path);

} // namespace kalix::artwork
