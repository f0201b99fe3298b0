// The fixed non-client metrics and screen of the drawing layer (the X11 back end
// reports its display's size instead of the headless screen's).
#pragma once

#include "platform/win32/win_types.h"

#include <cstdint>

namespace kalix::gui {

constexpr LONG kBorder = 1;
constexpr LONG kFixedFrame = 3;
constexpr LONG kSizeFrame = 4;
constexpr LONG kCaptionHeight = 19;
constexpr LONG kMenuHeight = 19;
constexpr LONG kHeadlessScreenWidth = 1280;
constexpr LONG kHeadlessScreenHeight = 800;
constexpr unsigned kDoubleClickMs = 500;
constexpr LONG kDoubleClickSlop = 4;

// A stacking number for a top-level window brought to the top.
uint64_t NextZOrder();

} // namespace kalix::gui
