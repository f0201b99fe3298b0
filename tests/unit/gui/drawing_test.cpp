// Drawing on memory device contexts: pens, joins, Béziers, rectangles, fills, blits,
// and what a missing or deleted object does (nothing, without crashing).
#include "platform/gui/gui_user.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Canvas fills with white, so kWhite marks a pixel nothing was drawn on.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

// A memory DC over a white bitmap of its own.
class Canvas {
public:
    // dc_ is declared before bitmap_, so it exists when the bitmap is made compatible with it;
    // that declaration order must stay. The bitmap is selected in and filled white, and previous_
    // keeps the DC's own bitmap.
    Canvas(int width, int height)
        : dc_(CreateCompatibleDC(nullptr)), bitmap_(CreateCompatibleBitmap(dc_, width, height)) {
        previous_ = SelectObject(dc_, reinterpret_cast<HGDIOBJ>(bitmap_));
        const RECT all{0, 0, width, height};
        FillRect(dc_, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    ~Canvas() {
        // The DC's original bitmap is selected back first, since a bitmap still selected into a DC
        // cannot be deleted.
        SelectObject(dc_, previous_);
        DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap_));
        DeleteDC(dc_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    HDC dc() const { return dc_; }
    HBITMAP bitmap() const { return bitmap_; }

private:
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ previous_;
};

// Selects an object for the scope and deletes it afterwards.
class Selected {
public:
    // Takes ownership of object. previous_ is initialised last, by the selection itself, following
    // the member declaration order. The destructor reselects previous_ before DeleteObject, so the
    // delete is not refused for an object still in use.
    Selected(HDC dc, HGDIOBJ object) : dc_(dc), object_(object), previous_(SelectObject(dc, object)) {}
    ~Selected() {
        SelectObject(dc_, previous_);
        DeleteObject(object_);
    }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC dc_;
    HGDIOBJ object_;
    HGDIOBJ previous_;
};

// A solid-brush pen from ExtCreatePen; it is null when the style, width and brush are refused, as
// ACosmeticPenOfAnotherWidthIsRefused shows.
HGDIOBJ Pen(DWORD style, DWORD width, COLORREF color) {
    const LOGBRUSH brush{BS_SOLID, color, 0};
    return reinterpret_cast<HGDIOBJ>(ExtCreatePen(style, width, &brush, 0, nullptr));
}

TEST(GdiLines, AOnePixelLineLeavesOutItsLastPixel) {
    Canvas canvas(20, 20);
    Selected pen(canvas.dc(), reinterpret_cast<HGDIOBJ>(CreatePen(PS_SOLID, 1, kRed)));
    // The line runs from (2,5) to (10,5). Pixels x 2 through 9 are drawn, the end point (10,5) is
    // not, and rows 4 and 6 stay white.
    MoveToEx(canvas.dc(), 2, 5, nullptr);
    ASSERT_TRUE(LineTo(canvas.dc(), 10, 5));
    EXPECT_EQ(GetPixel(canvas.dc(), 2, 5), kRed);
    EXPECT_EQ(GetPixel(canvas.dc(), 9, 5), kRed);
    EXPECT_EQ(GetPixel(canvas.dc(), 10, 5), kWhite);
    EXPECT_EQ(GetPixel(canvas.dc(), 5, 4), kWhite);
    EXPECT_EQ(GetPixel(canvas.dc(), 5, 6), kWhite);
    // The current position moved to the end.
    POINT previous{};
    // MoveToEx returns the old current position, which LineTo left at its end point.
    MoveToEx(canvas.dc(), 0, 0, &previous);
    EXPECT_EQ(previous.x, 10);
    EXPECT_EQ(previous.y, 5);
}

TEST(GdiLines, AGeometricPenIsAsWideAsAsked) {
    Canvas canvas(40, 40);
    Selected pen(canvas.dc(), Pen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, 5, kBlue));
    MoveToEx(canvas.dc(), 5, 20, nullptr);
    LineTo(canvas.dc(), 35, 20);
    // A 5-pixel pen centred on y = 20 covers rows 18 to 22 and nothing at 17 or 23.
    for (int y = 18; y <= 22; ++y) {
        EXPECT_EQ(GetPixel(canvas.dc(), 20, y), kBlue) << y;
    }
    EXPECT_EQ(GetPixel(canvas.dc(), 20, 17), kWhite);
    EXPECT_EQ(GetPixel(canvas.dc(), 20, 23), kWhite);
    EXPECT_EQ(GetPixel(canvas.dc(), 3, 20), kWhite); // flat ends stop at the end points
}

// A right angle drawn 9 pixels wide: a mitred corner fills the outer corner square,
// a bevelled one cuts it off diagonally.
TEST(GdiLines, BevelJoinsCutTheOuterCornerThatMiterJoinsFill) {
    // The corner is at (30,30) and the pen is 9 pixels wide, so the strokes reach about 4 pixels
    // past it and the outer corner square runs to about (34,34). A bevel cuts that square along
    // the line from (34,30) to (30,34), where x + y = 64. (33,33), with 66, lies beyond the cut;
    // (31,31), with 62, lies inside it.
    const POINT corner[] = {{10, 30}, {30, 30}, {30, 10}};
    struct Case {
        DWORD join;
        COLORREF expected;
    };
    for (const Case& c : {Case{PS_JOIN_MITER, kBlue}, Case{PS_JOIN_BEVEL, kWhite}}) {
        Canvas canvas(50, 50);
        Selected pen(canvas.dc(), Pen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT | c.join, 9, kBlue));
        ASSERT_TRUE(Polyline(canvas.dc(), corner, 3));
        EXPECT_EQ(GetPixel(canvas.dc(), 33, 33), c.expected) << c.join;
        EXPECT_EQ(GetPixel(canvas.dc(), 31, 31), kBlue); // the inside of the joint
    }
}

