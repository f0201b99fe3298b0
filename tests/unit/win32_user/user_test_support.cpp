/*
 * A recording window procedure, a queue pump and a test fixture for the window manager tests.
 * SetUp makes a fresh temporary state folder and registers kClass with RecordingProc. Create
 * passes a Recorder as the creation parameter; RecordingProc stores it in GWLP_USERDATA at
 * WM_NCCREATE and reads it back on every message to log the call and ask the test's answer.
 * TearDown destroys whatever windows are left, pumps the queue, unregisters the class and deletes
 * the folder. Recorder's mutex lets the procedure append calls from any thread while the test
 * reads copies.
 */
#include "user_test_support.h"

#include "platform/win32/window_object.h"
#include "platform/wire/state_folder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace kalix::win32::testing {

// A window is detached only while its user data still points at this recorder. A window that a
// test pointed elsewhere is left alone. A detached window destroyed later reaches RecordingProc
// with null user data, so it is passed to DefWindowProcW and not logged.
Recorder::~Recorder() {
    for (const Call& call : Calls()) {
        if (IsWindow(call.window) &&
            GetWindowLongPtrW(call.window, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this)) {
            SetWindowLongPtrW(call.window, GWLP_USERDATA, 0);
        }
    }
}

void Recorder::Add(const Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

// This returns a copy made under the lock, so callers can iterate without holding the mutex while
// new calls arrive.
std::vector<Call> Recorder::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<UINT> Recorder::Messages(const std::vector<UINT>& only) const {
    std::vector<UINT> messages;
    for (const Call& call : Calls()) {
        // An empty filter keeps every message.
        if (only.empty() || std::find(only.begin(), only.end(), call.message) != only.end()) {
            messages.push_back(call.message);
        }
    }
    return messages;
}

size_t Recorder::Count(UINT message) const {
    return Messages({message}).size();
}

void Recorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

uint32_t ThisThread() {
    return static_cast<uint32_t>(gettid());
}

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE is the first message a new window gets, so the pointer is stored before any
    // lookup needs it. If the creation parameter was null, every message goes straight to
    // DefWindowProcW and none is recorded.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* recorder = reinterpret_cast<Recorder*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (recorder == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    recorder->Add(Call{window, message, wParam, lParam, ThisThread()});
    // With no answer set, or when it returns nullopt, the message falls through to DefWindowProcW.
    if (recorder->answer) {
        if (const std::optional<LRESULT> answer = recorder->answer(window, message, wParam, lParam)) {
            return *answer;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int Pump() {
    int dispatched = 0;
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // WM_QUIT is taken off the queue and counted, but it is not dispatched.
        if (message.message != WM_QUIT) {
            DispatchMessageW(&message);
        }
        ++dispatched;
    }
    return dispatched;
}

void UserTest::SetUp() {
    // mkdtemp replaces the XXXXXX in the buffer, so the buffer must be writable. The ASSERT ends
    // SetUp if no folder can be made.
    char pattern[] = "/tmp/kx-user-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    stateFolder_ = pattern;
    KxSetStateFolder(stateFolder_);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = RecordingProc;
    // The 16 extra bytes give two pointer-sized slots, at offsets 0 and 8.
    windowClass.cbWndExtra = 16;
    windowClass.lpszClassName = kClass;
    ASSERT_NE(RegisterClassExW(&windowClass), 0) << GetLastError();
}

void UserTest::TearDown() {
    // Whatever a test left: its windows go (innermost last, so the parents take their
    // children along), then its class.
    std::vector<HWND> left;
    {
        // The creation order is copied under the lock, so the lock is already released when
        // DestroyWindow runs.
        auto lock = WindowLock();
        left = Windows().creationOrder;
    }
    for (HWND window : left) {
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
    }
    // This dispatches whatever the destroyed windows left in the queue before the class is
    // unregistered.
    Pump();
    EXPECT_TRUE(UnregisterClassW(kClass, nullptr)) << GetLastError();
    // The state folder setting is cleared before the folder is removed.
    KxSetStateFolder("");
    std::error_code ignored;
    std::filesystem::remove_all(stateFolder_, ignored);
}

HWND UserTest::Create(Recorder& recorder, HWND parent, DWORD style, const char16_t* title) {
    return CreateWindowExW(0, kClass, title, style, 0, 0, 0, 0, parent, nullptr, nullptr, &recorder);
}

} // namespace kalix::win32::testing
