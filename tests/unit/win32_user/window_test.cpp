// Windows: creation and destruction with their messages, window data, visibility,
// titles, and finding windows of this process.
#include "user_test_support.h"

#include <string>

namespace kalix::win32::testing {
namespace {

class WindowTest : public UserTest {};

// The answer is given only for the refused message. Every other message returns nullopt and
// reaches DefWindowProcW.
std::optional<LRESULT> Refuse(UINT refused, LRESULT answer, UINT message) {
    return message == refused ? std::optional<LRESULT>(answer) : std::nullopt;
}

TEST_F(WindowTest, CreationSendsNcCreateAndCreateWithTheCreateStruct) {
    Recorder recorder;
    CREATESTRUCTW seen{};
    std::u16string seenTitle;
    // The struct and title are copied inside the call, because the test reads them after
    // CreateWindowExW has returned.
    recorder.answer = [&](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        if (message == WM_CREATE) {
            seen = *reinterpret_cast<const CREATESTRUCTW*>(lParam);
            seenTitle = seen.lpszName;
        }
        return std::nullopt;
    };
    const HWND window = CreateWindowExW(0x8, kClass, u"Panel", WS_POPUP, 10, 20, 300, 200, nullptr, nullptr,
                                        nullptr, &recorder);
    ASSERT_NE(window, nullptr) << GetLastError();

    EXPECT_EQ(recorder.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_EQ(seen.lpCreateParams, &recorder);
    EXPECT_EQ(seenTitle, u"Panel");
    EXPECT_EQ(seen.style, static_cast<LONG>(WS_POPUP));
    EXPECT_EQ(seen.dwExStyle, 0x8u);
    EXPECT_EQ(seen.x, 10);
    EXPECT_EQ(seen.y, 20);
    EXPECT_EQ(seen.cx, 300);
    EXPECT_EQ(seen.cy, 200);
    EXPECT_TRUE(IsWindow(window));
    // The style lacks WS_VISIBLE, so the new window starts hidden.
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&recorder));
}

TEST_F(WindowTest, AProcedureCanRefuseTheCreation) {
    struct Case {
        UINT refused;
        LRESULT answer;
        std::vector<UINT> expected;
    };
    // Returning FALSE from WM_NCCREATE ends creation with WM_NCDESTROY only. Returning -1 from
    // WM_CREATE also sends WM_DESTROY first, since creation had got further.
    const Case cases[] = {
        {WM_NCCREATE, FALSE, {WM_NCCREATE, WM_NCDESTROY}},
        {WM_CREATE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        // Each case gets a fresh recorder, and the lambda reads the current case through its
        // reference.
        recorder.answer = [&](HWND, UINT message, WPARAM, LPARAM) {
            return Refuse(c.refused, c.answer, message);
        };
        EXPECT_EQ(Create(recorder), nullptr);
        EXPECT_EQ(recorder.Messages(), c.expected);
        ASSERT_FALSE(recorder.Calls().empty());
        // This is the handle the procedure saw during the failed creation, and it is no longer a
        // window.
        EXPECT_FALSE(IsWindow(recorder.Calls().front().window));
    }
    // Nothing of the refused windows is left behind: the class goes in TearDown.
}

TEST_F(WindowTest, DestroyTakesChildrenAndOwnedWindowsAlong) {
    Recorder parent;
    Recorder child;
    Recorder owned;
    const HWND top = Create(parent);
    ASSERT_NE(top, nullptr);
    const HWND inner = Create(child, top, WS_CHILD);
    const HWND popup = Create(owned, top, WS_POPUP);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(popup, nullptr);
    // GWLP_HWNDPARENT reports top both for the child and for the owned popup.
    EXPECT_EQ(GetWindowLongPtrW(inner, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(top));
    EXPECT_EQ(GetWindowLongPtrW(popup, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(top));

    std::vector<std::pair<HWND, UINT>> order;
    const auto track = [&](HWND window, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_DESTROY || message == WM_NCDESTROY) {
            order.emplace_back(window, message);
        }
        return std::nullopt;
    };
    // The same tracker is copied into all three recorders, so one list records the order across
    // windows.
    parent.answer = child.answer = owned.answer = track;

    ASSERT_TRUE(DestroyWindow(top));
    // The parent is told first and finished last. In between, its child and then its owned popup
    // each get both messages, in creation order.
    const std::vector<std::pair<HWND, UINT>> expected{
        {top, WM_DESTROY},   {inner, WM_DESTROY},   {inner, WM_NCDESTROY},
        {popup, WM_DESTROY}, {popup, WM_NCDESTROY}, {top, WM_NCDESTROY},
    };
    EXPECT_EQ(order, expected);
    for (HWND window : {top, inner, popup}) {
        EXPECT_FALSE(IsWindow(window));
    }
    EXPECT_FALSE(DestroyWindow(top));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // A stale handle reaches nothing.
    EXPECT_FALSE(PostMessageW(inner, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(inner, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // Nothing reached the child after its destruction, the refused WM_USER included.
    EXPECT_EQ(child.Messages().back(), WM_NCDESTROY);
}

TEST_F(WindowTest, RefusesBadParents) {
    Recorder recorder;
    // A WS_CHILD window needs a parent. Without one, or with a handle that is not a window,
    // creation fails before any message is sent, as the empty recorder shows at the end.
    EXPECT_EQ(Create(recorder, nullptr, WS_CHILD), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
    EXPECT_EQ(Create(recorder, reinterpret_cast<HWND>(0x1234), WS_CHILD), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(WindowTest, WindowDataAndExtraBytes) {
    Recorder recorder;
    const HWND window = Create(recorder, nullptr, WS_POPUP);
    ASSERT_NE(window, nullptr);

    // SetWindowLongPtrW returns the old value, here the recorder stored at WM_NCCREATE.
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 77), reinterpret_cast<LONG_PTR>(&recorder));
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 77);
    // Restoring the pointer keeps the procedure recording and lets the Recorder destructor detach
    // the window.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&recorder));
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE), static_cast<LONG>(WS_POPUP));

    // The test class has 16 extra bytes: two pointer-sized slots.
    EXPECT_EQ(SetWindowLongPtrW(window, 0, 0x1111), 0);
    EXPECT_EQ(SetWindowLongPtrW(window, 8, 0x2222), 0);
    EXPECT_EQ(GetWindowLongPtrW(window, 0), 0x1111);
    EXPECT_EQ(GetWindowLongPtrW(window, 8), 0x2222);
    // A 4-byte value at offset 12 ends exactly at 16, so it fits. Its old value is 0, because
    // 0x2222 written at 8 reads back as that small value.
    EXPECT_EQ(SetWindowLongW(window, 12, 5), 0);
    EXPECT_EQ(GetWindowLongW(window, 12), 5);

    struct Case {
        HWND window;
        int index;
        DWORD error;
    };
    // An 8-byte slot at 9 would end at 17, and one at 16 starts at the end. Both are refused, as
    // is -100. A handle that is not a window gives a window error and not an index error.
    const Case cases[] = {
        {window, 9, ERROR_INVALID_INDEX}, // the slot would run past the 16 bytes
        {window, 16, ERROR_INVALID_INDEX},
        {window, -100, ERROR_INVALID_INDEX},
        {reinterpret_cast<HWND>(0x42), GWLP_USERDATA, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        // The error is cleared before each call so that each failure must set it again.
        SetLastError(0);
        EXPECT_EQ(GetWindowLongPtrW(c.window, c.index), 0) << c.index;
        EXPECT_EQ(GetLastError(), c.error) << c.index;
        SetLastError(0);
        EXPECT_EQ(SetWindowLongPtrW(c.window, c.index, 1), 0) << c.index;
        EXPECT_EQ(GetLastError(), c.error) << c.index;
    }
    // GWLP_HWNDPARENT can be read, but writing it is refused.
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_HWNDPARENT, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
}

int g_subclassCalls = 0;
// This holds the procedure that SubclassProc replaced. It is a global because SubclassProc is a
// plain function pointer.
WNDPROC g_original = nullptr;

LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ++g_subclassCalls;
    if (message == WM_USER) {
        // For WM_USER 5, RecordingProc's answer returns the wParam 5, and 1000 is added on top,
        // giving 1005.
        return 1000 + CallWindowProcW(g_original, window, message, wParam, lParam);
    }
    return CallWindowProcW(g_original, window, message, wParam, lParam);
}

TEST_F(WindowTest, SubclassingReplacesTheProcedure) {
    Recorder recorder;
    recorder.answer = [](HWND, UINT message, WPARAM wParam, LPARAM) {
        return message == WM_USER ? std::optional<LRESULT>(static_cast<LRESULT>(wParam)) : std::nullopt;
    };
    const HWND window = Create(recorder);
    g_subclassCalls = 0;
    g_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
    // Setting GWLP_WNDPROC returns the previous procedure, which is RecordingProc.
    EXPECT_EQ(g_original, &RecordingProc);
    EXPECT_EQ(SendMessageW(window, WM_USER, 5, 0), 1005);
    EXPECT_EQ(g_subclassCalls, 1);
    // A null procedure is refused and the subclass stays in place.
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_WNDPROC, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, ShowWindowKeepsStateAndTellsOnlyChanges) {
    Recorder recorder;
    const HWND window = Create(recorder);
    ASSERT_NE(window, nullptr);

    // ShowWindow returns whether the window was visible before the call: hidden, then shown,
    // shown, and finally already hidden.
    EXPECT_FALSE(ShowWindow(window, SW_SHOWNORMAL));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(ShowWindow(window, SW_SHOW));
    EXPECT_TRUE(ShowWindow(window, SW_HIDE));
    EXPECT_FALSE(ShowWindow(window, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(window));
    std::vector<WPARAM> shows;
    for (const Call& call : recorder.Calls()) {
        if (call.message == WM_SHOWWINDOW) {
            shows.push_back(call.wParam);
        }
    }
    // Only real changes are announced: TRUE when shown and FALSE when hidden. The repeated SW_SHOW
    // and SW_HIDE send nothing.
    EXPECT_EQ(shows, (std::vector<WPARAM>{TRUE, FALSE}));

    // A visible child of a hidden parent is not visible; a window created with
    // WS_VISIBLE is shown (and told) once created.
    Recorder childRecorder;
    const HWND child = Create(childRecorder, window, WS_CHILD | WS_VISIBLE);
    // WS_VISIBLE brings a WM_SHOWWINDOW right after WM_CREATE, but the child only becomes visible
    // once its parent is shown.
    EXPECT_EQ(childRecorder.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SHOWWINDOW}));
    EXPECT_FALSE(IsWindowVisible(child));
    ShowWindow(window, SW_SHOW);
    EXPECT_TRUE(IsWindowVisible(child));

    EXPECT_FALSE(ShowWindow(window, 12));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, TitlesAndDefaultHandling) {
    Recorder recorder;
    const HWND window = Create(recorder, nullptr, 0, u"QEL Kalix16 Control Panel");
    ASSERT_NE(window, nullptr);
    // 25 is the title's length without the terminator.
    EXPECT_EQ(GetWindowTextLengthW(window), 25);
    char16_t text[8] = {};
    // A buffer of 8 holds 7 characters and the terminator. The count returned is the 7 copied, not
    // the full length.
    EXPECT_EQ(GetWindowTextW(window, text, 8), 7);
    EXPECT_EQ(std::u16string(text), u"QEL Kal");

    ASSERT_TRUE(SetWindowTextW(window, u"No Device"));
    char16_t full[32] = {};
    EXPECT_EQ(GetWindowTextW(window, full, 32), 9);
    EXPECT_EQ(std::u16string(full), u"No Device");
    // Titles are matched without regard to case.
    EXPECT_EQ(FindWindowW(kClass, u"no device"), window);

    EXPECT_TRUE(SetForegroundWindow(window));
    EXPECT_EQ(GetForegroundWindow(), window);
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
    // WM_CLOSE's default handling destroys the window.
    EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(IsWindow(window));
    // Destroying the foreground window leaves no foreground window.
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_EQ(recorder.Messages().back(), WM_NCDESTROY);
}

TEST_F(WindowTest, FindsWindowsOfThisProcessNewestFirst) {
    Recorder a;
    Recorder b;
    Recorder hidden;
    Recorder child;
    const HWND older = Create(a, nullptr, 0, u"first");
    const HWND newer = Create(b, nullptr, 0, u"second");
    const HWND messageOnly = Create(hidden, HWND_MESSAGE);
    const HWND inner = Create(child, older, WS_CHILD, u"inner");
    ASSERT_TRUE(older && newer && messageOnly && inner);

    // Top-level windows are searched newest first, so newer comes before older. Passing newer as
    // the start continues the search at older, and the class name matches in any case.
    EXPECT_EQ(FindWindowW(kClass, nullptr), newer);
    EXPECT_EQ(FindWindowExW(nullptr, newer, u"KXUSERTESTCLASS", nullptr), older);
    EXPECT_EQ(FindWindowExW(nullptr, older, kClass, nullptr), nullptr);
    // An ERROR_SUCCESS result marks the end of the list, as opposed to a failure.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(FindWindowW(nullptr, u"FIRST"), older);
    EXPECT_EQ(FindWindowW(kClass, u"third"), nullptr);
    EXPECT_EQ(FindWindowW(u"NoSuchClass", nullptr), nullptr);

    // Message-only windows and children are found only under their parent.
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, kClass, nullptr), messageOnly);
    EXPECT_EQ(FindWindowExW(older, nullptr, nullptr, u"inner"), inner);
    // Children are searched only under their parent, so a search of top-level windows misses
    // inner.
    EXPECT_EQ(FindWindowW(nullptr, u"inner"), nullptr);

    // The start window must be a top-level window. Inner is a child, so the search fails, as it
    // does for a parent handle that is no window.
    EXPECT_EQ(FindWindowExW(nullptr, inner, kClass, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(FindWindowExW(reinterpret_cast<HWND>(0x99), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

} // namespace
} // namespace kalix::win32::testing
