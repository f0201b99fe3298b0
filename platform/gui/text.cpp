// Text through pango on cairo: fonts by face, height and weight, alignment, colour and
// background mode. One pango font map serves the process (used under the GDI lock).
#include "platform/gui/text_fonts.h"

#include <algorithm>
#include <cmath>

#include "platform/text/utf.h"

namespace kalix::gui {
namespace {

// Windows' cell height (ascent + descent) of the common sans faces is about 1.15 em.
constexpr double kCellPerEm = 1.15;

// Case-insensitive for ASCII letters only: each A to Z is shifted by 32 before comparing, and any
// other character must match exactly. Lengths are compared first, so "Arial" does not match "Arial
// Black".
bool FaceIs(const LOGFONTW& font, std::u16string_view name) {
    std::u16string_view face(font.lfFaceName, std::char_traits<char16_t>::length(font.lfFaceName));
    if (face.size() != name.size()) {
        return false;
    }
    for (size_t i = 0; i < face.size(); ++i) {
        const auto lower = [](char16_t c) {
            return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        };
        if (lower(face[i]) != lower(name[i])) {
            return false;
        }
    }
    return true;
}

// Created on first use and kept in the GDI table. Callers hold GdiLock, so two callers cannot both
// create one. The 96 dpi resolution does not change text size here, because MakeLayoutLocked sets
// sizes absolutely in pixels.
PangoFontMap* FontMapLocked() {
    GdiTable& table = Gdi();
    if (table.fontMap == nullptr) {
        table.fontMap = pango_cairo_font_map_new();
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(table.fontMap), 96.0);
    }
    return table.fontMap;
}

// Gray antialiasing, no hinting, no metric hinting and unrounded glyph positions, so widths scale
// smoothly with size instead of snapping to whole pixels. The context keeps its own copy of the
// options, so the local object is destroyed at once.
void ApplyFontOptions(PangoContext* context) {
    // Fixed rendering options, so that text looks the same on every machine.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
}

} // namespace

std::string ToUtf8(std::u16string_view text) {
    return KxUtf16ToUtf8Lossy(text);
}

Font MakeFont(const LOGFONTW& logical) {
    Font font;
    font.logical = logical;
    font.logical.lfFaceName[LF_FACESIZE - 1] = u'\0';
    if (logical.lfFaceName[0] == u'\0' || FaceIs(logical, u"System")) {
        return SystemFont();
    }
    // These Windows faces are replaced by the Liberation families, which share their metrics, so
    // measured widths stay close to Windows. Any other face is passed on by name for fontconfig to
    // match.
    if (FaceIs(logical, u"Arial") || FaceIs(logical, u"MS Sans Serif") || FaceIs(logical, u"Tahoma")) {
        font.family = "Liberation Sans";
    } else if (FaceIs(logical, u"Courier New")) {
        font.family = "Liberation Mono";
    } else if (FaceIs(logical, u"Times New Roman")) {
        font.family = "Liberation Serif";
    } else {
        font.family = ToUtf8(std::u16string_view(font.logical.lfFaceName));
    }
    const LONG height = logical.lfHeight;
    // A negative lfHeight is the em height in pixels and is used as is. A positive one is the cell
    // height and is divided by kCellPerEm. Zero takes a 16-pixel cell. For example, -12 gives 12
    // px and 16 gives 16 / 1.15, about 13.9 px.
    font.pixelSize = height < 0 ? -height : height > 0 ? height / kCellPerEm : 16 / kCellPerEm;
    // FW_DONTCARE (0) becomes FW_NORMAL (400). Other weights are clamped to 100..1000, which
    // pango's numeric weights also use, so the value passes to pango unchanged.
    font.weight = logical.lfWeight == FW_DONTCARE ? FW_NORMAL : std::clamp<int>(logical.lfWeight, 100, 1000);
    font.italic = logical.lfItalic != 0;
    return font;
}

Font SystemFont() {
    Font font;
    font.logical = LOGFONTW{16, 7, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"System"};
    font.family = "Liberation Sans";
    font.pixelSize = 16 / kCellPerEm;
    font.weight = FW_BOLD;
    return font;
}

