// Messages between threads of one process: posts, sends that wait, sends in both
// directions at once, time-outs, threads that end with messages pending, timers that
// wake a waiting thread, and device notifications reported from another thread.
#include "user_test_support.h"

#include "platform/win32/device_notification.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/tick_source.h"
#include "platform/win32/window_object.h"

#include <future>
#include <latch>
#include <thread>

namespace kalix::win32::testing {
namespace {

class MessageThreadsTest : public UserTest {};

// Runs the calling thread's loop until `last` has been dispatched.
void LoopUntil(UINT last) {
    // GetMessageW returns 0 on WM_QUIT and -1 on error, and either ends the loop; so
    // LoopUntil(WM_QUIT) ends there, because WM_QUIT is never dispatched.
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
        if (message.message == last) {
            return;
        }
    }
}

// Posts quit on WM_DESTROY so the owning thread's loop ends, and leaves every message to default
// handling.
std::optional<LRESULT> QuitOnDestroy(UINT message) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
    }
    return std::nullopt;
}

TEST_F(MessageThreadsTest, PostsFromAnotherThreadArriveInOrder) {
    Recorder recorder;
    const HWND window = Create(recorder, HWND_MESSAGE);
    // The 100 numbered posts come from another thread; the marker posted last ends the test
    // thread's loop.
    std::thread poster([&] {
        for (WPARAM i = 0; i < 100; ++i) {
            EXPECT_TRUE(PostMessageW(window, WM_USER, i, 0));
        }
        PostMessageW(window, WM_USER + 1, 0, 0);
    });
    LoopUntil(WM_USER + 1);
    poster.join();
    std::vector<WPARAM> order;
    for (const Call& call : recorder.Calls()) {
        if (call.message == WM_USER) {
            order.push_back(call.wParam);
            // The procedure runs on the thread that owns the window, not on the poster's.
            EXPECT_EQ(call.thread, ThisThread());
        }
    }
    // All 100 arrive exactly once, in the order posted.
    ASSERT_EQ(order.size(), 100u);
    for (WPARAM i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST_F(MessageThreadsTest, ASendWaitsForTheOwnersProcedure) {
    Recorder recorder;
    recorder.answer = [](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
        return message == WM_USER ? std::optional<LRESULT>(static_cast<LRESULT>(wParam) + lParam)
                                  : std::nullopt;
    };
    const HWND window = Create(recorder, HWND_MESSAGE);
    LRESULT answer = 0;
    std::thread sender([&] {
        // The sender blocks in SendMessageW until the owner's loop runs the procedure, 40 + 2 =
        // 42; the marker is posted only after that, so the loop cannot end before the send is
        // answered.
        answer = SendMessageW(window, WM_USER, 40, 2);
        PostMessageW(window, WM_USER + 9, 0, 0);
    });
    LoopUntil(WM_USER + 9);
    sender.join();
    EXPECT_EQ(answer, 42);
    for (const Call& call : recorder.Calls()) {
        // Every procedure call, the sent one included, ran on the owner's thread.
        EXPECT_EQ(call.thread, ThisThread()) << call.message;
    }
}

TEST_F(MessageThreadsTest, SendsInBothDirectionsAtOnceDoNotDeadlock) {
    Recorder mine;
    mine.answer = [](HWND, UINT message, WPARAM wParam, LPARAM) {
        return message == WM_USER + 1 ? std::optional<LRESULT>(static_cast<LRESULT>(wParam) * 2)
                                      : std::nullopt;
    };
    const HWND own = Create(mine, HWND_MESSAGE);

    std::promise<HWND> created;
    // The second thread owns its own window and loop; the promise hands its handle back once it
    // has been created.
    std::thread other([&] {
        Recorder theirs;
        // Answering WM_USER, it sends to the first thread's window while that thread is itself
        // waiting in SendMessageW, so that wait must run incoming sends or both would block.
        theirs.answer = [&](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
            if (message == WM_USER) {
                // Back to the first thread, which is itself waiting for this answer.
                return SendMessageW(own, WM_USER + 1, wParam, 0) + 1;
            }
            return QuitOnDestroy(message);
        };
        created.set_value(Create(theirs, HWND_MESSAGE));
        LoopUntil(WM_QUIT);
    });
    const HWND remote = created.get_future().get();
    ASSERT_NE(remote, nullptr);
    // 5 goes to the remote window, which sends 5 back; mine answers 5 * 2 = 10 and the remote adds
    // 1, giving 11.
    EXPECT_EQ(SendMessageW(remote, WM_USER, 5, 0), 11);
    // The nested call into mine ran on this thread, inside its own wait.
    EXPECT_EQ(mine.Calls().back().thread, ThisThread());
    // Default handling of WM_CLOSE destroys the window, and QuitOnDestroy then posts quit, which
    // ends the other thread's loop so that join returns.
    PostMessageW(remote, WM_CLOSE, 0, 0);
    other.join();
    EXPECT_FALSE(IsWindow(remote));
}

TEST_F(MessageThreadsTest, ATimedOutSendIsStillDeliveredLater) {
    std::promise<HWND> created;
    // The latch keeps the owner away from its queue until both timed sends have expired.
    std::latch pump(1);
    Recorder recorder;
    std::thread owner([&] {
        created.set_value(Create(recorder, HWND_MESSAGE));
        pump.wait();
        LoopUntil(WM_USER + 9);
        // The first recorded call belongs to the created window and supplies its handle.
        DestroyWindow(recorder.Calls().front().window);
    });
    const HWND window = created.get_future().get();
    DWORD_PTR result = 0xBAD;
    // The owner does not look at its queue until told: the wait must end by itself.
    EXPECT_EQ(SendMessageTimeoutW(window, WM_USER, 1, 0, SMTO_ABORTIFHUNG, 20, &result), 0);
    // The wait gave up after 20 ms with ERROR_TIMEOUT.
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // On time-out the result slot keeps the value it held before the call.
    EXPECT_EQ(result, 0xBADu);
    // The same without running messages sent to this thread meanwhile.
    EXPECT_EQ(SendMessageTimeoutW(window, WM_USER, 2, 0, SMTO_BLOCK, 20, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // Releasing the owner lets it pump; both timed-out sends still reach the procedure, so WM_USER
    // is counted twice.
    pump.count_down();
    PostMessageW(window, WM_USER + 9, 0, 0);
    owner.join();
    EXPECT_EQ(recorder.Count(WM_USER), 2u);
}

TEST_F(MessageThreadsTest, AThreadThatEndsReleasesItsSendersAndTakesItsWindows) {
    std::promise<HWND> created;
    std::latch end(1);
    Recorder recorder;
    std::thread owner([&] {
        // Created without HWND_MESSAGE, so it can be found by class; the final FindWindowW shows
        // that the ending thread took it away.
        created.set_value(Create(recorder));
        end.wait();
    });
    const HWND window = created.get_future().get();

    // One message surely waiting when the thread ends, one sender racing the end:
    // both must come back with the same failure.
    DWORD queuedError = ERROR_SUCCESS;
    auto queued = std::make_unique<SentMessage>();
    queued->window = window;
    queued->message = WM_USER;
    queued->complete = [&](LRESULT, DWORD error) { queuedError = error; };
    // Placed on the owner's queue before the thread is released, this send is certain to be
    // pending when the thread ends.
    FindLocalWindow(window)->ownerQueue->Send(std::move(queued));
    LRESULT racedAnswer = -1;
    DWORD racedError = ERROR_SUCCESS;
    // This send may be queued before or after the owner ends; either way it returns 0 with
    // ERROR_INVALID_WINDOW_HANDLE.
    std::thread sender([&] {
        racedAnswer = SendMessageW(window, WM_USER + 1, 0, 0);
        racedError = GetLastError();
    });

    end.count_down();
    owner.join();
    sender.join();
    EXPECT_EQ(queuedError, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(racedAnswer, 0);
    EXPECT_EQ(racedError, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(IsWindow(window));
    // Only the creation messages reached the procedure: neither send ran, and no destroy messages
    // were dispatched to it when the thread ended.
    EXPECT_EQ(recorder.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
}

TEST_F(MessageThreadsTest, AnAdvanceWakesAThreadWaitingForItsTimer) {
    // A virtual clock at 0 for this test; advancing it is what fires the timer.
    KxVirtualTickSource ticks(0);
    std::latch armed(1);
    MSG received{};
    Recorder recorder;
    std::thread waiter([&] {
        const HWND window = Create(recorder, HWND_MESSAGE);
        // A 50 ms timer with no callback delivers WM_TIMER to the window through the queue.
        SetTimer(window, 1, 50, nullptr);
        // Counting down only after SetTimer makes sure the advance happens with the timer armed.
        armed.count_down();
        GetMessageW(&received, nullptr, 0, 0);
        DestroyWindow(window);
    });
    armed.wait();
    // Advancing to 50 ms from another thread fires the timer and wakes the blocked GetMessageW;
    // the message is stamped 50.
    ticks.Advance(50);
    waiter.join();
    EXPECT_EQ(received.message, WM_TIMER);
    EXPECT_EQ(received.wParam, 1u);
    EXPECT_EQ(received.time, 50u);
}

TEST_F(MessageThreadsTest, ADeviceChangeReportedElsewhereRunsOnTheWindowsThread) {
    constexpr GUID kClassGuid{0x54804928, 0x68B8, 0x44E6, {0x9B, 0x30, 0x77, 0x39, 0x96, 0x3A, 0xFC, 0x09}};
    Recorder recorder;
    std::u16string name;
    recorder.answer = [&](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        if (message == WM_DEVICECHANGE) {
            name = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)->dbcc_name;
        }
        return std::nullopt;
    };
    const HWND window = Create(recorder);
    // Aggregate order: size, type, reserved 0, class, empty name.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{sizeof filter, DBT_DEVTYP_DEVICEINTERFACE, 0, kClassGuid, {0}};
    const HDEVNOTIFY notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(notification, nullptr);

    std::thread reporter([&] {
        // Reported from a thread that owns no window; the broadcast is queued for the window's
        // thread and must run there before the WM_USER posted after it.
        KxDeliverDeviceInterfaceChange(kClassGuid, u"\\\\?\\kalix16#1", true);
        PostMessageW(window, WM_USER, 0, 0);
    });
    LoopUntil(WM_USER);
    reporter.join();
    // Keeping only these two messages from the record shows that the broadcast came first.
    EXPECT_EQ(recorder.Messages({WM_DEVICECHANGE, WM_USER}), (std::vector<UINT>{WM_DEVICECHANGE, WM_USER}));
    // The name was copied out of the broadcast while the procedure ran.
    EXPECT_EQ(name, u"\\\\?\\kalix16#1");
    EXPECT_EQ(recorder.Calls().back().thread, ThisThread());
    UnregisterDeviceNotification(notification);
}

TEST_F(MessageThreadsTest, LastErrorBelongsToEachThread) {
    // Last error is held per thread: the new thread starts at 0, and what it sets does not change
    // this thread's value.
    SetLastError(ERROR_TIMEOUT);
    DWORD seenThere = 0;
    std::thread other([&] {
        seenThere = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    other.join();
    EXPECT_EQ(seenThere, 0u);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

} // namespace
} // namespace kalix::win32::testing
