// Timers on the virtual tick source: when WM_TIMER comes, how often, and after what.
#include "user_test_support.h"

#include "platform/win32/tick_source.h"

#include <map>

namespace kalix::win32::testing {
namespace {

// Time in these tests moves only when ticks_ is advanced: after Advance(50) the timer message
// carries time 50, so SetTimer runs on this virtual source and not on the wall clock. Each test
// gets a fresh source starting at 0 and its own message-only window.
class TimerTest : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        window_ = Create(recorder_, HWND_MESSAGE);
        ASSERT_NE(window_, nullptr);
    }

    // The WM_TIMER ids dispatched by one pump.
    std::vector<WPARAM> Fired() {
        // Clearing first means only this pump's timer messages are returned; without it, an id
        // that fired in an earlier pump would be counted again.
        recorder_.Clear();
        Pump();
        std::vector<WPARAM> ids;
        for (const Call& call : recorder_.Calls()) {
            if (call.message == WM_TIMER) {
                ids.push_back(call.wParam);
            }
        }
        return ids;
    }

    KxVirtualTickSource ticks_{0};
    Recorder recorder_;
    HWND window_ = nullptr;
};

using Ids = std::vector<WPARAM>;

TEST_F(TimerTest, FiresWhenDueAndSkipsMissedPeriods) {
    ASSERT_EQ(SetTimer(window_, 5, 50, nullptr), 5u);
    ticks_.Advance(49);
    EXPECT_EQ(Fired(), Ids{});
    ticks_.Advance(1);
    MSG message{};
    // PM_NOREMOVE leaves the message queued, so the Fired() call after this still dispatches it.
    // Its time is the tick count when it fell due, 50.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.hwnd, window_);
    EXPECT_EQ(message.message, WM_TIMER);
    EXPECT_EQ(message.wParam, 5u);
    EXPECT_EQ(message.lParam, 0);
    EXPECT_EQ(message.time, 50u);
    EXPECT_EQ(Fired(), Ids{5});
    EXPECT_EQ(Fired(), Ids{});

    // 2.5 periods later: one WM_TIMER, and the grid stays at multiples of 50.
    ticks_.Advance(125);
    // The clock is now 175. The ticks at 100 and 150 were both missed, yet only one WM_TIMER
    // comes. The next one is due at 200, not at 175 + 50, so 24 more ticks (199) bring nothing and
    // one more (200) fires it.
    EXPECT_EQ(Fired(), Ids{5});
    ticks_.Advance(24);
    EXPECT_EQ(Fired(), Ids{});
    ticks_.Advance(1);
    EXPECT_EQ(Fired(), Ids{5});
}

TEST_F(TimerTest, ThePanelsThreeTimersOverTenSeconds) {
    SetTimer(window_, 1, 50, nullptr);
    SetTimer(window_, 2, 5000, nullptr);
    SetTimer(window_, 3, 5000, nullptr);
    std::map<WPARAM, int> counts;
    for (int ms = 0; ms < 10000; ms += 10) {
        ticks_.Advance(10);
        for (WPARAM id : Fired()) {
            ++counts[id];
        }
    }
    // That is 1000 steps of 10 ms: id 1 at every multiple of 50 gives 10000 / 50 = 200, and each
    // 5000 ms timer fires at 5000 and 10000.
    EXPECT_EQ(counts, (std::map<WPARAM, int>{{1, 200}, {2, 2}, {3, 2}}));
}

TEST_F(TimerTest, PostedMessagesGoFirst) {
    SetTimer(window_, 1, 10, nullptr);
    ticks_.Advance(10);
    PostMessageW(window_, WM_USER, 0, 0);
    Pump();
    // The timer was already due when WM_USER was posted, yet the posted message is dispatched
    // first.
    EXPECT_EQ(recorder_.Messages({WM_USER, WM_TIMER}), (std::vector<UINT>{WM_USER, WM_TIMER}));
}

TEST_F(TimerTest, KillResetAndDestroyEndTimers) {
    SetTimer(window_, 1, 20, nullptr);
    SetTimer(window_, 2, 20, nullptr);
    ticks_.Advance(20);
    EXPECT_TRUE(KillTimer(window_, 1));
    EXPECT_FALSE(KillTimer(window_, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Setting id 2 again restarts its period from now.
    SetTimer(window_, 2, 20, nullptr);
    // Id 2 was due at 20, the time now. Setting it again moves its next tick to 40, so nothing
    // fires yet.
    EXPECT_EQ(Fired(), Ids{});
    ticks_.Advance(20);
    EXPECT_EQ(Fired(), Ids{2});

    // Below the minimum the period is USER_TIMER_MINIMUM.
    SetTimer(window_, 3, 0, nullptr);
    ticks_.Advance(USER_TIMER_MINIMUM);
    EXPECT_EQ(Fired(), Ids{3});

    ticks_.Advance(100);
    ASSERT_TRUE(DestroyWindow(window_));
    MSG message{};
    // Timers end with their window: 100 ms have passed, but nothing is queued for the destroyed
    // window.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(SetTimer(window_, 4, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// The callback is a plain function pointer, so calls are collected in a global that each test
// clears before use.
std::vector<std::pair<UINT_PTR, DWORD>> g_timerCalls;
void CALLBACK OnThreadTimer(HWND window, UINT message, UINT_PTR id, DWORD time) {
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(message, WM_TIMER);
    g_timerCalls.emplace_back(id, time);
}

TEST_F(TimerTest, ThreadTimersGetTheirOwnIdsAndCallTheirProcedure) {
    g_timerCalls.clear();
    // With no window, id 0 asks for a new id, which comes back non-zero and different for each
    // timer. Passing first again changes its period to 60 and returns the same id.
    const UINT_PTR first = SetTimer(nullptr, 0, 30, OnThreadTimer);
    const UINT_PTR second = SetTimer(nullptr, 0, 40, OnThreadTimer);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(SetTimer(nullptr, first, 60, OnThreadTimer), first);

    ticks_.Advance(40);
    // At 40 only second is due, because first now runs at 60. At 60 only first fires, since second
    // is next due at 80. So each pump dispatches exactly one call.
    EXPECT_EQ(Pump(), 1);
    ticks_.Advance(20);
    EXPECT_EQ(Pump(), 1);
    EXPECT_EQ(g_timerCalls, (std::vector<std::pair<UINT_PTR, DWORD>>{{second, 40}, {first, 60}}));
    EXPECT_EQ(GetTickCount(), 60u);
    EXPECT_EQ(GetTickCount64(), 60u);
    EXPECT_TRUE(KillTimer(nullptr, first));
    EXPECT_TRUE(KillTimer(nullptr, second));
}

} // namespace
} // namespace kalix::win32::testing
