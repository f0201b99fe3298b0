// Shared pieces of the window manager tests: a window procedure that records what it
// receives and answers as the test says, and a fixture with its own state folder and
// test class that cleans up the windows a test leaves behind.
#pragma once

#include "platform/win32/win_user.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalix::win32::testing {

struct Call {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    uint32_t thread; // system thread id the procedure ran on
};

// Passed as the creation parameter; the procedure finds it through GWLP_USERDATA.
class Recorder {
public:
    Recorder() = default;
    // Detaches from the windows that still name it, so that a window destroyed after
    // the test body (by the fixture) falls back to DefWindowProcW.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Answers a message instead of DefWindowProcW when it returns a value. Runs on
    // the window's thread.
    std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> answer;

    void Add(const Call& call);
    std::vector<Call> Calls() const;
    // The messages received, in order, leaving out those not in `only` when given.
    std::vector<UINT> Messages(const std::vector<UINT>& only = {}) const;
    size_t Count(UINT message) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

uint32_t ThisThread();

// Runs the calling thread's queue dry: dispatches every message there is now
// (without waiting for anything); returns how many were dispatched.
int Pump();

class UserTest : public ::testing::Test {
protected:
    static constexpr const char16_t* kClass = u"KxUserTestClass";

    void SetUp() override;
    void TearDown() override;

    // A window of kClass on the calling thread.
    HWND Create(Recorder& recorder, HWND parent = nullptr, DWORD style = 0, const char16_t* title = u"");

    std::string stateFolder_;
};

} // namespace kalix::win32::testing