TEST(GdiLines, ACosmeticPenOfAnotherWidthIsRefused) {
    const LOGBRUSH brush{BS_SOLID, kRed, 0};
    // A cosmetic pen must be 1 pixel wide, and a geometric pen needs a brush.
    EXPECT_EQ(ExtCreatePen(PS_COSMETIC | PS_SOLID, 3, &brush, 0, nullptr), nullptr);
    EXPECT_EQ(ExtCreatePen(PS_GEOMETRIC | PS_SOLID, 3, nullptr, 0, nullptr), nullptr);
}

TEST(GdiBezier, ACubicSegmentPassesThroughItsEndsAndItsMidpoint) {
    Canvas canvas(100, 60);
    Selected pen(canvas.dc(), Pen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND, 3, kRed));
    // The curve at t = 1/2 is (P0 + 3 P1 + 3 P2 + P3) / 8, so x = (10 + 30 + 270 + 90) / 8 = 50
    // and y = (50 + 30 + 30 + 50) / 8 = 20. With a 3-pixel pen, (50,16) lies above the stroke.
    const POINT points[] = {{10, 50}, {10, 10}, {90, 10}, {90, 50}};
    ASSERT_TRUE(PolyBezier(canvas.dc(), points, 4));
    EXPECT_EQ(GetPixel(canvas.dc(), 10, 50), kRed);
    EXPECT_EQ(GetPixel(canvas.dc(), 90, 50), kRed);
    EXPECT_EQ(GetPixel(canvas.dc(), 50, 20), kRed); // B(1/2) = (50, 20)
    EXPECT_EQ(GetPixel(canvas.dc(), 50, 16), kWhite);
    EXPECT_EQ(GetPixel(canvas.dc(), 10, 10), kWhite); // the control points are not on the curve
    EXPECT_EQ(GetPixel(canvas.dc(), 50, 50), kWhite);
}

