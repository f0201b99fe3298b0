// Fonts as pango sees them: the family fontconfig is asked for and the pixel size.
#pragma once

#include "platform/gui/gdi_state.h"

#include <pango/pangocairo.h>

namespace kalix::gui {

// "Arial" becomes Liberation Sans (metric-compatible); "System" and an empty face a
// fixed bold sans fallback; other faces go to fontconfig as named.
Font MakeFont(const LOGFONTW& logical);
Font SystemFont();
// With GdiLock held: a layout of `text` in `font` for drawing on `cr` (or for
// measuring when null). Free with g_object_unref.
PangoLayout* MakeLayoutLocked(cairo_t* cr, const Font& font, std::u16string_view text);
std::string ToUtf8(std::u16string_view text);

} // namespace kalix::gui
