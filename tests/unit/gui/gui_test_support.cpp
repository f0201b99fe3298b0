/*
 * Builds the fixture that every window test here uses. SetUp picks the headless back end through
 * the environment before the base fixture starts, then registers kGuiClass with the recording
 * window procedure. TearDown lets the base fixture destroy leftover windows before it unregisters
 * that class. Make creates windows of the class and passes a Recorder along as the creation
 * parameter. Screenshot writes PNG files to the artefacts folder, and PaintWith gives a recorder a
 * WM_PAINT answer.
 */
#include "gui_test_support.h"

#include <cstdlib>
#include <filesystem>

namespace kalix::gui::testing {

void GuiTest::SetUp() {
    // This must run before UserTest::SetUp so that the back end it starts is the headless one; the
    // final 1 overwrites any value already set.
    setenv("KALIX16_GUI", "headless", 1);
    UserTest::SetUp();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = win32::testing::RecordingProc;
    // Win32 takes a system colour index plus one as a brush, and this background is what the erase
    // checks in the paint tests read back as white.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_WINDOW + 1));
    windowClass.lpszClassName = kGuiClass;
    ASSERT_NE(RegisterClassExW(&windowClass), 0) << GetLastError();
}

void GuiTest::TearDown() {
    UserTest::TearDown(); // destroys what the test left
    // Runs after the base tear-down because a class cannot be unregistered while windows of it
    // still exist.
    UnregisterClassW(kGuiClass, nullptr);
}

HWND GuiTest::Make(Recorder& recorder, int x, int y, int width, int height, DWORD style, HWND parent,
                   HMENU menuOrId) {
    // The recorder's address is passed as lpParam, so the recorder must outlive the window;
    // recorders from NewRecorder live in a deque until the fixture ends.
    return CreateWindowExW(0, kGuiClass, u"Gui test", style, x, y, width, height, parent, menuOrId, nullptr,
                           &recorder);
}

std::string GuiTest::Screenshot(HWND window, const std::string& name) {
    const std::string folder = KALIX_GUI_ARTIFACTS;
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name + ".png";
    // EXPECT rather than ASSERT so that a failed save is reported but the path is still returned
    // to the caller.
    EXPECT_TRUE(SaveWindowPng(window, path)) << path;
    return path;
}

void PaintWith(Recorder& recorder, std::function<void(HWND, HDC, const PAINTSTRUCT&)> draw) {
    // The lambda holds its own copy of draw, so the callback lives as long as the answer does.
    // Every message other than WM_PAINT gets nullopt and is left unanswered here.
    recorder.answer = [draw](HWND window, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message != WM_PAINT) {
            return std::nullopt;
        }
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        draw(window, dc, paint);
        // EndPaint after draw validates the update region, and returning 0 marks WM_PAINT as
        // handled, so no second paint follows.
        EndPaint(window, &paint);
        return 0;
    };
}

} // namespace kalix::gui::testing
