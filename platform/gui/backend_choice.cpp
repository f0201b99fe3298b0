/*
 * Chooses the GUI back end once per process, from the KALIX16_GUI and DISPLAY environment
 * variables, and hands the same one to every caller. Choose tries the X11 back end only when the
 * variable is unset or "x11" and DISPLAY is non-empty. In every other case, or when no X11 back
 * end can be made, it falls back to headless. CurrentBackend runs Choose under a once flag and
 * keeps the raw pointer in a file-level variable.
 */
#include "platform/gui/headless_backend.h"
#include "platform/gui/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace kalix::gui {
namespace {

// Back end with no display: window changes are ignored, the screen has the fixed headless size and
// it reports itself as not interactive.
class HeadlessBackend : public Backend {
public:
    const char* Name() const override { return "headless"; }
    void WindowChanged(HWND) override {}
    void WindowDestroyed(HWND) override {}
    void ScreenSize(LONG* width, LONG* height) const override {
        *width = kHeadlessScreenWidth;
        *height = kHeadlessScreenHeight;
    }
    bool Interactive() const override { return false; }
};

std::unique_ptr<Backend> Choose() {
    const char* forced = std::getenv("KALIX16_GUI");
    const std::string_view choice = forced == nullptr ? "" : forced;
    if (choice == "headless") {
        return MakeHeadlessBackend();
    }
    // An unknown value, such as KALIX16_GUI=gtk, is reported and then treated as headless, not as
    // unset.
    if (choice != "" && choice != "x11") {
        std::fprintf(stderr, "kalix16 gui: KALIX16_GUI=%s is neither headless nor x11; using headless\n",
                     forced);
        return MakeHeadlessBackend();
    }
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        // A null result from MakeX11Backend means no display answered; an unset variable then
        // falls through to headless without a message.
        if (std::unique_ptr<Backend> x11 = MakeX11Backend(); x11 != nullptr) {
            return x11;
        }
    }
    if (choice == "x11") {
        std::fprintf(stderr, "kalix16 gui: KALIX16_GUI=x11 but no X display answers; using headless\n");
    }
    return MakeHeadlessBackend();
}

std::once_flag chosen;
Backend* current = nullptr;

} // namespace

std::unique_ptr<Backend> MakeHeadlessBackend() {
    return std::make_unique<HeadlessBackend>();
}

Backend& CurrentBackend() {
    std::call_once(chosen, [] { current = Choose().release(); }); // lives until the process ends
    return *current;
}

// A null top-level window is ignored, so callers need not check it first.
void NotifyWindowChanged(HWND topLevel) {
    if (topLevel != nullptr) {
        CurrentBackend().WindowChanged(topLevel);
    }
}

} // namespace kalix::gui
