// Text through pango: fonts by face, height and weight, extents, alignment, colours
// and the background mode.
#include "platform/gui/gui_user.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Each test gets a fresh 200x40 memory bitmap selected into a compatible DC and cleared to white,
// so ink detection always starts from a known background.
class TextCanvas : public ::testing::Test {
protected:
    void SetUp() override {
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateCompatibleBitmap(dc_, 200, 40);
        // The bitmap that was selected before is kept so TearDown can put it back before deleting
        // the bitmap and the DC, which reverses SetUp's order.
        previousBitmap_ = SelectObject(dc_, reinterpret_cast<HGDIOBJ>(bitmap_));
        Clear();
    }
    void TearDown() override {
        SelectObject(dc_, previousBitmap_);
        DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap_));
        DeleteDC(dc_);
    }
    // InkColumns treats any pixel that is not pure white as ink, so tests call this between two
    // drawings to start the scan over.
    void Clear() {
        const RECT all{0, 0, 200, 40};
        FillRect(dc_, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    // The font is selected only for the measurement and the previous object is put back
    // afterwards, so the caller's selection is unchanged. The length is counted in char16_t code
    // units, and an empty string passes 0.
    SIZE Extent(HFONT font, const char16_t* text) {
        HGDIOBJ previous = SelectObject(dc_, reinterpret_cast<HGDIOBJ>(font));
        SIZE size{};
        EXPECT_TRUE(GetTextExtentPoint32W(dc_, text,
                                          static_cast<int>(std::char_traits<char16_t>::length(text)), &size));
        SelectObject(dc_, previous);
        return size;
    }
    // The columns holding non-white pixels: [first, last], or {INT_MAX, -1}.
    std::pair<int, int> InkColumns() {
        int first = INT_MAX;
        int last = -1;
        // Scans all 200x40 pixels. With no ink, first stays INT_MAX and last stays -1, so first <=
        // last is the test for whether anything was drawn.
        for (int x = 0; x < 200; ++x) {
            for (int y = 0; y < 40; ++y) {
                if (GetPixel(dc_, x, y) != RGB(255, 255, 255)) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
            }
        }
        return {first, last};
    }

    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previousBitmap_ = nullptr;
};

// Width, escapement, orientation and the style flags are all zero; only the height, the weight and
// the face name vary.
HFONT Arial(int height, int weight = FW_NORMAL) {
    return CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
}

TEST_F(TextCanvas, ExtentsFollowTheTextTheHeightAndTheWeight) {
    HFONT normal = Arial(-12);
    HFONT bold = Arial(-12, FW_BOLD);
    HFONT large = Arial(-24);
    // With the -12 font, "Hello" must be wider than 15 pixels and between 12 and 16 pixels high.
    const SIZE hello = Extent(normal, u"Hello");
    EXPECT_GT(hello.cx, 15);
    EXPECT_GE(hello.cy, 12);
    EXPECT_LE(hello.cy, 16);
    EXPECT_GT(Extent(normal, u"Hello, world").cx, hello.cx);
    EXPECT_GT(Extent(bold, u"Hello").cx, hello.cx);
    const SIZE doubled = Extent(large, u"Hello");
    // Going from -12 to -24 should roughly double both extents. A 4-pixel tolerance allows for
    // rounding: a 30-pixel width at 12 must land within 56..64 at 24.
    EXPECT_NEAR(doubled.cx, 2 * hello.cx, 4);
    EXPECT_NEAR(doubled.cy, 2 * hello.cy, 4);
    EXPECT_EQ(Extent(normal, u"").cx, 0);
    // The test created all three fonts, so it deletes all three.
    for (HFONT font : {normal, bold, large}) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    }
}

// The stock system font and a font created with the face name "System" must measure the same
// string identically.
TEST_F(TextCanvas, SystemAndUnknownFacesFallBackToAFixedFont) {
    HFONT system = reinterpret_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    HFONT named = CreateFontW(16, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"System");
    const SIZE a = Extent(system, u"Kalix16");
    const SIZE b = Extent(named, u"Kalix16");
    EXPECT_GT(a.cx, 0);
    EXPECT_EQ(a.cx, b.cx);
    EXPECT_EQ(a.cy, b.cy);
    DeleteObject(reinterpret_cast<HGDIOBJ>(named));
    // A face name longer than the structure holds is refused, not cut.
    EXPECT_EQ(
        CreateFontW(12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"A face name that is far too long for LOGFONT"),
        nullptr);
}

