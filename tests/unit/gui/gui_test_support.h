// Shared pieces of the window system tests: a fixture on the headless back end with a
// window class that records its messages (CS_DBLCLKS, white background), painting
// through a callback, and screenshots saved as build artefacts.
#pragma once

#include "platform/gui/gui_user.h"
#include "platform/gui/screen.h"
#include "tests/unit/win32_user/user_test_support.h"

#include <deque>
#include <functional>
#include <string>

namespace kalix::gui::testing {

using win32::testing::Call;
using win32::testing::Pump;
using win32::testing::Recorder;

class GuiTest : public win32::testing::UserTest {
protected:
    static constexpr const char16_t* kGuiClass = u"KxGuiTestClass";

    void SetUp() override;
    void TearDown() override;

    // A visible window of kGuiClass; top-level unless `parent` is given with WS_CHILD.
    HWND Make(Recorder& recorder, int x, int y, int width, int height, DWORD style = WS_POPUP | WS_VISIBLE,
              HWND parent = nullptr, HMENU menuOrId = nullptr);
    // A recorder that outlives the windows (they are destroyed in TearDown).
    Recorder& NewRecorder() { return recorders_.emplace_back(); }
    // Saves the window as build/artifacts/gui/<name>.png; returns the path.
    std::string Screenshot(HWND window, const std::string& name);

private:
    std::deque<Recorder> recorders_;
};

// Makes the recorder paint with `draw` between BeginPaint and EndPaint.
void PaintWith(Recorder& recorder, std::function<void(HWND, HDC, const PAINTSTRUCT&)> draw);

} // namespace kalix::gui::testing
