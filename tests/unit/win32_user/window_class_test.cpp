// Window classes: registration, lookup by name or atom, and the rules that keep a
// class while windows of it exist.
#include "user_test_support.h"

#include <string>

namespace kalix::win32::testing {
namespace {

class WindowClassTest : public UserTest {};

// This builds a valid request. Each malformed case spoils exactly one field of it.
WNDCLASSEXW ClassNamed(const char16_t* name) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = RecordingProc;
    windowClass.lpszClassName = name;
    return windowClass;
}

TEST_F(WindowClassTest, RegistersOnceAndStaysWhileWindowsExist) {
    const WNDCLASSEXW request = ClassNamed(u"KALIX16 Class");
    const ATOM atom = RegisterClassExW(&request);
    // Atoms returned by RegisterClassExW are 0xC000 or higher.
    ASSERT_GE(atom, 0xC000);

    WNDCLASSEXW found{};
    found.cbSize = sizeof found;
    // The lookup uses a different case but still finds the class, and it reports the name as it
    // was first registered.
    ASSERT_TRUE(GetClassInfoExW(nullptr, u"kalix16 CLASS", &found));
    EXPECT_EQ(found.style, CS_HREDRAW | CS_VREDRAW);
    EXPECT_EQ(found.lpfnWndProc, &RecordingProc);
    EXPECT_EQ(std::u16string(found.lpszClassName), u"KALIX16 Class");

    // Names compare without regard to case, as the listener's "already exists" check
    // relies on.
    const WNDCLASSEXW again = ClassNamed(u"kalix16 class");
    EXPECT_EQ(RegisterClassExW(&again), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    Recorder recorder;
    const HWND window =
        CreateWindowExW(0, MAKEINTATOM(atom), u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &recorder);
    ASSERT_NE(window, nullptr) << GetLastError();
    char16_t name[64] = {};
    // 13 is the length of "KALIX16 Class" without its terminator.
    EXPECT_EQ(GetClassNameW(window, name, 64), 13);
    EXPECT_EQ(std::u16string(name), u"KALIX16 Class");

    // A class cannot be unregistered while a window of it exists. Once the window is gone, the
    // first unregister succeeds and a second one fails.
    EXPECT_FALSE(UnregisterClassW(u"KALIX16 Class", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassW(u"KALIX16 Class", nullptr));
    EXPECT_FALSE(UnregisterClassW(u"KALIX16 Class", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

    // No Recorder is passed here, but the window is never made, because the class is already gone.
    EXPECT_EQ(CreateWindowExW(0, u"KALIX16 Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(WindowClassTest, RefusesMalformedRegistrations) {
    // 257 characters is one past the longest accepted name. The string lives outside the lambdas
    // so its pointer stays valid until RegisterClassExW reads it.
    const std::u16string tooLong(257, u'x');
    struct Case {
        const char* what;
        void (*spoil)(WNDCLASSEXW&, const std::u16string&);
    };
    const Case cases[] = {
        {"wrong cbSize", [](WNDCLASSEXW& c, const std::u16string&) { c.cbSize = sizeof c - 1; }},
        {"no procedure", [](WNDCLASSEXW& c, const std::u16string&) { c.lpfnWndProc = nullptr; }},
        {"no name", [](WNDCLASSEXW& c, const std::u16string&) { c.lpszClassName = nullptr; }},
        {"empty name", [](WNDCLASSEXW& c, const std::u16string&) { c.lpszClassName = u""; }},
        {"name of 257", [](WNDCLASSEXW& c, const std::u16string& name) { c.lpszClassName = name.c_str(); }},
        {"atom as name",
         [](WNDCLASSEXW& c, const std::u16string&) { c.lpszClassName = MAKEINTATOM(0xC001); }},
        {"negative window bytes", [](WNDCLASSEXW& c, const std::u16string&) { c.cbWndExtra = -1; }},
        {"huge class bytes", [](WNDCLASSEXW& c, const std::u16string&) { c.cbClsExtra = 4097; }},
    };
    for (const Case& c : cases) {
        WNDCLASSEXW request = ClassNamed(u"KxMalformed");
        c.spoil(request, tooLong);
        // Resetting the error first keeps a code left by the previous case from satisfying the
        // check.
        SetLastError(0);
        EXPECT_EQ(RegisterClassExW(&request), 0) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
    EXPECT_EQ(RegisterClassExW(nullptr), 0);
    EXPECT_EQ(RegisterClassW(nullptr), 0);
    // Only the error of the second null call is checked.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowClassTest, RegisterClassWTakesTheSameRules) {
    // The braces follow WNDCLASSW's field order: style, procedure, class bytes, window bytes,
    // instance, icon, cursor, background, menu name and class name.
    const WNDCLASSW request{CS_HREDRAW, RecordingProc, 0,       0,       nullptr,
                            nullptr,    nullptr,       nullptr, nullptr, u"DeviceListener"};
    ASSERT_NE(RegisterClassW(&request), 0);
    EXPECT_EQ(RegisterClassW(&request), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    // TearDown unregisters only kClass, so this test removes its own class.
    EXPECT_TRUE(UnregisterClassW(u"DeviceListener", nullptr));
}

} // namespace
} // namespace kalix::win32::testing
