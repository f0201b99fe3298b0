// The kit's registration, bitmap cache, fonts and its two-state button and label.
#include "kit_test_support.h"
#include "panelkit/controls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kalix::panelkit::testing {
namespace {

// The test pictures' colours as 0xRRGGBB pixel words for AddSolidBitmap, and the same colours as
// COLORREF values, which RGB packs with red in the low byte; pixels read back are compared with
// the COLORREF forms.
constexpr uint32_t kRed = 0xD02020;
constexpr uint32_t kBlue = 0x2040D0;
constexpr COLORREF kRedPixel = RGB(0xD0, 0x20, 0x20);
constexpr COLORREF kBluePixel = RGB(0x20, 0x40, 0xD0);

// Counts message boxes captioned NotFound whose text is exactly this name. Tests use it to check
// that a missing picture is reported once.
size_t NotFoundBoxes(const std::u16string& name) {
    size_t count = 0;
    for (const gui::ModalRecord& record : gui::ModalRecords()) {
        if (record.kind == gui::ModalKind::MessageBox && record.caption == u"NotFound" &&
            record.text == name) {
            ++count;
        }
    }
    return count;
}

using KitRegistrationTest = KitTest;

// Each of the kClassCount classes must be global and redraw on horizontal and vertical resize.
// Only the four value controls may take double-clicks, and each class has 4 bytes of window extra.
// Font indices 0 and 1 must be 14-high normal-weight Arial, and index 2 has no font.
TEST_F(KitRegistrationTest, SixteenClassesWithTheirStylesAndTwoArialFonts) {
    const char16_t* const valueControls[] = {kSliderClass, kDoubleSliderClass, kRotaryClass, kKnobClass};
    const char16_t* const classes[kClassCount] = {
        kToggleClass, kSmallTextClass, kLweaveAdvanceClass, kOutputRoutingClass,
        kLweaveClass, kSliderClass,    kDoubleSliderClass,  kRotaryClass,
        kKnobClass,   kDigitClass,     kPeakClass,          kPeakMonoClass,
        kState3Class, kState4Class,    kTextButtonClass,    kTextBitmapButtonClass};
    for (const char16_t* name : classes) {
        WNDCLASSEXW info{};
        info.cbSize = sizeof info;
        // On failure the message shows the class name's first three characters narrowed to char.
        ASSERT_TRUE(GetClassInfoExW(nullptr, name, &info)) << std::string(name, name + 3);
        EXPECT_EQ(info.style & (CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW),
                  CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW);
        bool valueControl = false;
        for (const char16_t* value : valueControls) {
            valueControl = valueControl || value == name;
        }
        EXPECT_EQ((info.style & CS_DBLCLKS) != 0, valueControl);
        EXPECT_EQ(info.cbWndExtra, 4);
    }
    for (int which = 0; which < 2; ++which) {
        LOGFONTW font{};
        ASSERT_EQ(GetObjectW(reinterpret_cast<HGDIOBJ>(KitFont(which)), sizeof font, &font),
                  int(sizeof font));
        EXPECT_EQ(std::u16string(font.lfFaceName), u"Arial");
        EXPECT_EQ(font.lfHeight, 14);
        EXPECT_EQ(font.lfWeight, 400);
    }
    EXPECT_EQ(KitFont(2), nullptr);
}

using BitmapCacheTest = KitTest;

// After ClearResources the name can no longer be loaded, so getting the same handle back proves it
// came from the cache. The handle must still be a live bitmap.
TEST_F(BitmapCacheTest, ANameIsLoadedOnceAndKeptByTheCache) {
    const HBITMAP first = GetBitmap(nullptr, u"LW_JAK_N");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(BitmapSize(first).cx, 10);
    // With the resource gone, only a cached bitmap can still answer.
    gui::ClearResources();
    EXPECT_EQ(GetBitmap(nullptr, u"LW_JAK_N"), first);
    EXPECT_EQ(GetObjectType(reinterpret_cast<HGDIOBJ>(first)), OBJ_BITMAP);
}

// The first miss shows one NotFound box; the second miss is answered without another box.
TEST_F(BitmapCacheTest, AMissingNameShowsNotFoundOnceThenNothing) {
    EXPECT_EQ(GetBitmap(nullptr, u"NO_SUCH_PICTURE"), nullptr);
    EXPECT_EQ(GetBitmap(nullptr, u"NO_SUCH_PICTURE"), nullptr);
    EXPECT_EQ(NotFoundBoxes(u"NO_SUCH_PICTURE"), 1u);
}

// A name of kCacheNameLimit - 1 characters is accepted. One of kCacheNameLimit characters is
// refused with ERROR_INVALID_PARAMETER and no NotFound box, because it is rejected before any
// load.
TEST_F(BitmapCacheTest, LongNamesAreRefusedAndAFullCacheLoadsNothing) {
    const std::u16string longest(kCacheNameLimit - 1, u'A');
    const std::u16string tooLong(kCacheNameLimit, u'A');
    AddSolidBitmap(longest.c_str(), 2, 2, kRed);
    AddSolidBitmap(tooLong.c_str(), 2, 2, kRed);
    EXPECT_NE(GetBitmap(nullptr, longest.c_str()), nullptr);
    // Clears the last error so the check sees only what this call set.
    SetLastError(0);
    EXPECT_EQ(GetBitmap(nullptr, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NotFoundBoxes(tooLong), 0u);

    // One entry is taken; fill the other 255.
    for (size_t i = 1; i < kCacheEntries; ++i) {
        // Names FILL_1 up to FILL_(kCacheEntries - 1), each backed by its own 1 x 1 picture, so
        // every lookup takes a new cache entry.
        const std::string digits = "FILL_" + std::to_string(i);
        const std::u16string name(digits.begin(), digits.end());
        AddSolidBitmap(name.c_str(), 1, 1, kBlue);
        ASSERT_NE(GetBitmap(nullptr, name.c_str()), nullptr) << digits;
    }
    AddSolidBitmap(u"ONE_TOO_MANY", 1, 1, kBlue);
    SetLastError(0);
    EXPECT_EQ(GetBitmap(nullptr, u"ONE_TOO_MANY"), nullptr);
    // A full cache refuses a new name with ERROR_NOT_ENOUGH_MEMORY instead of evicting an entry.
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_NE(GetBitmap(nullptr, u"FILL_200"), nullptr); // cached names still answer
}

TEST_F(BitmapCacheTest, BitmapFilesAreCachedByPath) {
    // A 2 x 1 24-bit file in the working folder, so that its path fits a cache name.
    const unsigned char file[] = {'B', 'M', 62, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0, 0, 40,  0, 0, 0, 2, 0, 0,
                                  0,   1,   0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0, 8, 0,   0, 0, 0, 0, 0, 0,
                                  0,   0,   0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 0, 0, 255, 0, 0, 0, 0, 0};
    FILE* out = std::fopen("kx_cache_test.bmp", "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(file, 1, sizeof file, out);
    std::fclose(out);
    // The file is deleted right after the first load, so the second load of the same path at the
    // check below can only be answered from the cache.
    const HBITMAP loaded = LoadBitmapFile(nullptr, u"kx_cache_test.bmp");
    std::remove("kx_cache_test.bmp");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(BitmapSize(loaded).cx, 2);
    EXPECT_EQ(LoadBitmapFile(nullptr, u"kx_cache_test.bmp"), loaded);

    // A missing file reports NotFound once, like a missing resource, and the second miss stays
    // silent.
    EXPECT_EQ(LoadBitmapFile(nullptr, u"missing.bmp"), nullptr);
    EXPECT_EQ(LoadBitmapFile(nullptr, u"missing.bmp"), nullptr);
    EXPECT_EQ(NotFoundBoxes(u"missing.bmp"), 1u);
    // A path longer than a cache name gives null.
    EXPECT_EQ(LoadBitmapFile(nullptr, u"/a/path/of/more/than/thirty-two/characters.bmp"), nullptr);
}

// Checks the size of each picture the layouts name. The empty modal list shows none of these
// lookups failed into a NotFound box; the application icon must load too.
TEST_F(BitmapCacheTest, EveryPictureTheLayoutsNameHasTheirSize) {
    const struct {
        const char16_t* name;
        LONG width;
        LONG height;
    } pictures[] = {
        {u"BAK", 637, 263},
        {u"BAK_PAGE_CONTROL", 637, 263},
        {u"FADER_BACK", 11, 161},
        {u"FADER_KNOB_OFF", 11, 16},
        {u"FADER_KNOB_ON", 11, 16},
        {u"PEAK_BACK", 9, 145},
        {u"PEAK_FORE", 9, 145},
        {u"BTN_BAL_OFF", 26, 15},
        {u"BTN_BAL_ON", 26, 15},
        {u"BTN_UNBAL_OFF", 26, 15},
        {u"BTN_UNBAL_ON", 26, 15},
        {u"BTN_MUTELEFT_OFF", 23, 16},
        {u"BTN_MUTELEFT_ON", 23, 16},
        {u"BTN_MUTERIGHT_OFF", 23, 16},
        {u"BTN_MUTERIGHT_ON", 23, 16},
        {u"BTN_LINK_OFF", 33, 16},
        {u"BTN_LINK_ON", 33, 16},
        {u"LW_F_VIRTUAL", 310, 312},
        {u"LW_JAK_N", 10, 10},
        {u"LW_JAK_F", 10, 10},
        {u"LW_BTN_F", 23, 14}, // above the first jack row (y 52) from y 37
        {u"LW_BTN_N", 23, 14},
        {u"OUTPUT_ROUTING_MAIN_OFF", 135, 269},
        {u"OUTPUT_ROUTING_MAIN_ON", 135, 269},
        {u"OUTPUT_ROUTING_DOWN", 20, 20}, // x 48, left of the number at x 70
        {u"OUTPUT_ROUTING_UP", 20, 20},
        {u"OUTPUT_ROUTING_LINK_OFF", 64, 20},
        {u"OUTPUT_ROUTING_LINK_ON", 64, 20},
        {u"LWEAVEMUTE", 96, 16},
        {u"LWEAVEMUTE_F", 96, 16},
        {u"ABOUT_BACKGROUND", 280, 210},
    };
    for (const auto& picture : pictures) {
        const SIZE size = BitmapSize(GetBitmap(nullptr, picture.name));
        const std::u16string name(picture.name);
        EXPECT_EQ(size.cx, picture.width) << std::string(name.begin(), name.end());
        EXPECT_EQ(size.cy, picture.height) << std::string(name.begin(), name.end());
    }
    // Any NotFound box shown while loading the pictures above would make this list non-empty.
    EXPECT_TRUE(gui::ModalRecords().empty());
    const HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(kApplicationIconId));
    ASSERT_NE(icon, nullptr);
    DestroyIcon(icon);
}

// The red first picture and the blue second one share a size, so the single pixel at (5, 4) tells
// which is shown. The button has id 77 at (10, 20) under a recording parent.
class ToggleButtonTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        AddSolidBitmap(u"T_FIRST", 12, 8, kRed);
        AddSolidBitmap(u"T_SECOND", 12, 8, kBlue);
        parent_ = MakeOwner(parentCalls_);
        button_ = CreateToggleButton(nullptr, parent_, 77, 10, 20, u"T_FIRST", u"T_SECOND");
        ASSERT_NE(button_, nullptr);
        UpdateWindow(parent_);
        UpdateWindow(button_);
    }
    COLORREF Shown() { return gui::ClientPixel(button_, 5, 4); }

