/*
 * Implements the handle table behind the drawing calls: cairo image surfaces, pens, brushes, fonts
 * and bitmaps, and device contexts each get a numeric handle mapped to a shared object. The
 * Create* and stock functions build an object and register it under GdiLock, and DeleteObject
 * removes it again unless it is stock or still selected. SelectInto keeps each object's selection
 * count in step with the DC state slots that point at it, and ReleaseSelections undoes all of a
 * DC's counts. BeginDraw turns a DC's origin, viewport and clips into a translated, clipped cairo
 * context on the DC's target surface.
 */
#include "platform/gui/gdi_state.h"
#include "platform/gui/text_fonts.h"

#include <algorithm>
#include <cstring>

namespace kalix::gui {

// Both sizes are raised to at least 1, so a request for 0 x 0 or a negative size still yields a 1
// x 1 surface, and Width and Height report the clamped values.
Surface::Surface(int width, int height)
    : image_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1))),
      width_(std::max(width, 1)), height_(std::max(height, 1)) {
    if (Valid()) {
        // New surfaces are black, as a new bitmap is.
        cairo_t* cr = cairo_create(image_);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
}

Surface::~Surface() {
    cairo_surface_destroy(image_);
}

uint32_t Surface::Pixel(int x, int y) const {
    // Cairo may hold pending drawing, so it is flushed before the raw bytes are read directly.
    cairo_surface_flush(image_);
    const unsigned char* data = cairo_image_surface_get_data(image_);
    const int stride = cairo_image_surface_get_stride(image_);
    uint32_t value = 0;
    std::memcpy(&value, data + static_cast<ptrdiff_t>(y) * stride + x * 4, sizeof value);
    // In RGB24 the top byte of each 32-bit pixel is unused, so it is masked off and callers always
    // see 0x00RRGGBB.
    return value & 0x00FFFFFF;
}

void Surface::SetPixel(int x, int y, uint32_t rgb) {
    cairo_surface_flush(image_);
    unsigned char* data = cairo_image_surface_get_data(image_);
    const int stride = cairo_image_surface_get_stride(image_);
    // The whole 32-bit word is written, so the top byte of rgb lands in the unused byte of the
    // pixel.
    std::memcpy(data + static_cast<ptrdiff_t>(y) * stride + x * 4, &rgb, sizeof rgb);
    // Tells cairo that this pixel changed outside its own drawing calls, so later cairo operations
    // see the new value.
    cairo_surface_mark_dirty_rectangle(image_, x, y, 1, 1);
}

GdiTable& Gdi() {
    // The table is never deleted, so it stays usable even by code that runs while static objects
    // are being destroyed at exit.
    static GdiTable* table = new GdiTable; // lives until the process ends
    return *table;
}

uintptr_t AddObjectLocked(std::shared_ptr<GdiObject> object) {
    GdiTable& table = Gdi();
    // Handles start at 0x10000 and step by 4 on every add, so object handles are always multiples
    // of 4 and are never reused after DeleteObject erases one.
    const uintptr_t handle = table.nextHandle;
    table.nextHandle += 4;
    table.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<GdiObject> FindObjectLocked(HGDIOBJ handle) {
    GdiTable& table = Gdi();
    const auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    // Returns null for an unknown or deleted handle instead of throwing.
    return found == table.objects.end() ? nullptr : found->second;
}

uintptr_t HandleOfLocked(const std::shared_ptr<GdiObject>& object) {
    if (object == nullptr) {
        return 0;
    }
    // Searches every entry one by one, so the cost grows with the number of live objects; 0 means
    // the object is not registered.
    for (const auto& [handle, candidate] : Gdi().objects) {
        if (candidate == object) {
            return handle;
        }
    }
    return 0;
}

std::shared_ptr<DeviceContext> FindDcLocked(HDC dc) {
    GdiTable& table = Gdi();
    const auto found = table.contexts.find(reinterpret_cast<uintptr_t>(dc));
    return found == table.contexts.end() ? nullptr : found->second;
}

HDC AddDcLocked(std::shared_ptr<DeviceContext> dc) {
    GdiTable& table = Gdi();
    // Objects take nextHandle itself and DCs take nextHandle + 2, and both advance it by 4; for
    // example, an object at 0x10000 followed by a DC gives the DC 0x10006, so DC handles are
    // always 2 more than a multiple of 4.
    const uintptr_t handle = table.nextHandle + 2; // DCs and objects never share a value
    table.nextHandle += 4;
    table.contexts.emplace(handle, std::move(dc));
    return reinterpret_cast<HDC>(handle);
}

std::shared_ptr<GdiObject> StockLocked(int which) {
    GdiTable& table = Gdi();
    // Each stock index is built once; later calls return the object already registered under the
    // handle recorded in table.stock.
    if (auto found = table.stock.find(which); found != table.stock.end()) {
        return table.objects.at(found->second);
    }
    auto object = std::make_shared<GdiObject>();
    object->stock = true;
    switch (which) {
    case WHITE_BRUSH:
        object->value = Brush{false, RGB(255, 255, 255)};
        break;
    case LTGRAY_BRUSH:
        object->value = Brush{false, RGB(192, 192, 192)};
        break;
    case GRAY_BRUSH:
        object->value = Brush{false, RGB(128, 128, 128)};
        break;
    case DKGRAY_BRUSH:
        object->value = Brush{false, RGB(64, 64, 64)};
        break;
    case BLACK_BRUSH:
        object->value = Brush{false, RGB(0, 0, 0)};
        break;
    case NULL_BRUSH:
        object->value = Brush{true, 0};
        break;
    case WHITE_PEN:
        object->value = Pen{PS_SOLID, 1, RGB(255, 255, 255)};
        break;
    case BLACK_PEN:
        object->value = Pen{PS_SOLID, 1, 0};
        break;
    case NULL_PEN:
        object->value = Pen{PS_NULL, 1, 0};
        break;
    case SYSTEM_FONT:
        object->value = SystemFont();
        break;
    case DEFAULT_GUI_FONT:
        object->value = MakeFont(LOGFONTW{-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, u"Arial"});
        break;
    default:
        // An unknown index is neither built nor cached, so each call with it returns null again.
        return nullptr;
    }
    const uintptr_t handle = AddObjectLocked(object);
    table.stock[which] = handle;
    return object;
}

std::shared_ptr<GdiObject> DefaultBitmapLocked() {
    GdiTable& table = Gdi();
    // Built lazily on first use and then shared by every caller, including CreateCompatibleBitmap
    // with a zero size; it is marked stock so DeleteObject never erases it.
    if (table.defaultBitmap == nullptr) {
        auto object = std::make_shared<GdiObject>();
        object->value = Bitmap{std::make_shared<Surface>(1, 1)};
        object->stock = true;
        AddObjectLocked(object);
        table.defaultBitmap = object;
    }
    return table.defaultBitmap;
}

DcState DefaultDcStateLocked() {
    DcState state;
    // Selecting through SelectInto rather than assigning the slots counts these stock objects as
    // selected from the start.
    SelectInto(state, state.pen, StockLocked(BLACK_PEN));
    SelectInto(state, state.brush, StockLocked(WHITE_BRUSH));
    SelectInto(state, state.font, StockLocked(SYSTEM_FONT));
    return state;
}

void SelectInto(DcState&, std::shared_ptr<GdiObject>& slot, const std::shared_ptr<GdiObject>& object) {
    // The object leaving the slot loses one selection and the one entering gains one; selecting
    // the object already in the slot leaves its count unchanged, and null on either side is
    // skipped.
    if (slot != nullptr) {
        --slot->selections;
    }
    slot = object;
    if (slot != nullptr) {
        ++slot->selections;
    }
}

namespace {
void ReleaseState(DcState& state) {
    SelectInto(state, state.pen, nullptr);
    SelectInto(state, state.brush, nullptr);
    SelectInto(state, state.font, nullptr);
}
} // namespace

void ReleaseSelections(DeviceContext& dc) {
    ReleaseState(dc.state);
    // Saved states from SaveDC also hold counts, so they are released too before the stack is
    // cleared.
    for (DcState& saved : dc.saved) {
        ReleaseState(saved);
    }
    dc.saved.clear();
    if (dc.bitmap != nullptr) {
        --dc.bitmap->selections;
        dc.bitmap = nullptr;
    }
}

bool Intersect(RECT* out, const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (Empty(r)) {
        // An empty result is normalised to all zeros, so callers never get an inverted rectangle
        // such as right < left.
        r = RECT{0, 0, 0, 0};
    }
    *out = r;
    return !Empty(r);
}

bool Empty(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

RECT ClipInDc(const DeviceContext& dc) {
    // dc.clip is in surface coordinates; subtracting origin plus viewport moves it into DC
    // coordinates, where extraClip also lives. For example, clip {10,10,110,60} with origin
    // (10,10) and viewport (0,0) becomes {0,0,100,50}.
    const LONG dx = dc.origin.x + dc.state.viewport.x;
    const LONG dy = dc.origin.y + dc.state.viewport.y;
    RECT clip{dc.clip.left - dx, dc.clip.top - dy, dc.clip.right - dx, dc.clip.bottom - dy};
    Intersect(&clip, clip, dc.state.extraClip);
    return clip;
}

cairo_t* BeginDraw(const DeviceContext& dc) {
    if (dc.target == nullptr || !dc.target->Valid()) {
        return nullptr;
    }
    const RECT clip = ClipInDc(dc);
    // A null return with a valid target means everything is clipped away, so callers skip drawing
    // entirely.
    if (Empty(clip)) {
        return nullptr;
    }
    cairo_t* cr = cairo_create(dc.target->Image());
    cairo_translate(cr, dc.origin.x + dc.state.viewport.x, dc.origin.y + dc.state.viewport.y);
    // The clip rectangle is in DC coordinates, so it is applied after the translate and lands at
    // the right surface pixels.
    cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(cr);
    // Antialiasing is turned off so lines and fills hit whole pixels, as the pixel reads and
    // writes on the surface expect.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    return cr;
}

} // namespace kalix::gui

using namespace kalix::gui;

namespace {

template <typename T> T AsHandle(uintptr_t value) {
    return reinterpret_cast<T>(value);
}

} // namespace

HGDIOBJ GetStockObject(int which) {
    auto lock = GdiLock();
    const std::shared_ptr<GdiObject> object = StockLocked(which);
    // The handle comes from the stock map filled by StockLocked, so there is no search over all
    // objects.
    return object == nullptr ? nullptr : AsHandle<HGDIOBJ>(Gdi().stock.at(which));
}

HPEN CreatePen(int style, int width, COLORREF color) {
    if (style < PS_SOLID || style > PS_NULL) {
        return nullptr;
    }
    auto object = std::make_shared<GdiObject>();
    // The colour's top byte is dropped, and the width is raised to at least 1, so width 0 draws
    // one pixel wide.
    object->value = Pen{style, std::max(width, 1), color & 0x00FFFFFF, PS_ENDCAP_ROUND, PS_JOIN_ROUND};
    auto lock = GdiLock();
    return AsHandle<HPEN>(AddObjectLocked(std::move(object)));
}

HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD styleCount, const DWORD* styles) {
    if (brush == nullptr || (styleCount != 0 && styles == nullptr) || brush->lbStyle != BS_SOLID ||
        (style & PS_STYLE_MASK) > static_cast<DWORD>(PS_NULL) || width > 4096) {
        return nullptr;
    }
    const bool geometric = (style & PS_TYPE_MASK) == PS_GEOMETRIC;
    if (!geometric && width != 1) {
        return nullptr; // a cosmetic pen is one pixel wide
    }
    auto object = std::make_shared<GdiObject>();
    object->value = Pen{static_cast<int>(style & PS_STYLE_MASK), static_cast<int>(std::max<DWORD>(width, 1)),
                        brush->lbColor & 0x00FFFFFF, geometric ? (style & PS_ENDCAP_MASK) : PS_ENDCAP_FLAT,
                        geometric ? (style & PS_JOIN_MASK) : PS_JOIN_MITER};
    auto lock = GdiLock();
    return AsHandle<HPEN>(AddObjectLocked(std::move(object)));
}

HBRUSH CreateSolidBrush(COLORREF color) {
    auto object = std::make_shared<GdiObject>();
    object->value = Brush{false, color & 0x00FFFFFF};
    auto lock = GdiLock();
    return AsHandle<HBRUSH>(AddObjectLocked(std::move(object)));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush) {
    if (brush == nullptr || (brush->lbStyle != BS_SOLID && brush->lbStyle != BS_NULL)) {
        return nullptr;
    }
    auto object = std::make_shared<GdiObject>();
    object->value = Brush{brush->lbStyle == BS_NULL, brush->lbColor & 0x00FFFFFF};
    auto lock = GdiLock();
    return AsHandle<HBRUSH>(AddObjectLocked(std::move(object)));
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (font == nullptr) {
        return nullptr;
    }
    auto object = std::make_shared<GdiObject>();
    object->value = MakeFont(*font);
    auto lock = GdiLock();
    return AsHandle<HFONT>(AddObjectLocked(std::move(object)));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName) {
    // The flag arguments become 0 or 1 and the rest are cut to a byte; the face name starts
    // zero-filled, so a copied name is always terminated.
    LOGFONTW font{height,
                  width,
                  escapement,
                  orientation,
                  weight,
                  static_cast<BYTE>(italic != 0),
                  static_cast<BYTE>(underline != 0),
                  static_cast<BYTE>(strikeOut != 0),
                  static_cast<BYTE>(charSet),
                  static_cast<BYTE>(outPrecision),
                  static_cast<BYTE>(clipPrecision),
                  static_cast<BYTE>(quality),
                  static_cast<BYTE>(pitchAndFamily),
                  {}};
    if (faceName != nullptr) {
        size_t length = 0;
        while (faceName[length] != u'\0') {
            ++length;
        }
        if (length >= LF_FACESIZE) {
            // The name is rejected when it leaves no room for the terminator; for example, a name
            // of exactly LF_FACESIZE characters fails.
            return nullptr; // a face name never fits truncated
        }
        std::copy_n(faceName, length, font.lfFaceName);
    }
    return CreateFontIndirectW(&font);
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    if (width < 0 || height < 0 || width > 16384 || height > 16384) {
        return nullptr;
    }
    // The lock is taken before the size check because DefaultBitmapLocked and HandleOfLocked must
    // run with GdiLock held.
    auto lock = GdiLock();
    if (width == 0 || height == 0) {
        // A zero width or height returns the shared 1 x 1 default bitmap rather than a new object,
        // and the DC argument is never used.
        return AsHandle<HBITMAP>(HandleOfLocked(DefaultBitmapLocked()));
    }
    auto surface = std::make_shared<Surface>(width, height);
    if (!surface->Valid()) {
        return nullptr;
    }
    auto object = std::make_shared<GdiObject>();
    object->value = Bitmap{std::move(surface)};
    return AsHandle<HBITMAP>(AddObjectLocked(std::move(object)));
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    if (planes != 1 || (bitsPerPixel != 24 && bitsPerPixel != 32) || width <= 0 || width > 16384 ||
        height == 0 || height > 16384 || height < -16384) {
        return nullptr;
    }
    // A positive height means the first source row is the bottom of the image; a negative height
    // means top-down rows.
    const bool bottomUp = height > 0;
    const int rows = bottomUp ? height : -height;
    auto surface = std::make_shared<Surface>(width, rows);
    if (!surface->Valid()) {
        return nullptr;
    }
    if (bits != nullptr) {
        const auto* source = static_cast<const BYTE*>(bits);
        const size_t bytesPerPixel = bitsPerPixel / 8;
        // Each source row is padded to a multiple of 4 bytes; for example, width 3 at 24 bits is 9
        // bytes, rounded up to 12.
        const size_t stride = (static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t{3};
        for (int row = 0; row < rows; ++row) {
            const BYTE* line = source + stride * static_cast<size_t>(bottomUp ? rows - 1 - row : row);
            for (int x = 0; x < width; ++x) {
                const BYTE* p = line + bytesPerPixel * static_cast<size_t>(x);
                // Source bytes are blue, green, red in that order, and they fill the low, middle
                // and high bytes of 0x00RRGGBB; in 32-bit input the fourth byte is skipped.
                surface->SetPixel(x, row,
                                  static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                      (static_cast<uint32_t>(p[2]) << 16));
            }
        }
    }
    auto object = std::make_shared<GdiObject>();
    object->value = Bitmap{std::move(surface)};
    // The pixels are copied without the lock and only the registration takes it, so a large copy
    // does not block other drawing calls.
    auto lock = GdiLock();
    return AsHandle<HBITMAP>(AddObjectLocked(std::move(object)));
}

BOOL DeleteObject(HGDIOBJ handle) {
    auto lock = GdiLock();
    const std::shared_ptr<GdiObject> object = FindObjectLocked(handle);
    if (object == nullptr) {
        return FALSE;
    }
    if (object->stock) {
        // Deleting a stock object reports success but keeps it registered, so its handle stays
        // valid.
        return TRUE;
    }
    if (object->selections > 0) {
        return FALSE; // still drawn with: deleting it would pull it from under a DC
    }
    Gdi().objects.erase(reinterpret_cast<uintptr_t>(handle));
    return TRUE;
}

DWORD GetObjectType(HGDIOBJ handle) {
    auto lock = GdiLock();
    if (const auto dc = FindDcLocked(reinterpret_cast<HDC>(handle)); dc != nullptr) {
        return dc->kind == DcKind::Memory ? OBJ_MEMDC : OBJ_DC;
    }
    const std::shared_ptr<GdiObject> object = FindObjectLocked(handle);
    if (object == nullptr) {
        return 0;
    }
    constexpr DWORD types[] = {OBJ_PEN, OBJ_BRUSH, OBJ_FONT, OBJ_BITMAP};
    // The table follows the order of the variant's alternatives (Pen, Brush, Font, Bitmap), so
    // reordering either one breaks the mapping.
    return types[object->value.index()];
}

int GetObjectW(HGDIOBJ handle, int size, LPVOID buffer) {
    auto lock = GdiLock();
    const std::shared_ptr<GdiObject> object = FindObjectLocked(handle);
    if (object == nullptr) {
        return 0;
    }
    const auto copyOut = [&](const auto& value) -> int {
        // A null buffer asks only for the size needed; a buffer too small returns 0 and writes
        // nothing.
        if (buffer == nullptr) {
            return static_cast<int>(sizeof value);
        }
        if (size < static_cast<int>(sizeof value)) {
            return 0;
        }
        std::memcpy(buffer, &value, sizeof value);
        return static_cast<int>(sizeof value);
    };
    if (const auto* bitmap = std::get_if<Bitmap>(&object->value)) {
        const int width = bitmap->surface->Width();
        // Bitmaps are always described as 32 bits per pixel with a stride of width times 4 and no
        // bits pointer, whatever format they were created from.
        return copyOut(BITMAP{0, width, bitmap->surface->Height(), width * 4, 1, 32, nullptr});
    }
    if (const auto* brush = std::get_if<Brush>(&object->value)) {
        return copyOut(LOGBRUSH{brush->hollow ? BS_NULL : BS_SOLID, brush->color, 0});
    }
    if (const auto* font = std::get_if<Font>(&object->value)) {
        return copyOut(font->logical);
    }
    return 0;
}
