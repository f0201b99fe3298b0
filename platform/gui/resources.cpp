/*
 * Process-wide table of resources registered from code, with the Win32-style loaders that read it.
 * The Add functions store copies in maps keyed by KeyOf, all guarded by one mutex, and replace any
 * entry with the same key. Each load looks up an entry, copies what it needs under the lock, and
 * builds a new bitmap, icon or menu for the caller outside the lock. Bitmaps come from pixel
 * arrays or from a file path read again at every load. Dialog templates sit behind unique_ptr, so
 * the pointers FindDialogResource hands out stay valid even through ClearResources.
 */
#include "platform/gui/resources.h"
#include "platform/gui/gdi_state.h"
#include "platform/gui/text_fonts.h"

#include <optional>

#include <algorithm>
#include <map>
#include <mutex>

namespace kalix::gui {
namespace {

// Either a pixel image (width * height values) or, when path is non-empty, a file, in which case
// the size and pixels are unused.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    std::string path; // a file read at each load instead
};

struct ResourceTable {
    std::mutex mutex;
    std::map<std::u16string, Image> bitmaps;
    std::map<std::u16string, Image> icons;
    std::map<std::u16string, std::vector<MenuResourceItem>> menus;
    std::map<std::u16string, std::unique_ptr<KX_DIALOG_TEMPLATE>> dialogs;
    std::map<UINT, std::u16string> strings;
};

ResourceTable& Resources() {
    // Allocated on the heap and never deleted, so the table stays usable even while other static
    // objects are being destroyed.
    static ResourceTable* table = new ResourceTable; // lives until the process ends
    return *table;
}

// Names compare without regard to ASCII case; integer ids become "#id".
std::u16string KeyOf(LPCWSTR name) {
    // Pointers no larger than 0xFFFF are integer ids: MAKEINTRESOURCEW(101) gives the key "#101".
    if (IS_INTRESOURCE(name)) {
        std::u16string key = u"#";
        for (char c : std::to_string(reinterpret_cast<ULONG_PTR>(name))) {
            key += static_cast<char16_t>(c);
        }
        return key;
    }
    std::u16string key(name);
    for (char16_t& c : key) {
        // Only ASCII a–z are folded, so "myIcon" and "MYICON" share the key "MYICON", while other
        // characters are kept as they are.
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - 32);
        }
    }
    return key;
}

bool ValidImage(int width, int height, const std::vector<uint32_t>& pixels) {
    // Each side is capped at 16384, and the product is taken in size_t before it is compared with
    // the pixel count.
    return width > 0 && height > 0 && width <= 16384 && height <= 16384 &&
           pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height);
}

HBITMAP MakeBitmap(const Image& image) {
    if (!image.path.empty()) {
        // The suffix test is case-sensitive: "x.png" is decoded as PNG, while "x.PNG" goes to
        // ReadBmpFile.
        if (image.path.size() > 4 && image.path.compare(image.path.size() - 4, 4, ".png") == 0) {
            cairo_surface_t* png = cairo_image_surface_create_from_png(image.path.c_str());
            if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
                cairo_surface_destroy(png);
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            const int width = cairo_image_surface_get_width(png);
            const int height = cairo_image_surface_get_height(png);
            HBITMAP bitmap = CreateCompatibleBitmap(nullptr, width, height);
            HDC dc = CreateCompatibleDC(nullptr);
            HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
            {
                auto lock = GdiLock();
                // The PNG is painted straight into the cairo image behind the DC that holds the
                // new bitmap, with GdiLock held.
                const auto target = FindDcLocked(dc);
                cairo_t* cr = cairo_create(target->target->Image());
                cairo_set_source_surface(cr, png, 0, 0);
                cairo_paint(cr);
                cairo_destroy(cr);
            }
            SelectObject(dc, previous);
            DeleteDC(dc);
            cairo_surface_destroy(png);
            return bitmap;
        }
        return ReadBmpFile(image.path);
    }
    std::vector<BYTE> bytes(image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        // Each 0x00RRGGBB value is written low byte first, and the fourth byte stays zero:
        // 0x00336699 becomes 0x99, 0x66, 0x33, 0x00.
        bytes[i * 4] = static_cast<BYTE>(image.pixels[i]);
        bytes[i * 4 + 1] = static_cast<BYTE>(image.pixels[i] >> 8);
        bytes[i * 4 + 2] = static_cast<BYTE>(image.pixels[i] >> 16);
    }
    return CreateBitmap(image.width, -image.height, 1, 32, bytes.data());
}