TEST(GdiBezier, APointCountThatIsNotOnePlusThreeSegmentsIsRefused) {
    Canvas canvas(10, 10);
    const POINT points[7] = {};
    // A valid count is 1 + 3n with n at least 1, that is 4, 7, 10 and so on; the 7 zeroed points
    // make two segments. Null points are refused even with a valid count.
    for (DWORD count : {0u, 1u, 3u, 5u, 6u}) {
        EXPECT_FALSE(PolyBezier(canvas.dc(), points, count)) << count;
    }
    EXPECT_TRUE(PolyBezier(canvas.dc(), points, 7));
    EXPECT_FALSE(PolyBezier(canvas.dc(), nullptr, 4));
}

TEST(GdiShapes, RectangleFramesWithThePenAndFillsWithTheBrushExcludingRightAndBottom) {
    Canvas canvas(20, 20);
    Selected pen(canvas.dc(), reinterpret_cast<HGDIOBJ>(CreatePen(PS_SOLID, 1, kRed)));
    Selected brush(canvas.dc(), reinterpret_cast<HGDIOBJ>(CreateSolidBrush(kBlue)));
    // The pen frames x 2 to 9 and y 2 to 7. The right edge 10 and the bottom edge 8 are not drawn,
    // and the inside is filled with the brush.
    ASSERT_TRUE(Rectangle(canvas.dc(), 2, 2, 10, 8));
    EXPECT_EQ(GetPixel(canvas.dc(), 2, 2), kRed);
    EXPECT_EQ(GetPixel(canvas.dc(), 9, 7), kRed);
    EXPECT_EQ(GetPixel(canvas.dc(), 5, 5), kBlue);
    EXPECT_EQ(GetPixel(canvas.dc(), 10, 5), kWhite);
    EXPECT_EQ(GetPixel(canvas.dc(), 5, 8), kWhite);
}

TEST(GdiShapes, FillRectTakesSystemColourIndexesPlusOne) {
    Canvas canvas(10, 10);
    const RECT area{0, 0, 5, 5};
    ASSERT_TRUE(
        FillRect(canvas.dc(), &area, reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_BTNFACE + 1))));
    EXPECT_EQ(GetPixel(canvas.dc(), 4, 4), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(GetPixel(canvas.dc(), 5, 5), kWhite);
    // 0x7777 in place of a brush is refused with a return of 0.
    EXPECT_EQ(FillRect(canvas.dc(), &area, reinterpret_cast<HBRUSH>(static_cast<intptr_t>(0x7777))), 0);
}

