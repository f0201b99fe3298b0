/*
 * Fixed classic system colour table with lazily created system colour brushes. GetSysColor reads
 * the table by index, GetSysColorBrush creates one stock brush per index on first use and caches
 * its handle in the GDI stock map, and BrushOrSystemColorLocked resolves a brush argument that may
 * be a real handle or a system colour index plus one. Indexes outside the table give 0 or null.
 */
#include "platform/gui/gdi_state.h"

#include <array>

namespace kalix::gui {
namespace {

// A classic grey scheme: what the control kit and the panel expect behind their bitmaps.
constexpr std::array<COLORREF, KX_SYSTEM_COLOR_COUNT> kSystemColors = {
    RGB(200, 200, 200), RGB(0, 78, 152),    RGB(10, 36, 106),   RGB(128, 128, 128), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(255, 255, 255),
    RGB(212, 208, 200), RGB(212, 208, 200), RGB(128, 128, 128), RGB(0, 120, 215),   RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(212, 208, 200),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
    RGB(0, 0, 0),       RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(0, 120, 215),
    RGB(240, 240, 240),
};

} // namespace

// Brush values 1 to KX_SYSTEM_COLOR_COUNT are read as colour index plus one, so a value of 6
// resolves to GetSysColorBrush(5) and is never looked up as an object handle; any other handle
// must name a brush.
std::shared_ptr<GdiObject> BrushOrSystemColorLocked(HBRUSH brush) {
    const auto value = reinterpret_cast<uintptr_t>(brush);
    if (value >= 1 && value <= KX_SYSTEM_COLOR_COUNT) {
        return FindObjectLocked(reinterpret_cast<HGDIOBJ>(GetSysColorBrush(static_cast<int>(value - 1))));
    }
    std::shared_ptr<GdiObject> object = FindObjectLocked(reinterpret_cast<HGDIOBJ>(brush));
    if (object == nullptr || !std::holds_alternative<Brush>(object->value)) {
        return nullptr;
    }
    return object;
}

} // namespace kalix::gui

DWORD GetSysColor(int index) {
    if (index < 0 || index >= KX_SYSTEM_COLOR_COUNT) {
        return 0;
    }
    return kalix::gui::kSystemColors[static_cast<size_t>(index)];
}

HBRUSH GetSysColorBrush(int index) {
    using namespace kalix::gui;
    if (index < 0 || index >= KX_SYSTEM_COLOR_COUNT) {
        return nullptr;
    }
    auto lock = GdiLock();
    GdiTable& table = Gdi();
    // The stock map is keyed by 1000 plus the index, so each index gets one brush, made on the
    // first call.
    const int key = 1000 + index;
    if (auto found = table.stock.find(key); found != table.stock.end()) {
        return reinterpret_cast<HBRUSH>(found->second);
    }
    auto object = std::make_shared<GdiObject>();
    object->value = Brush{false, kSystemColors[static_cast<size_t>(index)]};
    // Marked as a stock object, and the handle is cached, so every later call for this index
    // returns the same brush.
    object->stock = true;
    const uintptr_t handle = AddObjectLocked(std::move(object));
    table.stock[key] = handle;
    return reinterpret_cast<HBRUSH>(handle);
}
