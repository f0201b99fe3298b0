// Resources declared in code and read from .bmp files, and the tray stand-in.
#include "gui_test_support.h"
#include "platform/gui/resources.h"
#include "platform/gui/tray.h"

#include <cstdio>
#include <fstream>

namespace kalix::gui::testing {
namespace {

class ResourceTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Resource tables are cleared on both sides of each test, so nothing added in one test
        // reaches the next.
        ClearResources();
    }
    void TearDown() override {
        ClearResources();
        GuiTest::TearDown();
    }
    std::string Write(const std::string& name, const std::vector<BYTE>& bytes) {
        // stateFolder_ comes from the base fixture.
        const std::string path = stateFolder_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the path is used.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

COLORREF PixelOf(HBITMAP bitmap, int x, int y) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
    const COLORREF color = GetPixel(dc, x, y);
    // The previous object is put back before DeleteDC, so the bitmap is not left selected in a
    // deleted DC.
    SelectObject(dc, previous);
    DeleteDC(dc);
    return color;
}

void Put32(std::vector<BYTE>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // Little-endian: the lowest byte goes to `at`. Example: 54 puts 54 at index 10 and zeros
        // at indexes 11..13. Callers must leave room for four bytes.
        bytes[at + static_cast<size_t>(i)] = static_cast<BYTE>(value >> (8 * i));
    }
}

