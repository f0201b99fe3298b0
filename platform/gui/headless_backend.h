// The headless back end: the windows' surfaces are the screen.
#pragma once

#include "platform/gui/backend.h"

#include <memory>

namespace kalix::gui {

std::unique_ptr<Backend> MakeHeadlessBackend();
// The X11 back end, or null when no display answers (x11_backend.cpp).
std::unique_ptr<Backend> MakeX11Backend();

} // namespace kalix::gui
