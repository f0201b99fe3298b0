// One thread's queue: order, filters, quit, sent messages, and what becomes of the
// messages of a window that is destroyed.
#include "user_test_support.h"

#include "platform/win32/message_queue.h"
#include "platform/win32/tick_source.h"
#include "platform/win32/window_object.h"

namespace kalix::win32::testing {
namespace {

class MessageQueueTest : public UserTest {
protected:
    // Virtual clock starting at 1000 ms; posted messages take their time from it, so Advance moves
    // their stamps by exact amounts.
    KxVirtualTickSource ticks_{1000};
};

TEST_F(MessageQueueTest, PostedMessagesComeInOrderWithTheirTime) {
    Recorder recorder;
    // Answers WM_USER with wParam + lParam, so the result of each dispatch shows which post was
    // delivered.
    recorder.answer = [](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
        return message == WM_USER ? std::optional<LRESULT>(static_cast<LRESULT>(wParam) + lParam)
                                  : std::nullopt;
    };
    const HWND window = Create(recorder, HWND_MESSAGE);
    ASSERT_TRUE(PostMessageW(window, WM_USER, 1, 10));
    ticks_.Advance(5);
    // A post to no window goes to the thread's own queue, stamped 1005 after the 5 ms advance.
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 2, 20));
    ASSERT_TRUE(PostMessageW(window, WM_USER, 3, 30));

    MSG message{};
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.wParam, 1u);
    EXPECT_EQ(message.time, 1000u);
    // 1 + 10 from the procedure.
    EXPECT_EQ(DispatchMessageW(&message), 11);
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(message.message, WM_APP);
    EXPECT_EQ(message.time, 1005u);
    // A thread message has no window procedure, so dispatching it returns 0.
    EXPECT_EQ(DispatchMessageW(&message), 0);
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    // 3 + 30 from the procedure.
    EXPECT_EQ(DispatchMessageW(&message), 33);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, FiltersPickByWindowAndRange) {
    Recorder a;
    Recorder b;
    const HWND first = Create(a, HWND_MESSAGE);
    const HWND second = Create(b, HWND_MESSAGE);
    PostMessageW(first, WM_USER + 1, 0, 0);
    PostMessageW(second, WM_USER + 2, 0, 0);
    PostMessageW(nullptr, WM_USER + 3, 0, 0);

    MSG message{};
    // A window filter sees only that window's messages; PM_NOREMOVE leaves the message in the
    // queue.
    ASSERT_TRUE(PeekMessageW(&message, second, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.message, WM_USER + 2u);
    // A filter of -1 selects only thread messages, those posted with no window.
    ASSERT_TRUE(PeekMessageW(&message, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 3u);
    // The range WM_USER + 2 to WM_USER + 5 passes over the older WM_USER + 1 and takes WM_USER +
    // 2.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_USER + 2, WM_USER + 5, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 2u);
    // The second window's only message has been removed, so this filter matches nothing.
    EXPECT_FALSE(PeekMessageW(&message, second, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 1u);

    // An unknown window filter makes GetMessageW return -1, not FALSE, with
    // ERROR_INVALID_WINDOW_HANDLE; a null MSG pointer gives -1 with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetMessageW(&message, reinterpret_cast<HWND>(0x77), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MessageQueueTest, QuitComesAfterThePostedMessages) {
    PostMessageW(nullptr, WM_USER, 0, 0);
    // The quit request does not jump the queue: both WM_USER messages, even the one posted after
    // it, are retrieved first.
    PostQuitMessage(7);
    PostMessageW(nullptr, WM_USER + 1, 0, 0);
    MSG message{};
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.message, WM_USER + 1u);
    // WM_QUIT makes GetMessageW return FALSE with the exit code 7 in wParam, and it is retrieved
    // only once.
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, DestroyingAWindowDropsItsQueuedMessages) {
    Recorder doomed;
    Recorder kept;
    const HWND gone = Create(doomed, HWND_MESSAGE);
    const HWND stays = Create(kept, HWND_MESSAGE);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(PostMessageW(gone, WM_USER, i, 0));
    }
    ASSERT_TRUE(PostMessageW(stays, WM_USER, 9, 0));

    // A message sent from elsewhere and still waiting is answered with a failure.
    DWORD sentError = 0;
    // The send is placed straight on the owner's queue with no thread waiting on it, so its
    // completion callback is the only way to see the outcome.
    auto sent = std::make_unique<SentMessage>();
    sent->window = gone;
    sent->message = WM_USER + 1;
    sent->complete = [&](LRESULT, DWORD error) { sentError = error; };
    FindLocalWindow(gone)->ownerQueue->Send(std::move(sent));

    // Destroying the window completes the pending send with ERROR_INVALID_WINDOW_HANDLE before any
    // pump and removes its three posted messages.
    ASSERT_TRUE(DestroyWindow(gone));
    EXPECT_EQ(sentError, ERROR_INVALID_WINDOW_HANDLE);
    // Only the other window's message is left, so one message is pumped and the destroyed window
    // never sees WM_USER or WM_USER + 1.
    EXPECT_EQ(Pump(), 1);
    EXPECT_EQ(doomed.Messages().back(), WM_NCDESTROY);
    EXPECT_EQ(doomed.Count(WM_USER), 0u);
    EXPECT_EQ(doomed.Count(WM_USER + 1), 0u);
    EXPECT_EQ(kept.Count(WM_USER), 1u);
}

TEST_F(MessageQueueTest, MessagesThatCarryPointersCannotBePosted) {
    Recorder recorder;
    const HWND window = Create(recorder, HWND_MESSAGE);
    // In Win32 each of these messages carries pointer data in wParam or lParam, so posting is
    // refused with ERROR_MESSAGE_SYNC_ONLY and nothing is queued.
    for (UINT message : {WM_COPYDATA, WM_SETTEXT, WM_GETTEXT, WM_CREATE, WM_NCCREATE, WM_DEVICECHANGE}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(window, message, 0, 0)) << message;
        EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY) << message;
    }
    EXPECT_EQ(Pump(), 0);
}

