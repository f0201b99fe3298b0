// Resources declared in code: bitmaps (pixels, or a .bmp / .png file), icons, menus,
// dialog templates and strings, found by name or by integer id (MAKEINTRESOURCEW). One
// table per process: the module handle given to the load calls does not separate them.
#pragma once

#include "platform/gui/dialogs.h"

#include <cstdint>
#include <string>
#include <vector>

inline LPCWSTR MAKEINTRESOURCEW(WORD id) {
    return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id));
}
inline bool IS_INTRESOURCE(LPCWSTR name) {
    return reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF;
}

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT IMAGE_CURSOR = 2;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_SHARED = 0x8000;
inline const LPCWSTR IDC_ARROW = MAKEINTRESOURCEW(32512);
inline const LPCWSTR IDI_APPLICATION = MAKEINTRESOURCEW(32512);

// Each load makes a new object the caller deletes (DeleteObject / DestroyIcon / DestroyMenu).
// A missing resource gives null with ERROR_RESOURCE_NAME_NOT_FOUND.
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);
// IMAGE_BITMAP or IMAGE_ICON; with LR_LOADFROMFILE `name` is a path to a .bmp file
// (uncompressed 8-, 24- or 32-bit). cx/cy 0 keep the image's size, else it is scaled.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);
// Draws the icon at its size with its top left at (x, y).
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// Copies at most maxCount - 1 characters and a zero; maxCount 0 stores a pointer to
// the read-only text in *buffer and returns its length. 0 when the string is missing.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int maxCount);

namespace kalix::gui {

struct MenuResourceItem {
    std::u16string text; // empty with MF_SEPARATOR
    UINT id = 0;
    UINT flags = MF_STRING;
    std::vector<MenuResourceItem> popup; // a submenu when not empty
};

// Top-down rows of 0x00RRGGBB pixels; width * height values.
bool AddBitmapResource(LPCWSTR name, int width, int height, std::vector<uint32_t> pixels);
// A .bmp or .png file read at each load.
bool AddBitmapFileResource(LPCWSTR name, std::string path);
bool AddIconResource(LPCWSTR name, int width, int height, std::vector<uint32_t> pixels);
bool AddMenuResource(LPCWSTR name, std::vector<MenuResourceItem> bar);
bool AddDialogResource(LPCWSTR name, KX_DIALOG_TEMPLATE dialog);
bool AddStringResource(UINT id, std::u16string text);
// Removes every resource (tests).
void ClearResources();

const KX_DIALOG_TEMPLATE* FindDialogResource(LPCWSTR name);
// A .bmp file as a bitmap, or null with ERROR_FILE_NOT_FOUND / ERROR_INVALID_DATA.
HBITMAP ReadBmpFile(const std::string& path);

} // namespace kalix::gui