    Recorder parentCalls_;
    HWND parent_ = nullptr;
    HWND button_ = nullptr;
};

// The client size comes from the first picture. State zero (unchecked) shows the second picture,
// blue, and the checked state shows the first, red.
TEST_F(ToggleButtonTest, TakesTheFirstPicturesSizeAndShowsTheSecondInStateZero) {
    RECT client{};
    GetClientRect(button_, &client);
    EXPECT_EQ(client.right, 12);
    EXPECT_EQ(client.bottom, 8);
    EXPECT_TRUE(IsWindowVisible(button_));
    EXPECT_EQ(SendMessageW(button_, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(Shown(), kBluePixel);
    SendMessageW(button_, BM_SETCHECK, 1, 0);
    UpdateWindow(button_);
    EXPECT_EQ(Shown(), kRedPixel);
}

// A check value of 2 is ignored whether the button is unchecked or checked.
TEST_F(ToggleButtonTest, CheckValuesOtherThanZeroAndOneAreIgnored) {
    SendMessageW(button_, BM_SETCHECK, 2, 0);
    EXPECT_EQ(SendMessageW(button_, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    SendMessageW(button_, BM_SETCHECK, 1, 0);
    SendMessageW(button_, BM_SETCHECK, 2, 0);
    EXPECT_EQ(SendMessageW(button_, BM_GETCHECK, 0, 0), BST_CHECKED);
}

// A click flips the state and sends the parent one WM_COMMAND: id 77, notify code 1 in the high
// word, and the button's handle in lParam. Capture is released after the click. The picture stays
// until the next paint because the click does not invalidate.
TEST_F(ToggleButtonTest, AClickWithASilentParentFlipsTheStateButNotThePicture) {
    Click(button_, POINT{4, 4});
    EXPECT_EQ(SendMessageW(button_, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(Shown(), kBluePixel);
    const auto commands = Commands(parentCalls_, 77);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(HIWORD(commands[0].wParam), 1);
    EXPECT_EQ(commands[0].lParam, reinterpret_cast<LPARAM>(button_));
    EXPECT_EQ(GetCapture(), nullptr);
    // The next repaint shows the state.
    InvalidateRect(button_, nullptr, FALSE);
    UpdateWindow(button_);
    EXPECT_EQ(Shown(), kRedPixel);
}

// The button's pictures belong to the cache, so destroying the button must leave them as live
// bitmaps.
TEST_F(ToggleButtonTest, DestroyingAButtonLeavesTheCachedPictures) {
    const HBITMAP first = GetBitmap(nullptr, u"T_FIRST");
    DestroyWindow(button_);
    EXPECT_EQ(GetObjectType(reinterpret_cast<HGDIOBJ>(first)), OBJ_BITMAP);
}

// Setting 100 characters keeps only 64, and WM_GETTEXT reports 64. The pixel at (1, 15), at the
// bottom edge of the 16-high label, shows the second colour.
TEST_F(KitTest, SmallTextCutsItsTextAtSixtyFourAndPaintsItsColours) {
    Recorder calls;
    const HWND parent = MakeOwner(calls);
    const HWND label =
        CreateSmallText(nullptr, parent, 5, 10, 10, 60, 16, RGB(150, 151, 152), RGB(22, 24, 26), u"7");
    ASSERT_NE(label, nullptr);
    const std::u16string hundred(100, u'x');
    SendMessageW(label, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(hundred.c_str()));
    char16_t text[128] = {};
    EXPECT_EQ(SendMessageW(label, WM_GETTEXT, 128, reinterpret_cast<LPARAM>(text)), 64);
    EXPECT_EQ(std::u16string(text), std::u16string(64, u'x'));
    UpdateWindow(label);
    EXPECT_EQ(gui::ClientPixel(label, 1, 15), RGB(22, 24, 26));
}

} // namespace
} // namespace kalix::panelkit::testing
