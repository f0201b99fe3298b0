// The generated pictures as resources.
#include "panelkit/artwork.h"
#include "panelkit/kit.h"
#include "platform/gui/resources.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kalix::panelkit {
namespace {

// The icon resource takes pixels: read them back from the bitmap resource just added.
void AddIconFrom(LPCWSTR bitmapName) {
    // The name is an ASCII stem widened by RegisterArtwork, and the null instance is the one every
    // lookup of the registered pictures uses.
    HBITMAP bitmap = LoadBitmapW(nullptr, bitmapName);
    const SIZE size = BitmapSize(bitmap);
    // BitmapSize answers {0, 0} for a null handle, so this single test covers a failed load too; a
    // bitmap that loaded but reports an empty size is still deleted before returning.
    if (bitmap == nullptr || size.cx <= 0 || size.cy <= 0) {
        if (bitmap != nullptr) {
            DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
        }
        return;
    }
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, reinterpret_cast<HGDIOBJ>(bitmap));
    std::vector<uint32_t> pixels;
    // The product is taken in size_t so large sides cannot overflow int; a 128 x 128 picture
    // reserves 16384 entries.
    pixels.reserve(static_cast<std::size_t>(size.cx) * static_cast<std::size_t>(size.cy));
    for (int y = 0; y < size.cy; ++y) {
        for (int x = 0; x < size.cx; ++x) {
            const COLORREF color = GetPixel(memory, x, y);
            // COLORREF keeps red in its low byte, so the channels are taken apart and packed as
            // 0x00RRGGBB, rows from the top; RGB(255, 128, 0) becomes 0x00FF8000 with a zero top
            // byte.
            pixels.push_back((static_cast<uint32_t>(GetRValue(color)) << 16) |
                             (static_cast<uint32_t>(GetGValue(color)) << 8) | GetBValue(color));
        }
    }
    // The old object goes back into the DC first, because GDI does not delete a bitmap that is
    // still selected into a DC.
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    gui::AddIconResource(MAKEINTRESOURCEW(kApplicationIconId), size.cx, size.cy, std::move(pixels));
}

} // namespace

// The error_code overload makes a missing or unreadable folder yield no entries and a result of 0
// instead of throwing; the count includes only files the resource layer accepted.
int RegisterArtwork(const std::string& folder) {
    std::error_code error;
    int registered = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
        if (!file.is_regular_file() || file.path().extension() != ".png") {
            continue;
        }
        const std::string stem = file.path().stem().string();
        // The widening copies char by char, so only ASCII stems keep their meaning;
        // "FADER_BACK.png" becomes u"FADER_BACK".
        const std::u16string name(stem.begin(), stem.end());
        if (gui::AddBitmapFileResource(name.c_str(), file.path().string())) {
            ++registered;
            // The application icon is fed only from ICON_128, and only once its bitmap resource
            // exists.
            if (name == u"ICON_128") {
                AddIconFrom(name.c_str());
            }
        }
    }
    return registered;
}

} // namespace kalix::panelkit