TEST_F(TextCanvas, CentredTextIsCentredOnItsReferencePoint) {
    HFONT font = Arial(-14);
    HGDIOBJ previous = SelectObject(dc_, reinterpret_cast<HGDIOBJ>(font));
    SetBkMode(dc_, TRANSPARENT);
    SetTextColor(dc_, RGB(0, 0, 0));
    SetTextAlign(dc_, TA_CENTER | TA_TOP);
    // With TA_CENTER the x passed (100) is the middle of the text, so the midpoint of the ink must
    // fall within 2 pixels of it.
    ASSERT_TRUE(TextOutW(dc_, 100, 5, u"Centre", -1));
    const auto [first, last] = InkColumns();
    // An ASSERT is used so that an empty drawing (first INT_MAX, last -1) stops the test before
    // the midpoint check.
    ASSERT_LE(first, last);
    EXPECT_NEAR((first + last) / 2.0, 100.0, 2.0);

    Clear();
    // With TA_RIGHT the x passed is the right edge, so the last ink column sits just left of 150,
    // at about 149.
    SetTextAlign(dc_, TA_RIGHT | TA_TOP);
    TextOutW(dc_, 150, 5, u"Right", -1);
    EXPECT_NEAR(InkColumns().second, 149, 2);
    SelectObject(dc_, previous);
    DeleteObject(reinterpret_cast<HGDIOBJ>(font));
}

TEST_F(TextCanvas, OpaqueModeFillsTheTextCellTransparentLeavesIt) {
    SetTextColor(dc_, RGB(0, 0, 255));
    SetBkColor(dc_, RGB(255, 0, 0));
    SetBkMode(dc_, OPAQUE);
    // In OPAQUE mode the whole text cell is filled with the red background, so (10,10) is red even
    // where no glyph touches it.
    TextOutW(dc_, 10, 10, u"ii", 2);
    EXPECT_EQ(GetPixel(dc_, 10, 10), RGB(255, 0, 0)); // the cell's corner is background
    Clear();
    SetBkMode(dc_, TRANSPARENT);
    TextOutW(dc_, 10, 10, u"ii", 2);
    // In TRANSPARENT mode the cell's corner stays white. The scan that follows looks for a blue
    // glyph pixel in the 20x20 area below and to the right of the origin.
    EXPECT_EQ(GetPixel(dc_, 10, 10), RGB(255, 255, 255));
    bool blueInk = false;
    for (int x = 10; x < 30 && !blueInk; ++x) {
        for (int y = 10; y < 30 && !blueInk; ++y) {
            const COLORREF c = GetPixel(dc_, x, y);
            // The loose thresholds accept blended pixels that are mostly blue, not only exact
            // RGB(0,0,255).
            blueInk = GetBValue(c) > 200 && GetRValue(c) < 100;
        }
    }
    EXPECT_TRUE(blueInk);
}

TEST_F(TextCanvas, DrawTextMeasuresCentresAndClipsToItsRectangle) {
    HFONT font = Arial(-12);
    HGDIOBJ previous = SelectObject(dc_, reinterpret_cast<HGDIOBJ>(font));
    RECT measured{0, 0, 0, 0};
    // With DT_CALCRECT the call only measures: it widens the rectangle to fit the text and returns
    // its height.
    const int height = DrawTextW(dc_, u"&File", -1, &measured, DT_CALCRECT | DT_SINGLELINE);
    SIZE plain{};
    GetTextExtentPoint32W(dc_, u"File", 4, &plain);
    EXPECT_EQ(measured.right, plain.cx); // the mnemonic's ampersand is not drawn
    EXPECT_EQ(height, plain.cy);
    EXPECT_EQ(InkColumns().second, -1); // measuring draws nothing

    SetBkMode(dc_, TRANSPARENT);
    RECT box{50, 0, 150, 40};
    // DT_CENTER and DT_VCENTER centre the text in the 50..150 box, so the midpoint of the ink
    // should land near column 100.
    DrawTextW(dc_, u"Mid", -1, &box, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    const auto [first, last] = InkColumns();
    EXPECT_NEAR((first + last) / 2.0, 100.0, 2.0);

    Clear();
    RECT narrow{10, 0, 20, 40};
    // Without DT_NOCLIP the drawing is clipped to the 10..20 box, so no ink may pass column 19
    // even though the text is far wider.
    DrawTextW(dc_, u"Much longer than ten pixels", -1, &narrow, DT_SINGLELINE);
    EXPECT_LE(InkColumns().second, 19);
    SelectObject(dc_, previous);
    DeleteObject(reinterpret_cast<HGDIOBJ>(font));
}

} // namespace