// Recurses into submenus, which are always popup menus; only the outermost call can make a menu
// bar.
HMENU BuildMenu(const std::vector<MenuResourceItem>& items, bool bar) {
    HMENU menu = bar ? CreateMenu() : CreatePopupMenu();
    for (const MenuResourceItem& item : items) {
        if (!item.popup.empty()) {
            // A submenu's handle goes in the id parameter, with MF_POPUP forced on whatever flags
            // the item had.
            AppendMenuW(menu, (item.flags & ~MF_POPUP) | MF_POPUP,
                        reinterpret_cast<UINT_PTR>(BuildMenu(item.popup, false)), item.text.c_str());
        } else if ((item.flags & MF_SEPARATOR) != 0) {
            // Separators drop the item's text, id and other flags.
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
            AppendMenuW(menu, item.flags, item.id, item.text.c_str());
        }
    }
    return menu;
}

// Returns a copy, so the caller can decode files and build bitmaps after the mutex is released.
std::optional<Image> FindImage(std::map<std::u16string, Image>& images, LPCWSTR name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = images.find(KeyOf(name));
    if (found == images.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace

bool AddBitmapResource(LPCWSTR name, int width, int height, std::vector<uint32_t> pixels) {
    if (name == nullptr || !ValidImage(width, height, pixels)) {
        return false;
    }
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    // A second registration under the same name, even with different case, replaces the first.
    table.bitmaps[KeyOf(name)] = Image{width, height, std::move(pixels), {}};
    return true;
}

bool AddBitmapFileResource(LPCWSTR name, std::string path) {
    // The path is only stored here; a missing or unreadable file shows up later, as a failing
    // load.
    if (name == nullptr || path.empty()) {
        return false;
    }
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.bitmaps[KeyOf(name)] = Image{0, 0, {}, std::move(path)};
    return true;
}

bool AddIconResource(LPCWSTR name, int width, int height, std::vector<uint32_t> pixels) {
    if (name == nullptr || !ValidImage(width, height, pixels)) {
        return false;
    }
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.icons[KeyOf(name)] = Image{width, height, std::move(pixels), {}};
    return true;
}

bool AddMenuResource(LPCWSTR name, std::vector<MenuResourceItem> bar) {
    if (name == nullptr) {
        return false;
    }
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.menus[KeyOf(name)] = std::move(bar);
    return true;
}

bool AddDialogResource(LPCWSTR name, KX_DIALOG_TEMPLATE dialog) {
    if (name == nullptr) {
        return false;
    }
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Templates stay where they are while the table lives: callers keep pointers to them.
    auto& slot = table.dialogs[KeyOf(name)];
    if (slot == nullptr) {
        slot = std::make_unique<KX_DIALOG_TEMPLATE>();
    }
    *slot = std::move(dialog);
    return true;
}

bool AddStringResource(UINT id, std::u16string text) {
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Always succeeds and replaces any earlier text with the same id.
    table.strings[id] = std::move(text);
    return true;
}

void ClearResources() {
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.bitmaps.clear();
    table.icons.clear();
    table.menus.clear();
    table.strings.clear();
    // Dialog templates are kept (a running dialog may still read one).
}

const KX_DIALOG_TEMPLATE* FindDialogResource(LPCWSTR name) {
    if (name == nullptr) {
        return nullptr;
    }
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.dialogs.find(KeyOf(name));
    // The pointer is taken under the lock but used after it is released; it stays valid because
    // templates are never removed from the map.
    return found == table.dialogs.end() ? nullptr : found->second.get();
}

} // namespace kalix::gui

using namespace kalix::gui;

HBITMAP LoadBitmapW(HINSTANCE, LPCWSTR name) {
    // The module handle is ignored: there is one table per process.
    const std::optional<Image> image = FindImage(Resources().bitmaps, name);
    if (!image.has_value()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return MakeBitmap(*image);
}

namespace {
HGDIOBJ Scaled(HBITMAP bitmap, int cx, int cy) {
    // Takes ownership of the bitmap: it is returned as it is when both sizes are 0, otherwise it
    // is deleted and a stretched copy is returned. A 32x32 image with cx 16 and cy 0 becomes
    // 16x32.
    if (bitmap == nullptr || (cx == 0 && cy == 0)) {
        return reinterpret_cast<HGDIOBJ>(bitmap);
    }
    BITMAP info{};
    GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), sizeof info, &info);
    const int width = cx == 0 ? info.bmWidth : cx;
    const int height = cy == 0 ? info.bmHeight : cy;
    HBITMAP scaled = CreateCompatibleBitmap(nullptr, width, height);
    HDC source = CreateCompatibleDC(nullptr);
    HDC target = CreateCompatibleDC(nullptr);
    HGDIOBJ oldSource = SelectObject(source, reinterpret_cast<HGDIOBJ>(bitmap));
    HGDIOBJ oldTarget = SelectObject(target, reinterpret_cast<HGDIOBJ>(scaled));
    StretchBlt(target, 0, 0, width, height, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    SelectObject(source, oldSource);
    SelectObject(target, oldTarget);
    DeleteDC(source);
    DeleteDC(target);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    return reinterpret_cast<HGDIOBJ>(scaled);
}
} // namespace

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    // Negative sizes and any type other than IMAGE_BITMAP or IMAGE_ICON (IMAGE_CURSOR included)
    // are rejected.
    if (name == nullptr || (type != IMAGE_BITMAP && type != IMAGE_ICON) || cx < 0 || cy < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HBITMAP bitmap = nullptr;
    // With LR_LOADFROMFILE both types are read as a .bmp file; the UTF-16 path is converted to
    // UTF-8 first, and an integer id cannot be a path.
    if ((flags & LR_LOADFROMFILE) != 0) {
        if (IS_INTRESOURCE(name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        bitmap = ReadBmpFile(ToUtf8(std::u16string_view(name)));
    } else if (type == IMAGE_ICON) {
        return reinterpret_cast<HANDLE>(Scaled(reinterpret_cast<HBITMAP>(LoadIconW(instance, name)), cx, cy));
    } else {
        bitmap = LoadBitmapW(instance, name);
    }
    return reinterpret_cast<HANDLE>(Scaled(bitmap, cx, cy));
}

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
    std::optional<Image> image = FindImage(Resources().icons, name);
    // IDI_APPLICATION falls back to a plain 32x32 square of one colour when no icon was registered
    // under that id.
    if (!image.has_value() && name == IDI_APPLICATION) {
        image = Image{32, 32, std::vector<uint32_t>(32 * 32, 0x3060A0), {}};
    }
    if (!image.has_value()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Icons are plain bitmaps here, so DestroyIcon and DrawIcon treat them as bitmaps.
    return reinterpret_cast<HICON>(MakeBitmap(*image));
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
    // The pointer's shape is the display's; a fixed handle stands for each system cursor.
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Each id maps to a fixed handle, the id shifted left by four: 32512 gives 520192.
    return reinterpret_cast<HCURSOR>(reinterpret_cast<ULONG_PTR>(name) << 4);
}

BOOL DestroyIcon(HICON icon) {
    return DeleteObject(reinterpret_cast<HGDIOBJ>(icon));
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
    BITMAP info{};
    // Fails when the handle has no bitmap information, and then draws nothing.
    if (GetObjectW(reinterpret_cast<HGDIOBJ>(icon), sizeof info, &info) == 0) {
        return FALSE;
    }
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(source, reinterpret_cast<HGDIOBJ>(icon));
    const BOOL done = BitBlt(dc, x, y, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
    return done;
}

HMENU LoadMenuW(HINSTANCE, LPCWSTR name) {
    std::vector<MenuResourceItem> items;
    {
        ResourceTable& table = Resources();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto found = name == nullptr ? table.menus.end() : table.menus.find(KeyOf(name));
        if (found == table.menus.end()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // The item tree is copied under the lock, so building the menu does not hold the mutex.
        items = found->second;
    }
    return BuildMenu(items, true);
}

int LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int maxCount) {
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.strings.find(id);
    // A missing string, a null buffer or a negative maxCount all return 0 with the same error.
    if (found == table.strings.end() || buffer == nullptr || maxCount < 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (maxCount == 0) {
        *reinterpret_cast<LPCWSTR*>(buffer) = found->second.c_str();
        return static_cast<int>(found->second.size());
    }
    // The count is cut to leave room for the terminating zero: "Hello" with maxCount 3 copies "He"
    // and returns 2, and maxCount 1 copies nothing and returns 0.
    const size_t count = std::min(found->second.size(), static_cast<size_t>(maxCount - 1));
    std::copy_n(found->second.begin(), count, buffer);
    buffer[count] = u'\0';
    return static_cast<int>(count);
}