// A fresh context is made for each layout, so the settings of one target never carry over to
// another. pango_cairo_update_context copies the target's transformation and font options, so the
// fixed options are applied again afterwards to override the target's.
PangoLayout* MakeLayoutLocked(cairo_t* cr, const Font& font, std::u16string_view text) {
    PangoContext* context = pango_font_map_create_context(FontMapLocked());
    ApplyFontOptions(context);
    if (cr != nullptr) {
        pango_cairo_update_context(cr, context);
        ApplyFontOptions(context);
    }
    PangoLayout* layout = pango_layout_new(context);
    // The layout holds its own reference to the context, so the local reference is dropped and the
    // context lives as long as the layout.
    g_object_unref(context);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, font.family.c_str());
    pango_font_description_set_absolute_size(description, font.pixelSize * PANGO_SCALE);
    pango_font_description_set_weight(description, static_cast<PangoWeight>(font.weight));
    pango_font_description_set_style(description, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    const std::string utf8 = ToUtf8(text);
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    // Underline and strikeout cannot go in a font description, so they become attributes. New
    // attributes cover the whole text by default. The layout keeps its own reference to the list.
    if (font.logical.lfUnderline != 0 || font.logical.lfStrikeOut != 0) {
        PangoAttrList* attributes = pango_attr_list_new();
        if (font.logical.lfUnderline != 0) {
            pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        }
        if (font.logical.lfStrikeOut != 0) {
            pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
        }
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
    }
    return layout;
}

} // namespace kalix::gui

using namespace kalix::gui;

namespace {

// A negative count means the text is NUL-terminated. Null text is empty whatever the count.
std::u16string_view TextOf(LPCWSTR text, int count) {
    if (text == nullptr) {
        return {};
    }
    if (count < 0) {
        return std::u16string_view(text);
    }
    return std::u16string_view(text, static_cast<size_t>(count));
}

// The DC's selected object is used only when it holds a Font. With no selection, or any other kind
// of object, SystemFont is used; it is built once, on first use.
const Font& FontOf(const DeviceContext& dc) {
    static const Font fallback = SystemFont();
    const Font* font = dc.state.font == nullptr ? nullptr : std::get_if<Font>(&dc.state.font->value);
    return font == nullptr ? fallback : *font;
}

// The logical size of a layout in whole pixels.
SIZE LayoutSize(PangoLayout* layout) {
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    return SIZE{logical.width, logical.height};
}

// In OPAQUE mode the layout's logical rectangle is filled in the background colour first, with its
// corner floored to whole pixels. The text is then drawn with (x, y) as the layout's top-left
// corner.
void DrawLayout(cairo_t* cr, const DeviceContext& dc, PangoLayout* layout, double x, double y) {
    const SIZE size = LayoutSize(layout);
    if (dc.state.backMode == OPAQUE) {
        SetColor(cr, dc.state.backColor);
        cairo_rectangle(cr, std::floor(x), std::floor(y), size.cx, size.cy);
        cairo_fill(cr);
    }
    SetColor(cr, dc.state.textColor);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
}

// "&x" marks a mnemonic: the ampersand is not drawn; "&&" draws one.
std::u16string StripPrefixes(std::u16string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
        }
        out += text[i];
    }
    return out;
}

} // namespace

// Measures without a cairo target. A negative count is refused here, while TextOutW and DrawTextW
// read a negative count as a NUL-terminated string.
BOOL GetTextExtentPoint32W(HDC handle, LPCWSTR text, int count, SIZE* size) {
    if (size == nullptr || (text == nullptr && count != 0) || count < 0) {
        return FALSE;
    }
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return FALSE;
    }
    PangoLayout* layout = MakeLayoutLocked(nullptr, FontOf(*dc), TextOf(text, count));
    *size = LayoutSize(layout);
    // An empty layout still has the height of one line, so only the width is zeroed and the height
    // stays the font's line height.
    if (count == 0) {
        size->cx = 0;
    }
    g_object_unref(layout);
    return TRUE;
}

BOOL TextOutW(HDC handle, int x, int y, LPCWSTR text, int count) {
    if (text == nullptr && count != 0) {
        return FALSE;
    }
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return FALSE;
    }
    const UINT align = dc->state.textAlign;
    if ((align & TA_UPDATECP) != 0) {
        // With TA_UPDATECP the given point is ignored and the DC's current position is used
        // instead.
        x = dc->state.position.x;
        y = dc->state.position.y;
    }
    // BeginDraw may give null. The layout is still built without a target, so the size is known
    // and the current position can still advance.
    cairo_t* cr = BeginDraw(*dc);
    PangoLayout* layout = MakeLayoutLocked(cr, FontOf(*dc), TextOf(text, count));
    const SIZE size = LayoutSize(layout);
    double left = x;
    // TA_CENTER (6) includes the TA_RIGHT bit (2), so it is matched in full before TA_RIGHT is
    // tested. In the same way TA_BASELINE (24) includes TA_BOTTOM (8).
    if ((align & TA_CENTER) == TA_CENTER) {
        left = x - size.cx / 2.0;
    } else if ((align & TA_RIGHT) != 0) {
        left = x - size.cx;
    }
    double top = y;
    if ((align & TA_BASELINE) == TA_BASELINE) {
        // Pango gives the baseline in PANGO_SCALE units from the layout's top, so subtracting it
        // puts the first line's baseline on y. For example, a baseline of 11264 (11 px) with y at
        // 40 gives a top of 29.
        top = y - static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    } else if ((align & TA_BOTTOM) != 0) {
        top = y - size.cy;
    }
    if (cr != nullptr) {
        // Rounded to whole pixels so the glyphs and any opaque background sit on the pixel grid.
        DrawLayout(cr, *dc, layout, std::round(left), std::round(top));
        cairo_destroy(cr);
    }
    if ((align & TA_UPDATECP) != 0) {
        // Only x advances, by the text width. With TA_CENTER the position stays where it was. y
        // never changes.
        dc->state.position.x = x + ((align & TA_CENTER) == TA_CENTER ? 0 : size.cx);
    }
    g_object_unref(layout);
    return TRUE;
}

