/*
 * Builds no X11 backend: this factory always returns nullptr.
 */
#include "platform/gui/headless_backend.h"

namespace kalix::gui {

std::unique_ptr<Backend> MakeX11Backend() {
    return nullptr;
}

} // namespace kalix::gui