// A 2 x 2 24-bit bottom-up .bmp: bottom row red, blue; top row green, white.
std::vector<BYTE> SmallBmp() {
    // 14 file-header bytes plus 40 info-header bytes make 54. Each row holds 2 pixels at 3 bytes,
    // which is 6 bytes padded to 8, and two rows give 16.
    std::vector<BYTE> bytes(54 + 16, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    // Offset 2 holds the file size, 10 the pixel data offset, 14 the info header size, 18 and 22
    // the width and height, 26 the planes, and 28 the bits per pixel.
    Put32(bytes, 2, static_cast<uint32_t>(bytes.size()));
    Put32(bytes, 10, 54);
    Put32(bytes, 14, 40);
    Put32(bytes, 18, 2);
    Put32(bytes, 22, 2);
    bytes[26] = 1;
    bytes[28] = 24;
    const BYTE rows[] = {0, 0, 255, 255, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0};
    std::copy(std::begin(rows), std::end(rows), bytes.begin() + 54);
    return bytes;
}

TEST_F(ResourceTest, BitmapsByNameAreLoadedFreshAndMissingOnesGiveNull) {
    // Pixels are given as 0xRRGGBB, so 0xFF0000 reads back as RGB(255, 0, 0).
    ASSERT_TRUE(AddBitmapResource(u"BTN_BAL_ON", 2, 1, {0xFF0000, 0x0000FF}));
    HBITMAP first = LoadBitmapW(nullptr, u"btn_bal_on"); // names ignore case
    HBITMAP second = LoadBitmapW(nullptr, u"BTN_BAL_ON");
    ASSERT_NE(first, nullptr);
    // Each load creates a new bitmap, so both handles are deleted on their own.
    EXPECT_NE(first, second);
    EXPECT_EQ(PixelOf(first, 0, 0), RGB(255, 0, 0));
    EXPECT_EQ(PixelOf(first, 1, 0), RGB(0, 0, 255));
    DeleteObject(reinterpret_cast<HGDIOBJ>(first));
    DeleteObject(reinterpret_cast<HGDIOBJ>(second));

    EXPECT_EQ(LoadBitmapW(nullptr, u"FADER_BACK"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // A 2x2 bitmap needs 4 pixels, but only 3 are given.
    EXPECT_FALSE(AddBitmapResource(u"BAD", 2, 2, {1, 2, 3})); // pixels do not match the size
}

TEST_F(ResourceTest, BmpFilesLoadBottomUpAndBrokenOnesAreRefused) {
    const std::string good = Write("good.bmp", SmallBmp());
    const std::u16string path(good.begin(), good.end());
    auto* bitmap =
        reinterpret_cast<HBITMAP>(LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    ASSERT_NE(bitmap, nullptr);
    // Bottom-up means the file's first row becomes y = 1 of this two-row bitmap.
    EXPECT_EQ(PixelOf(bitmap, 0, 1), RGB(255, 0, 0));
    EXPECT_EQ(PixelOf(bitmap, 1, 1), RGB(0, 0, 255));
    EXPECT_EQ(PixelOf(bitmap, 0, 0), RGB(0, 255, 0));
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));

    std::vector<BYTE> truncated = SmallBmp();
    // 60 bytes keep the headers but only 6 of the 16 pixel bytes.
    truncated.resize(60);
    std::vector<BYTE> huge = SmallBmp();
    // A width of 0x7FFFFFFF makes the header promise far more pixel data than the file holds.
    Put32(huge, 18, 0x7FFFFFFF);
    std::vector<BYTE> compressed = SmallBmp();
    // Offset 30 is the compression field, and any value other than 0 there is refused.
    compressed[30] = 1;
    for (const auto& [name, bytes] : {std::pair{"truncated.bmp", truncated}, std::pair{"huge.bmp", huge},
                                      std::pair{"compressed.bmp", compressed}}) {
        const std::string broken = Write(name, bytes);
        const std::u16string brokenPath(broken.begin(), broken.end());
        EXPECT_EQ(LoadImageW(nullptr, brokenPath.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr)
            << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << name;
    }
    EXPECT_EQ(LoadImageW(nullptr, u"/no/such/file.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    // A missing file gets its own error code, distinct from ERROR_INVALID_DATA for a broken file.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ResourceTest, MenusStringsAndIconsComeFromTheirTables) {
    // Each entry is text, id, flags and children. The loaded menu holds the named popup at
    // position 0, with the two items inside it.
    ASSERT_TRUE(AddMenuResource(MAKEINTRESOURCEW(163),
                                {{u"POPUP_MENU",
                                  0,
                                  MF_STRING,
                                  {{u"&Open", 32771, MF_STRING, {}}, {u"E&xit", 32773, MF_STRING, {}}}}}));
    HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(163));
    ASSERT_NE(menu, nullptr);
    HMENU popup = GetSubMenu(menu, 0);
    EXPECT_EQ(GetMenuItemCount(popup), 2);
    EXPECT_EQ(GetMenuItemID(popup, 1), 32773u);
    DestroyMenu(menu);
    EXPECT_EQ(LoadMenuW(nullptr, MAKEINTRESOURCEW(164)), nullptr);

    AddStringResource(101, u"QEL Panel Information(&A)...");
    WCHAR text[64] = {};
    // The result is the length without the terminator. A buffer of 4 holds 3 characters plus the
    // zero, and a missing string gives 0.
    EXPECT_EQ(LoadStringW(nullptr, 101, text, 64), 28);
    EXPECT_EQ(std::u16string(text), u"QEL Panel Information(&A)...");
    EXPECT_EQ(LoadStringW(nullptr, 101, text, 4), 3);
    EXPECT_EQ(LoadStringW(nullptr, 102, text, 64), 0);

    ASSERT_TRUE(AddIconResource(MAKEINTRESOURCEW(128), 16, 16, std::vector<uint32_t>(256, 0x00FF00)));
    HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(128));
    ASSERT_NE(icon, nullptr);
    HBITMAP target = CreateCompatibleBitmap(nullptr, 20, 20);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(target));
    // The 16x16 icon drawn at (2, 2) covers 2..17 in both directions. (17, 17) is its last pixel,
    // and (18, 18) keeps the bitmap's black.
    EXPECT_TRUE(DrawIcon(dc, 2, 2, icon));
    EXPECT_EQ(GetPixel(dc, 17, 17), RGB(0, 255, 0));
    EXPECT_EQ(GetPixel(dc, 18, 18), RGB(0, 0, 0));
    EXPECT_FALSE(DrawIcon(dc, 0, 0, nullptr)); // a missing icon draws nothing
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(reinterpret_cast<HGDIOBJ>(target));
    DestroyIcon(icon);
}

TEST_F(ResourceTest, TrayIconsSendTheirCallbackAndGoWithTheirWindow) {
    Recorder& recorder = NewRecorder();
    const HWND window = Make(recorder, 0, 0, 10, 10, WS_POPUP);
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = WM_USER + 100;
    const std::u16string tip = u"QEL Kalix16 Control Panel";
    // data was zero-initialised, so the copied tip keeps a terminating zero after its last
    // character.
    std::copy(tip.begin(), tip.end(), data.szTip);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // The same window and uID pair is already registered, so the second add fails.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)); // already there
    ASSERT_EQ(TrayIcons().size(), 1u);
    EXPECT_EQ(TrayIcons()[0].tip, tip);

    EXPECT_TRUE(ClickTrayIcon(window, 1, WM_RBUTTONUP));
    // No icon with uID 2 exists for this window.
    EXPECT_FALSE(ClickTrayIcon(window, 2, WM_RBUTTONUP));
    Pump();
    bool seen = false;
    for (const Call& call : recorder.Calls()) {
        if (call.message == WM_USER + 100) {
            // The callback message carries the uID in wParam and the mouse message in lParam.
            seen = call.wParam == 1 && call.lParam == WM_RBUTTONUP;
        }
    }
    EXPECT_TRUE(seen);

    std::fill(std::begin(data.szTip), std::end(data.szTip), u'x'); // no terminating zero
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    // The delete works even with an unterminated tip, and a second delete fails because the icon
    // is gone.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
    // Without NIF_TIP the unterminated tip is left out, so the add succeeds.
    data.uFlags = NIF_MESSAGE;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    DestroyWindow(window);
    // Destroying the window removes its icon with no NIM_DELETE.
    EXPECT_TRUE(TrayIcons().empty());
}

} // namespace
} // namespace kalix::gui::testing
