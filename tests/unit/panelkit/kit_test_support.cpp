/*
 * Implements the KitTest fixture and its input helpers. SetUp clears scripted modal answers,
 * registers the generated pictures from the artwork folder and registers the kit's classes;
 * TearDown runs the base teardown, then unregisters the classes and clears the pictures and the
 * modal script. Mouse helpers turn client points into screen points, inject them, and pump after
 * each, so the window has handled the input before a test checks state.
 */
#include "kit_test_support.h"

namespace kalix::panelkit::testing {

void KitTest::SetUp() {
    GuiTest::SetUp();
    gui::ResetModalScript();
    // At least one picture must be registered, or every later bitmap lookup would fail.
    ASSERT_GT(RegisterArtwork(KALIX_ARTWORK_DIR), 0) << KALIX_ARTWORK_DIR;
    ASSERT_TRUE(Register(nullptr)) << GetLastError();
}

void KitTest::TearDown() {
    GuiTest::TearDown();
    Unregister();
    gui::ClearResources();
    gui::ResetModalScript();
}

// Owners sit at screen point (600, 100).
HWND KitTest::MakeOwner(Recorder& recorder, int width, int height) {
    return Make(recorder, 600, 100, width, height);
}

void KitTest::AddSolidBitmap(LPCWSTR name, int width, int height, uint32_t rgb) {
    // Multiplies in size_t so large sizes do not overflow int.
    std::vector<uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), rgb);
    ASSERT_TRUE(gui::AddBitmapResource(name, width, height, std::move(pixels)));
}

std::vector<gui::testing::Call> KitTest::Commands(const Recorder& recorder, WORD id) {
    std::vector<gui::testing::Call> commands;
    for (const gui::testing::Call& call : recorder.Calls()) {
        if (call.message == WM_COMMAND && LOWORD(call.wParam) == id) {
            commands.push_back(call);
        }
    }
    return commands;
}

namespace {
// Injected input is given in screen coordinates, so client points are converted for the window
// they belong to.
POINT ToScreen(HWND window, POINT client) {
    ClientToScreen(window, &client);
    return client;
}
} // namespace

void KitTest::Press(HWND window, POINT client) {
    gui::InjectMouseButton(gui::MouseButton::Left, true, ToScreen(window, client));
    Pump();
}

void KitTest::MoveTo(HWND window, POINT client) {
    gui::InjectMouseMove(ToScreen(window, client));
    Pump();
}

void KitTest::Release(HWND window, POINT client) {
    gui::InjectMouseButton(gui::MouseButton::Left, false, ToScreen(window, client));
    Pump();
}

// Moves to the thirds of the way and lands on the end point. From (0, 0) to (30, 9) this gives
// (10, 3), (20, 6), (30, 9), with integer division truncating.
void KitTest::Drag(HWND window, POINT from, POINT to) {
    Press(window, from);
    for (int step = 1; step <= 3; ++step) {
        MoveTo(window, POINT{from.x + (to.x - from.x) * step / 3, from.y + (to.y - from.y) * step / 3});
    }
    Release(window, to);
}

void KitTest::DragJacks(HWND window, const Jack& from, const Jack& to) {
    Drag(window, JackCentre(from), JackCentre(to));
}

void KitTest::Click(HWND window, POINT client) {
    Press(window, client);
    Release(window, client);
}

// Pumps after UpdateWindow so child windows finish their painting before the screenshot.
void KitTest::Snapshot(HWND window, const std::string& name) {
    UpdateWindow(window);
    Pump();
    Screenshot(window, name);
}

} // namespace kalix::panelkit::testing
