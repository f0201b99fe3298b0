// The shared bitmap cache: one load per name, the "NotFound" box once per missing name.
#include "panelkit/kit_state.h"
#include "platform/gui/resources.h"

#include <string_view>

namespace kalix::panelkit {
namespace detail {

// Every bitmap is deleted and each slot is reset; a zero first character marks the slot free, so
// the next lookup loads afresh. Slots whose load failed hold null and are only reset.
void ClearCache() {
    for (CacheEntry& entry : Kit().cache) {
        if (entry.bitmap != nullptr) {
            DeleteObject(reinterpret_cast<HGDIOBJ>(entry.bitmap));
        }
        entry = CacheEntry{};
    }
}

namespace {

// A linear search over all slots; free slots are skipped by their empty name, so a key never
// matches one.
CacheEntry* Find(std::u16string_view name) {
    for (CacheEntry& entry : Kit().cache) {
        if (entry.name[0] != u'\0' && name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// The first free slot, or null once all kCacheEntries slots hold names.
CacheEntry* FreeEntry() {
    for (CacheEntry& entry : Kit().cache) {
        if (entry.name[0] == u'\0') {
            return &entry;
        }
    }
    return nullptr;
}

// Both loaders share this path: check the name, answer a cached result, otherwise run `load` once
// and remember whatever it returned, null included.
template <class Load> HBITMAP Cached(LPCWSTR name, Load load) {
    // Integer ids made with MAKEINTRESOURCE are refused because the key must be a string to copy.
    if (name == nullptr || IS_INTRESOURCE(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string_view key(name);
    // The key must fit with its terminator: 31 characters are accepted, 32 are refused.
    if (key.empty() || key.size() >= kCacheNameLimit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A hit may return a remembered null, which is why the "NotFound" box shows only on the first
    // miss of a name.
    if (CacheEntry* entry = Find(key); entry != nullptr) {
        return entry->bitmap;
    }
    // The slot is claimed before loading, so a full cache loads and reports nothing.
    CacheEntry* entry = FreeEntry();
    if (entry == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HBITMAP bitmap = load();
    if (bitmap == nullptr) {
        MessageBoxW(nullptr, name, u"NotFound", MB_OK);
    }
    // string_view::copy writes no terminator, so the next line adds it at key.size(), which the
    // length check keeps inside the array.
    key.copy(entry->name, key.size());
    entry->name[key.size()] = u'\0';
    entry->bitmap = bitmap;
    return bitmap;
}

} // namespace
} // namespace detail

HBITMAP GetBitmap(HINSTANCE instance, LPCWSTR name) {
    return detail::Cached(name, [&] { return LoadBitmapW(instance, name); });
}

HBITMAP LoadBitmapFile(HINSTANCE instance, LPCWSTR path) {
    return detail::Cached(path, [&] {
        return reinterpret_cast<HBITMAP>(LoadImageW(instance, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    });
}

// The parent's DC is released on every path; the returned bitmap belongs to the caller and is
// never entered in the cache.
HBITMAP CaptureBackground(HWND parent, int x, int y, int width, int height) {
    HDC source = GetDC(parent);
    if (source == nullptr) {
        return nullptr;
    }
    HBITMAP bitmap = CreateCompatibleBitmap(source, width, height);
    if (bitmap != nullptr) {
        HDC memory = CreateCompatibleDC(source);
        HGDIOBJ old = SelectObject(memory, reinterpret_cast<HGDIOBJ>(bitmap));
        BitBlt(memory, 0, 0, width, height, source, x, y, SRCCOPY);
        SelectObject(memory, old);
        DeleteDC(memory);
    }
    ReleaseDC(parent, source);
    return bitmap;
}

SIZE BitmapSize(HBITMAP bitmap) {
    BITMAP info{};
    if (bitmap == nullptr || GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), sizeof info, &info) == 0) {
        return SIZE{0, 0};
    }
    return SIZE{info.bmWidth, info.bmHeight};
}

} // namespace kalix::panelkit
