// The window system across threads: an invalidation from another thread wakes the
// window's thread for WM_PAINT, and drawing on two threads at once shares the object
// table safely.
#include "gui_test_support.h"

#include <atomic>
#include <thread>

namespace kalix::gui::testing {
namespace {

class GuiThreadsTest : public GuiTest {};

TEST_F(GuiThreadsTest, AnInvalidationFromAnotherThreadWakesTheWindowsThreadToPaint) {
    Recorder& recorder = NewRecorder();
    std::atomic<int> paints{0};
    PaintWith(recorder, [&](HWND, HDC dc, const PAINTSTRUCT&) {
        const RECT all{0, 0, 100, 100};
        FillRect(dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        ++paints;
    });
    const HWND window = Make(recorder, 0, 0, 40, 40);
    Pump();
    ASSERT_EQ(paints.load(), 1);

    std::thread other([window] {
        // Drawing of its own meanwhile, then the invalidation.
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP bitmap = CreateCompatibleBitmap(dc, 32, 32);
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
        for (int i = 0; i < 50; ++i) {
            const RECT part{0, 0, i % 32, 32};
            FillRect(dc, &part, reinterpret_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
            TextOutW(dc, 0, 0, u"x", 1);
        }
        SelectObject(dc, previous);
        DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
        DeleteDC(dc);
        InvalidateRect(window, nullptr, FALSE);
    });
    MSG message{};
    // Blocks until the other thread's invalidation makes a WM_PAINT.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
        if (message.message == WM_PAINT && paints.load() == 2) {
            break;
        }
    }
    other.join();
    EXPECT_EQ(paints.load(), 2);
    EXPECT_EQ(ClientPixel(window, 1, 1), RGB(0, 0, 0));
}

} // namespace
} // namespace kalix::gui::testing