TEST(GdiBlits, BitBltCopiesAndStretchBltScalesBetweenMemoryContexts) {
    Canvas source(4, 4);
    const RECT quarter{0, 0, 2, 2};
    HBRUSH red = CreateSolidBrush(kRed);
    // Only the top-left 2 x 2 pixels of the 4 x 4 source are red. The brush can be deleted at once
    // because FillRect never selects it into the DC.
    FillRect(source.dc(), &quarter, red);
    DeleteObject(reinterpret_cast<HGDIOBJ>(red));

    Canvas target(20, 20);
    // Copied to (10,10), the red quarter covers 10 to 11, so (11,11) is red and (12,12) white.
    ASSERT_TRUE(BitBlt(target.dc(), 10, 10, 4, 4, source.dc(), 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(target.dc(), 11, 11), kRed);
    EXPECT_EQ(GetPixel(target.dc(), 12, 12), kWhite);

    // Scaling 4 x 4 to 8 x 8 doubles each pixel, so red covers 0 to 3 and (4,4) is white. (8,8)
    // lies outside both blits and is still white.
    ASSERT_TRUE(StretchBlt(target.dc(), 0, 0, 8, 8, source.dc(), 0, 0, 4, 4, SRCCOPY));
    EXPECT_EQ(GetPixel(target.dc(), 3, 3), kRed); // the 2 x 2 red quarter became 4 x 4
    EXPECT_EQ(GetPixel(target.dc(), 4, 4), kWhite);
    EXPECT_EQ(GetPixel(target.dc(), 8, 8), kWhite); // nothing beyond the target rectangle
}

TEST(GdiBlits, RasterOperationsCombineSourceAndTarget) {
    Canvas source(2, 1);
    SetPixel(source.dc(), 0, 0, RGB(0, 0, 255));
    SetPixel(source.dc(), 1, 0, RGB(0, 255, 0));
    Canvas target(2, 1);
    SetPixel(target.dc(), 0, 0, RGB(255, 0, 0));
    SetPixel(target.dc(), 1, 0, RGB(0, 255, 255));
    // SRCPAINT is bitwise OR: red (255,0,0) OR blue (0,0,255) gives (255,0,255). SRCAND is AND:
    // (255,0,255) AND blue gives blue. At x = 1, (0,255,255) ORed and then ANDed with green gives
    // green.
    ASSERT_TRUE(BitBlt(target.dc(), 0, 0, 2, 1, source.dc(), 0, 0, SRCPAINT));
    EXPECT_EQ(GetPixel(target.dc(), 0, 0), RGB(255, 0, 255));
    ASSERT_TRUE(BitBlt(target.dc(), 0, 0, 2, 1, source.dc(), 0, 0, SRCAND));
    EXPECT_EQ(GetPixel(target.dc(), 0, 0), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(target.dc(), 1, 0), RGB(0, 255, 0));
    // An unknown raster operation code is refused.
    EXPECT_FALSE(BitBlt(target.dc(), 0, 0, 2, 1, source.dc(), 0, 0, 0x12345678));
}

TEST(GdiBlits, OverlappingBlitWithinOneSurfaceReadsThePixelsAsTheyWere) {
    Canvas canvas(6, 1);
    for (int x = 0; x < 3; ++x) {
        SetPixel(canvas.dc(), x, 0, RGB(static_cast<BYTE>(10 * (x + 1)), 0, 0));
    }
    // Pixels 0 to 2 are copied one place right, onto 1 to 3 of the same row. Writing while reading
    // left to right would smear 10 over all three, so the expected 10, 20, 30 shows the source is
    // read as it was before the copy.
    ASSERT_TRUE(BitBlt(canvas.dc(), 1, 0, 3, 1, canvas.dc(), 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(canvas.dc(), 1, 0), RGB(10, 0, 0));
    EXPECT_EQ(GetPixel(canvas.dc(), 2, 0), RGB(20, 0, 0));
    EXPECT_EQ(GetPixel(canvas.dc(), 3, 0), RGB(30, 0, 0));
}

TEST(GdiObjects, MissingAndDeletedObjectsDrawNothingAndFailCleanly) {
    Canvas target(4, 4);
    // A null bitmap selects nothing; a fresh memory DC (1 x 1) blits nothing visible.
    HDC empty = CreateCompatibleDC(nullptr);
    // Selecting a null object returns null and changes nothing. The fresh DC still has only its 1
    // x 1 default bitmap, so the blit succeeds with no visible change.
    EXPECT_EQ(SelectObject(empty, nullptr), nullptr);
    EXPECT_TRUE(BitBlt(target.dc(), 0, 0, 4, 4, empty, 0, 0, SRCCOPY));
    DeleteDC(empty);
    // After DeleteDC the handle is dead, so blits, pixel reads and drawing on it all fail.
    EXPECT_FALSE(BitBlt(target.dc(), 0, 0, 4, 4, empty, 0, 0, SRCCOPY)); // a deleted DC
    EXPECT_EQ(GetPixel(empty, 0, 0), CLR_INVALID);
    EXPECT_FALSE(Rectangle(empty, 0, 0, 2, 2));

    // An object selected into a DC is not deleted from under it.
    HBRUSH brush = CreateSolidBrush(kBlue);
    HGDIOBJ previous = SelectObject(target.dc(), reinterpret_cast<HGDIOBJ>(brush));
    // A brush selected into a DC cannot be deleted. Once deselected it deletes, a second delete
    // fails, and the dead handle cannot be selected.
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(brush)));
    SelectObject(target.dc(), previous);
    EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(brush)));
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(brush)));
    EXPECT_EQ(SelectObject(target.dc(), reinterpret_cast<HGDIOBJ>(brush)), nullptr);
    // Deleting a stock object reports success but leaves the object usable.
    EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH))); // stock objects stay
    EXPECT_NE(GetObjectType(GetStockObject(WHITE_BRUSH)), 0u);
}