// Returns the height of the laid-out text, or 0 on failure. With DT_CALCRECT it only measures, and
// it sets the rectangle's right and bottom to fit the text.
int DrawTextW(HDC handle, LPCWSTR text, int count, LPRECT rect, UINT format) {
    if (rect == nullptr || (text == nullptr && count != 0)) {
        return 0;
    }
    auto lock = GdiLock();
    const std::shared_ptr<DeviceContext> dc = FindDcLocked(handle);
    if (dc == nullptr) {
        return 0;
    }
    const std::u16string_view raw = TextOf(text, count);
    // Mnemonic ampersands are removed before layout unless DT_NOPREFIX is set, so measuring and
    // drawing both use the text as it is shown.
    const std::u16string shown = (format & DT_NOPREFIX) != 0 ? std::u16string(raw) : StripPrefixes(raw);
    cairo_t* cr = (format & DT_CALCRECT) != 0 ? nullptr : BeginDraw(*dc);
    PangoLayout* layout = MakeLayoutLocked(cr, FontOf(*dc), shown);
    const LONG width = rect->right - rect->left;
    // Text wraps at words only for multi-line DT_WORDBREAK with a positive width. Otherwise the
    // layout has no width, and each line is as long as its text.
    if ((format & DT_SINGLELINE) == 0 && (format & DT_WORDBREAK) != 0 && width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    }
    PangoAlignment alignment = PANGO_ALIGN_LEFT;
    if ((format & DT_CENTER) != 0) {
        alignment = PANGO_ALIGN_CENTER;
    } else if ((format & DT_RIGHT) != 0) {
        alignment = PANGO_ALIGN_RIGHT;
    }
    pango_layout_set_alignment(layout, alignment);
    const SIZE size = LayoutSize(layout);
    // cr is null in this branch, so nothing was begun and there is nothing to destroy.
    if ((format & DT_CALCRECT) != 0) {
        rect->right = rect->left + size.cx;
        rect->bottom = rect->top + size.cy;
        g_object_unref(layout);
        return size.cy;
    }
    double left = rect->left;
    // Without a layout width, pango aligns lines only against the widest line, so the block is
    // placed in the rectangle here. With a width set, pango's alignment already places each line.
    // For example, with a width of 100 and text 40 wide, DT_CENTER starts at left + 30.
    if (pango_layout_get_width(layout) < 0) {
        if ((format & DT_CENTER) != 0) {
            left = rect->left + (width - size.cx) / 2.0;
        } else if ((format & DT_RIGHT) != 0) {
            left = rect->right - size.cx;
        }
    }
    double top = rect->top;
    // Vertical centring and bottom alignment apply only to single-line text; multi-line text
    // always starts at the top.
    if ((format & DT_SINGLELINE) != 0) {
        if ((format & DT_VCENTER) != 0) {
            top = rect->top + (rect->bottom - rect->top - size.cy) / 2.0;
        } else if ((format & DT_BOTTOM) != 0) {
            top = rect->bottom - size.cy;
        }
    }
    if (cr != nullptr) {
        // Clips to the rectangle unless DT_NOCLIP is set. The clip is on this cr only, which is
        // destroyed straight after drawing.
        if ((format & DT_NOCLIP) == 0) {
            cairo_rectangle(cr, rect->left, rect->top, width, rect->bottom - rect->top);
            cairo_clip(cr);
        }
        DrawLayout(cr, *dc, layout, std::round(left), std::round(top));
        cairo_destroy(cr);
    }
    g_object_unref(layout);
    return size.cy;
}
