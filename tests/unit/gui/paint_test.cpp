// Painting windows: when WM_PAINT and WM_ERASEBKGND come, what BeginPaint clips to,
// children drawn over their parent, and screenshots of the result.
#include "gui_test_support.h"

#include <fstream>

namespace kalix::gui::testing {
namespace {

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kWhite = RGB(255, 255, 255);

class PaintTest : public GuiTest {};

// A fresh brush is made and deleted on each call, so repeated fills leak no GDI objects.
void Fill(HDC dc, RECT rect, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &rect, brush);
    DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
}

TEST_F(PaintTest, AShownWindowIsErasedThenPaintedOnceAfterThePostedMessages) {
    Recorder& recorder = NewRecorder();
    PaintWith(recorder, [](HWND, HDC, const PAINTSTRUCT&) {});
    // The window is created without WS_VISIBLE and shown only after that.
    const HWND window = Make(recorder, 0, 0, 40, 30, WS_POPUP);
    ASSERT_NE(window, nullptr) << GetLastError();
    ShowWindow(window, SW_SHOW);
    PostMessageW(window, WM_USER, 0, 0);
    // The posted WM_USER is still queued, so it survives Clear while the messages from showing are
    // dropped.
    recorder.Clear();
    Pump();
    // WM_PAINT is produced only once the posted messages are handled, and WM_ERASEBKGND follows
    // because BeginPaint sends it inside the paint.
    EXPECT_EQ(recorder.Messages({WM_USER, WM_PAINT, WM_ERASEBKGND}),
              (std::vector<UINT>{WM_USER, WM_PAINT, WM_ERASEBKGND}));
    EXPECT_EQ(ClientPixel(window, 5, 5), kWhite); // the class brush erased it

    recorder.Clear();
    Pump();
    EXPECT_EQ(recorder.Count(WM_PAINT), 0u); // painted: nothing left to paint
}

TEST_F(PaintTest, InvalidationsMergeIntoOnePaintAndUpdateWindowPaintsAtOnce) {
    Recorder& recorder = NewRecorder();
    RECT painted{};
    PaintWith(recorder, [&](HWND, HDC, const PAINTSTRUCT& paint) { painted = paint.rcPaint; });
    const HWND window = Make(recorder, 0, 0, 100, 100);
    Pump();
    recorder.Clear();
    const RECT a{10, 10, 20, 20};
    const RECT b{50, 40, 60, 45};
    InvalidateRect(window, &a, FALSE);
    InvalidateRect(window, &b, FALSE);
    Pump();
    EXPECT_EQ(recorder.Count(WM_PAINT), 1u);
    EXPECT_EQ(recorder.Count(WM_ERASEBKGND), 0u);
    // The two invalid rectangles merge into their bounding box: left and top from a (10, 10),
    // right and bottom from b (60, 45). With FALSE for erase, no WM_ERASEBKGND is sent.
    EXPECT_EQ(painted.left, 10);
    EXPECT_EQ(painted.top, 10);
    EXPECT_EQ(painted.right, 60);
    EXPECT_EQ(painted.bottom, 45);

    recorder.Clear();
    const RECT big{-50, -50, 500, 500};
    InvalidateRect(window, &big, TRUE);
    UpdateWindow(window); // sends, without a message loop
    EXPECT_EQ(recorder.Messages({WM_PAINT, WM_ERASEBKGND}), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
    EXPECT_EQ(painted.left, 0); // cut to the client area
    EXPECT_EQ(painted.right, 100);
    RECT left{};
    // After the paint, no update area is left.
    EXPECT_FALSE(GetUpdateRect(window, &left, FALSE));
}

TEST_F(PaintTest, PaintingNeverReachesBeyondTheUpdateAreaOrTheClientArea) {
    Recorder& recorder = NewRecorder();
    PaintWith(recorder, [](HWND, HDC dc, const PAINTSTRUCT&) {
        Fill(dc, RECT{-100, -100, 1000, 1000}, kRed);
    });
    // The window is 60x50 at (10, 10) and has a border and a caption, so its frame surrounds a
    // smaller client area.
    const HWND window = Make(recorder, 10, 10, 60, 50, WS_POPUP | WS_BORDER | WS_CAPTION | WS_VISIBLE);
    Pump();
    EXPECT_EQ(ClientPixel(window, 0, 0), kRed);
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(ClientPixel(window, client.right - 1, client.bottom - 1), kRed);
    HDC whole = GetWindowDC(window);
    EXPECT_NE(GetPixel(whole, 0, 0), kRed); // the frame is not the client's to draw on
    // (0, 0) and (59, 49) in window coordinates are the outermost frame pixels.
    EXPECT_NE(GetPixel(whole, 59, 49), kRed);
    ReleaseDC(window, whole);

    // Only the invalid part is repainted.
    PaintWith(recorder, [](HWND, HDC dc, const PAINTSTRUCT&) {
        Fill(dc, RECT{-100, -100, 1000, 1000}, kBlue);
    });
    const RECT part{5, 5, 10, 10};
    // FALSE keeps the old red outside the invalid rectangle: (7, 7) falls inside 5..10, while (12,
    // 12) does not.
    InvalidateRect(window, &part, FALSE);
    Pump();
    EXPECT_EQ(ClientPixel(window, 7, 7), kBlue);
    EXPECT_EQ(ClientPixel(window, 12, 12), kRed);
    Screenshot(window, "paint_clipped");
}

TEST_F(PaintTest, ChildrenPaintOverTheirParentAndGiveTheirPlaceBackWhenHidden) {
    Recorder& parentRecorder = NewRecorder();
    Recorder& childRecorder = NewRecorder();
    PaintWith(parentRecorder, [](HWND, HDC dc, const PAINTSTRUCT&) {
        Fill(dc, RECT{0, 0, 1000, 1000}, kRed);
    });
    PaintWith(childRecorder, [](HWND, HDC dc, const PAINTSTRUCT&) {
        Fill(dc, RECT{-50, -50, 1000, 1000}, kBlue);
    });
    const HWND parent = Make(parentRecorder, 0, 0, 100, 80);
    const HWND child = Make(childRecorder, 20, 10, 30, 20, WS_CHILD | WS_VISIBLE, parent);
    ASSERT_NE(child, nullptr) << GetLastError();
    Pump();
    EXPECT_EQ(ClientPixel(parent, 25, 15), kBlue);
    // The child covers x 20..49 and y 10..29, so (25, 15) lies inside it, while 19 and 50 lie just
    // outside.
    EXPECT_EQ(ClientPixel(parent, 19, 15), kRed); // the child stays inside its own rectangle
    EXPECT_EQ(ClientPixel(parent, 50, 15), kRed);
    EXPECT_EQ(ClientPixel(child, 0, 0), kBlue);

    // The parent repaints over the child: the child repaints on top again.
    InvalidateRect(parent, nullptr, FALSE);
    Pump();
    EXPECT_EQ(ClientPixel(parent, 25, 15), kBlue);

    ShowWindow(child, SW_HIDE);
    Pump();
    EXPECT_EQ(ClientPixel(parent, 25, 15), kRed);
    // A hidden child gives CLR_INVALID for its client pixels.
    EXPECT_EQ(ClientPixel(child, 0, 0), CLR_INVALID);

    // A destroyed child gives its place back too.
    ShowWindow(child, SW_SHOW);
    Pump();
    EXPECT_EQ(ClientPixel(parent, 25, 15), kBlue);
    DestroyWindow(child);
    Pump();
    EXPECT_EQ(ClientPixel(parent, 25, 15), kRed);
}

TEST_F(PaintTest, AWindowThatDoesNotPaintIsValidatedByDefaultHandling) {
    Recorder& recorder = NewRecorder(); // no answer: DefWindowProcW does BeginPaint/EndPaint
    const HWND window = Make(recorder, 0, 0, 20, 20);
    Pump();
    EXPECT_EQ(recorder.Count(WM_PAINT), 1u);
    EXPECT_EQ(ClientPixel(window, 1, 1), kWhite);
    EXPECT_FALSE(GetUpdateRect(window, nullptr, FALSE));
}

TEST_F(PaintTest, ScreenshotsAreWrittenAsPng) {
    Recorder& recorder = NewRecorder();
    PaintWith(recorder, [](HWND, HDC dc, const PAINTSTRUCT&) { Fill(dc, RECT{0, 0, 10, 10}, kBlue); });
    const HWND window = Make(recorder, 0, 0, 40, 30, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    SetWindowTextW(window, u"Screenshot");
    Pump();
    const std::string path = Screenshot(window, "paint_screenshot");
    std::ifstream file(path, std::ios::binary);
    char magic[8] = {};
    file.read(magic, sizeof magic);
    // Bytes 1 to 3 of the PNG signature spell "PNG".
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    // This handle belongs to no window the test created, so saving fails.
    EXPECT_FALSE(SaveWindowPng(reinterpret_cast<HWND>(0x1234), path));
}

TEST_F(PaintTest, GettingADcForAnUnknownWindowFails) {
    EXPECT_EQ(GetDC(reinterpret_cast<HWND>(0x1234)), nullptr);
    // GetDC sets this error for the handle that no window owns, and BeginPaint and InvalidateRect
    // fail on the same handle.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    PAINTSTRUCT paint{};
    EXPECT_EQ(BeginPaint(reinterpret_cast<HWND>(0x1234), &paint), nullptr);
    EXPECT_FALSE(InvalidateRect(reinterpret_cast<HWND>(0x1234), nullptr, TRUE));
}

} // namespace
} // namespace kalix::gui::testing