TEST(GdiObjects, BitmapsReportTheirSizeAndRefuseImpossibleOnes) {
    HBITMAP bitmap = CreateCompatibleBitmap(nullptr, 37, 21);
    BITMAP info{};
    ASSERT_EQ(GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), sizeof info, &info),
              static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmWidth, 37);
    EXPECT_EQ(info.bmHeight, 21);
    // GetObjectW needs room for a whole BITMAP; one byte less returns 0.
    EXPECT_EQ(GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), sizeof info - 1, &info), 0);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    // Negative and overly large sizes are refused with null.
    EXPECT_EQ(CreateCompatibleBitmap(nullptr, -1, 5), nullptr);
    EXPECT_EQ(CreateCompatibleBitmap(nullptr, 20000, 5), nullptr);

    // 24-bit bottom-up rows padded to 4 bytes, blue-green-red.
    const BYTE pixels[] = {0, 0, 255, 0, 255, 0, 0, 0};
    bitmap = CreateBitmap(1, 2, 1, 24, pixels);
    ASSERT_NE(bitmap, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
    EXPECT_EQ(GetPixel(dc, 0, 1), kRed); // the first row in memory is the bottom one
    EXPECT_EQ(GetPixel(dc, 0, 0), kBlue);
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
}

TEST(GdiContexts, SaveAndRestoreBringBackSelectionsAndModes) {
    Canvas canvas(4, 4);
    const int saved = SaveDC(canvas.dc());
    ASSERT_GT(saved, 0);
    SetTextColor(canvas.dc(), kRed);
    SetBkMode(canvas.dc(), TRANSPARENT);
    HGDIOBJ pen = reinterpret_cast<HGDIOBJ>(CreatePen(PS_SOLID, 1, kRed));
    SelectObject(canvas.dc(), pen);
    // The pen is selected after SaveDC, so it cannot be deleted until RestoreDC reselects the
    // saved pen.
    EXPECT_FALSE(DeleteObject(pen));
    ASSERT_TRUE(RestoreDC(canvas.dc(), saved));
    // RestoreDC brings back the text colour and background mode of the save, the defaults black
    // and OPAQUE.
    EXPECT_EQ(GetTextColor(canvas.dc()), RGB(0, 0, 0));
    EXPECT_EQ(GetBkMode(canvas.dc()), OPAQUE);
    EXPECT_TRUE(DeleteObject(pen));
    // The restore uses up the saved state, so restoring to the same level again fails.
    EXPECT_FALSE(RestoreDC(canvas.dc(), saved));
}

TEST(GdiContexts, IntersectClipRectBoundsDrawing) {
    Canvas canvas(10, 10);
    IntersectClipRect(canvas.dc(), 2, 2, 4, 4);
    const RECT all{0, 0, 10, 10};
    FillRect(canvas.dc(), &all, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    RECT box{};
    // 2 is SIMPLEREGION: the clip is the single rectangle from 2 to 4.
    EXPECT_EQ(GetClipBox(canvas.dc(), &box), 2);
    EXPECT_EQ(box.left, 2);
    EXPECT_EQ(box.right, 4);
    // GetPixel outside the clip region returns CLR_INVALID rather than the white underneath;
    // inside it, the black fill landed.
    EXPECT_EQ(GetPixel(canvas.dc(), 1, 1), CLR_INVALID); // outside the clip
    EXPECT_EQ(GetPixel(canvas.dc(), 3, 3), RGB(0, 0, 0));
}

} // namespace
