/*
 * An about dialog that sizes and centres itself on its background bitmap, paints it, and shows the
 * firmware and driver versions in two small text controls. Clicks work on two fixed areas of that
 * picture: a press and release both inside the close area end the dialog, both inside the support
 * area open the support page. pressed_ carries the press point from WM_LBUTTONDOWN to WM_LBUTTONUP
 * and is reset after every release. OpenWebPage starts xdg-open with the URL and waits for it to
 * finish.
 */
#include "panel/about_box.h"

#include "panel/panel_identifiers.h"
#include "panelkit/artwork.h"
#include "panelkit/controls.h"
#include "panelkit/kit.h"
#include "platform/gui/resources.h"
#include "platform/text/utf.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

// The process environment, passed on to the spawned xdg-open.
extern char** environ;

namespace kalix::panel {

namespace {

constexpr COLORREF kVersionText = RGB(142, 143, 143);
constexpr COLORREF kVersionBack = RGB(22, 24, 26);
constexpr RECT kFirmwareBox{102, 86, 258, 98};
constexpr RECT kDriverBox{102, 112, 258, 124};
constexpr RECT kCloseArea{117, 184, 162, 195};
constexpr RECT kSupportArea{74, 163, 203, 171};

// Edges count as inside: x = 162 is still within kCloseArea (117 to 162).
bool Inside(const RECT& area, POINT point) {
    return point.x >= area.left && point.x <= area.right && point.y >= area.top && point.y <= area.bottom;
}

std::u16string Wide(const std::string& text) {
    return KxUtf8ToUtf16Lossy(text);
}

// The bitmap is drawn at the client origin at its own size; the memory DC's previous object is
// selected back before the DC is deleted. A null bitmap draws nothing.
void Blit(HDC dc, HBITMAP picture) {
    if (picture == nullptr) {
        return;
    }
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, reinterpret_cast<HGDIOBJ>(picture));
    const SIZE size = panelkit::BitmapSize(picture);
    BitBlt(dc, 0, 0, size.cx, size.cy, memory, 0, 0, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
}

} // namespace

AboutBox::AboutBox(const VersionRecord& firmware, const VersionRecord& driver, std::u16string supportUrl)
    : firmware_(firmware), driver_(driver), supportUrl_(std::move(supportUrl)) {}

std::u16string AboutBox::FirmwareText() const {
    char text[32];
    // A zero revision shows as a space: 2, 5 and 'b' give "2.5  (b)", 2, 5 and none give "2.5  (
    // )".
    std::snprintf(text, sizeof text, "%d.%d  (%c)", firmware_.major, firmware_.minor,
                  firmware_.revision != '\0' ? firmware_.revision : ' ');
    return Wide(text);
}

std::u16string AboutBox::DriverText() const {
    // The driver's own version text wins; only when it is empty is "major.minor" built from the
    // numbers.
    const std::string text = FieldText(driver_.text);
    if (!text.empty()) {
        return Wide(text);
    }
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "%d.%d", driver_.major, driver_.minor);
    return Wide(fallback);
}

BOOL AboutBox::OnInitDialog() {
    const HWND dialog = Handle();
    // Kept in icon_ so WM_DESTROY can release it.
    icon_ = LoadIconW(nullptr, MAKEINTRESOURCEW(panelkit::kApplicationIconId));
    SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    const SIZE back = panelkit::BitmapSize(panelkit::GetBitmap(nullptr, u"ABOUT_BACKGROUND"));
    // Starts as the client size the background needs; AdjustWindowRectEx grows it to the whole
    // window for the dialog's style, and the window is then centred on the screen.
    RECT frame{0, 0, back.cx, back.cy};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE, 0);
    SetWindowPos(dialog, nullptr, (GetSystemMetrics(SM_CXSCREEN) - (frame.right - frame.left)) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - (frame.bottom - frame.top)) / 2, frame.right - frame.left,
                 frame.bottom - frame.top, SWP_NOZORDER);
    const std::u16string firmware = FirmwareText();
    const std::u16string driver = DriverText();
    panelkit::CreateSmallText(nullptr, dialog, kFirmwareTextId, kFirmwareBox.left, kFirmwareBox.top,
                              kFirmwareBox.right - kFirmwareBox.left, kFirmwareBox.bottom - kFirmwareBox.top,
                              kVersionText, kVersionBack, firmware.c_str());
    panelkit::CreateSmallText(nullptr, dialog, kDriverTextId, kDriverBox.left, kDriverBox.top,
                              kDriverBox.right - kDriverBox.left, kDriverBox.bottom - kDriverBox.top,
                              kVersionText, kVersionBack, driver.c_str());
    return TRUE;
}

std::optional<INT_PTR> AboutBox::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(Handle(), &paint);
        Blit(dc, panelkit::GetBitmap(nullptr, u"ABOUT_BACKGROUND"));
        EndPaint(Handle(), &paint);
        return 0;
    }
    case WM_LBUTTONDOWN:
        pressed_ = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        return 0;
    case WM_LBUTTONUP: {
        const POINT released{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const POINT pressed = pressed_;
        // Reset to (-1, -1), which lies outside both areas, so a release without a fresh press
        // inside this dialog does nothing.
        pressed_ = POINT{-1, -1};
        if (Inside(kCloseArea, pressed) && Inside(kCloseArea, released)) {
            EndDialog(Handle(), IDOK);
        } else if (Inside(kSupportArea, pressed) && Inside(kSupportArea, released)) {
            OpenWebPage(supportUrl_);
        }
        return 0;
    }
    case WM_COMMAND:
        // Only these two command ids end the dialog, with that id as its result; others fall
        // through to default handling.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(Handle(), LOWORD(wParam));
            return TRUE;
        }
        return std::nullopt;
    case WM_DESTROY:
        if (icon_ != nullptr) {
            DestroyIcon(icon_);
            icon_ = nullptr;
        }
        // Returns no value so default handling still runs for WM_DESTROY.
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bool OpenWebPage(const std::u16string& url) {
    const std::string target = KxUtf16ToUtf8Lossy(url);
    char program[] = "xdg-open";
    std::string argument = target;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp searches PATH for xdg-open; a spawn failure returns false without waiting.
    if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    // xdg-open hands the page to the browser and ends; it is collected here so that it
    // leaves no process behind.
    int status = 0;
    waitpid(child, &status, 0);
    // True only when xdg-open exited normally with status 0; a signal-ended child counts as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace kalix::panel
