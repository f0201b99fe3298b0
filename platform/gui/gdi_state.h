// The drawing layer's own objects: pens, brushes, fonts, bitmaps and device contexts,
// kept in one handle table. Every drawing call takes the table's lock for its whole
// run, so cairo and pango objects are only ever touched by one thread at a time.
#pragma once

#include "platform/gui/gdi.h"

#include <cairo.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

typedef struct _PangoFontMap PangoFontMap;

namespace kalix::gui {

// A cairo image surface (RGB24, 0x00RRGGBB per pixel) owned by the shared pointers
// that reach it: a bitmap, a window, the device contexts drawing into it.
class Surface {
public:
    Surface(int width, int height);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // False when cairo could not make the surface (no memory): nothing draws then.
    bool Valid() const { return cairo_surface_status(image_) == CAIRO_STATUS_SUCCESS; }
    cairo_surface_t* Image() const { return image_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Reads or writes one pixel (0x00RRGGBB); the caller checks the bounds.
    uint32_t Pixel(int x, int y) const;
    void SetPixel(int x, int y, uint32_t rgb);

private:
    cairo_surface_t* image_;
    int width_;
    int height_;
};

struct Pen {
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
    DWORD endCap = PS_ENDCAP_ROUND;
    DWORD join = PS_JOIN_ROUND;
};

struct Brush {
    bool hollow = false;
    COLORREF color = 0;
};

struct Font {
    LOGFONTW logical{};
    std::string family; // what fontconfig is asked for
    double pixelSize = 16;
    int weight = FW_NORMAL;
    bool italic = false;
};

struct Bitmap {
    std::shared_ptr<Surface> surface;
};

struct GdiObject {
    std::variant<Pen, Brush, Font, Bitmap> value;
    bool stock = false;
    int selections = 0; // device contexts that have it selected
};

enum class DcKind { Window, Client, Memory };

struct DcState {
    std::shared_ptr<GdiObject> pen;
    std::shared_ptr<GdiObject> brush;
    std::shared_ptr<GdiObject> font;
    COLORREF textColor = 0;
    COLORREF backColor = RGB(255, 255, 255);
    int backMode = OPAQUE;
    UINT textAlign = TA_LEFT | TA_TOP;
    POINT position{0, 0};
    POINT viewport{0, 0};
    RECT extraClip{INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2}; // DC coordinates
};

struct DeviceContext {
    DcKind kind = DcKind::Client;
    HWND window = nullptr;
    HWND topLevel = nullptr; // whose surface a window DC draws into
    bool painting = false;   // made by BeginPaint
    std::shared_ptr<Surface> target;
    POINT origin{0, 0};                // surface position of the DC's (0, 0)
    RECT clip{0, 0, 0, 0};             // in surface coordinates
    std::shared_ptr<GdiObject> bitmap; // memory DCs
    DcState state;
    std::vector<DcState> saved;
};

struct GdiTable {
    std::recursive_mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<GdiObject>> objects;
    std::unordered_map<uintptr_t, std::shared_ptr<DeviceContext>> contexts;
    std::unordered_map<int, uintptr_t> stock; // stock object index -> handle
    uintptr_t nextHandle = 0x10000;
    std::shared_ptr<GdiObject> defaultBitmap; // the 1 x 1 bitmap of a new memory DC
    PangoFontMap* fontMap = nullptr;
};

// The process's table (lives until the process ends).
GdiTable& Gdi();
inline std::unique_lock<std::recursive_mutex> GdiLock() {
    return std::unique_lock<std::recursive_mutex>(Gdi().mutex);
}

// With GdiLock held.
uintptr_t AddObjectLocked(std::shared_ptr<GdiObject> object);
std::shared_ptr<GdiObject> FindObjectLocked(HGDIOBJ handle);
uintptr_t HandleOfLocked(const std::shared_ptr<GdiObject>& object);
std::shared_ptr<DeviceContext> FindDcLocked(HDC dc);
HDC AddDcLocked(std::shared_ptr<DeviceContext> dc);
// A brush handle or a system colour index + 1 (as window classes give it).
std::shared_ptr<GdiObject> BrushOrSystemColorLocked(HBRUSH brush);
std::shared_ptr<GdiObject> StockLocked(int which);
// The 1 x 1 stock bitmap a new memory DC holds.
std::shared_ptr<GdiObject> DefaultBitmapLocked();
// A new DC state with the default pen, brush and font selected.
DcState DefaultDcStateLocked();
void SelectInto(DcState& state, std::shared_ptr<GdiObject>& slot, const std::shared_ptr<GdiObject>& object);
void ReleaseSelections(DeviceContext& dc);

// A cairo context on the DC's target, clipped to the DC's clip and translated to its
// origin and viewport; null when the DC draws nowhere. Destroy with cairo_destroy.
cairo_t* BeginDraw(const DeviceContext& dc);
// The DC's clip in DC coordinates.
RECT ClipInDc(const DeviceContext& dc);

inline double Red(COLORREF c) {
    return GetRValue(c) / 255.0;
}
inline double Green(COLORREF c) {
    return GetGValue(c) / 255.0;
}
inline double Blue(COLORREF c) {
    return GetBValue(c) / 255.0;
}
inline void SetColor(cairo_t* cr, COLORREF c) {
    cairo_set_source_rgb(cr, Red(c), Green(c), Blue(c));
}

bool Intersect(RECT* out, const RECT& a, const RECT& b);
bool Empty(const RECT& r);

} // namespace kalix::gui