TEST_F(MessageQueueTest, AFullQueueRefusesMorePosts) {
    // Fills the thread's queue to exactly KX_POSTED_MESSAGE_LIMIT messages.
    for (size_t i = 0; i < KX_POSTED_MESSAGE_LIMIT; ++i) {
        ASSERT_TRUE(PostMessageW(nullptr, WM_USER, i, 0)) << i;
    }
    // One post past the limit fails with ERROR_NOT_ENOUGH_QUOTA; removing the oldest (wParam 0, so
    // first in, first out) frees one slot, and the queue is full again after the next post.
    EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    MSG message{};
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.wParam, 0u);
    EXPECT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));
    EXPECT_EQ(Pump(), static_cast<int>(KX_POSTED_MESSAGE_LIMIT));
}

TEST_F(MessageQueueTest, SendingOnTheOwnThreadCallsTheProcedureAtOnce) {
    Recorder recorder;
    HWND self = nullptr;
    recorder.answer = [&](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_USER) {
            // A nested send runs before the outer one returns.
            return 10 * SendMessageW(self, WM_USER + 1, wParam, 0);
        }
        if (message == WM_USER + 1) {
            return static_cast<LRESULT>(wParam) + 1;
        }
        return std::nullopt;
    };
    self = Create(recorder, HWND_MESSAGE);
    // WM_USER with 4 sends WM_USER + 1 with 4, which answers 5; the outer answer is 10 * 5 = 50.
    EXPECT_EQ(SendMessageW(self, WM_USER, 4, 0), 50);
    DWORD_PTR result = 0;
    // A same-thread send with a zero timeout still calls the procedure directly and succeeds: 8 +
    // 1 = 9.
    EXPECT_TRUE(SendMessageTimeoutW(self, WM_USER + 1, 8, 0, SMTO_ABORTIFHUNG, 0, &result));
    EXPECT_EQ(result, 9u);
    // Same-thread sends never pass through the queue, so nothing is left to pump.
    EXPECT_EQ(Pump(), 0);
}

bool g_forgedCalled = false;
void CALLBACK Forged(HWND, UINT, UINT_PTR, DWORD) {
    g_forgedCalled = true;
}

TEST_F(MessageQueueTest, AForgedTimerMessageCallsNothing) {
    g_forgedCalled = false;
    // A WM_TIMER whose lParam points at a callback that was never set up through SetTimer.
    const MSG forged{nullptr, WM_TIMER, 1, reinterpret_cast<LPARAM>(&Forged), 0, {}};
    // Neither a direct dispatch nor a post followed by a pump may call that pointer: the callback
    // is not taken from the message.
    EXPECT_EQ(DispatchMessageW(&forged), 0);
    EXPECT_FALSE(g_forgedCalled);
    ASSERT_TRUE(PostMessageW(nullptr, WM_TIMER, 1, reinterpret_cast<LPARAM>(&Forged)));
    EXPECT_EQ(Pump(), 1);
    EXPECT_FALSE(g_forgedCalled);
}

} // namespace
} // namespace kalix::win32::testing
