// Processes across threads: a kernel signal wakes a waiting process thread, a timed
// wait ends on kernel time, and memory freed by the process during kernel copies is
// either copied whole or refused.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {
namespace {

using ProcessThreadsTest = ProcessTest;

TEST_F(ProcessThreadsTest, KernelSetEventWakesTheProcessWaiter) {
    HANDLE handle = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, FALSE, FALSE, &handle), STATUS_SUCCESS);
    PVOID event = nullptr;
    {
        KxProcessContextScope context(client_);
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                            nullptr),
                  STATUS_SUCCESS);
    }
    NTSTATUS waited = STATUS_PENDING;
    std::thread waiter([&] { waited = KxProcessWaitEvent(client_, handle, KX_INFINITE); });
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    // The process closes its handle while its own thread waits: the wait goes on.
    EXPECT_EQ(KxProcessCloseHandle(client_, handle), STATUS_SUCCESS);
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    ObDereferenceObject(event);
}

TEST_F(ProcessThreadsTest, TimedWaitEndsWhenKernelTimePasses) {
    HANDLE handle = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, TRUE, FALSE, &handle), STATUS_SUCCESS);
    NTSTATUS waited = STATUS_PENDING;
    std::thread waiter([&] { waited = KxProcessWaitEvent(client_, handle, 10); });
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(1));
    KxVirtualClockAdvance(9 * 10000);
    EXPECT_EQ(KxKernelBlockedWaiters(), 1u) << "9 ms of a 10 ms wait";
    KxVirtualClockAdvance(1 * 10000);
    waiter.join();
    EXPECT_EQ(waited, STATUS_TIMEOUT);
}

TEST_F(ProcessThreadsTest, MemoryFreedDuringCopiesIsCopiedWholeOrRefused) {
    constexpr SIZE_T kBytes = 64 * 1024;
    constexpr int kRounds = 200;
    // Each round: the process fills a region and hands its address over; once the
    // kernel thread has taken it, the process frees the region while the copy runs.
    // The next round waits for the copy to end, so only the free races with it.
    std::atomic<char*> published{nullptr};
    std::atomic<int> taken{0};
    std::atomic<int> copied{0};
    std::atomic<int> torn{0};
    std::thread copier([&] {
        KxProcessContextScope context(client_);
        std::vector<char> buffer(kBytes);
        for (int round = 1; round <= kRounds; ++round) {
            char* user = nullptr;
            while ((user = published.exchange(nullptr)) == nullptr) {
                std::this_thread::yield();
            }
            taken.store(round);
            std::memset(buffer.data(), 0, kBytes);
            const NTSTATUS status = KxCopyFromUser(buffer.data(), user, kBytes);
            const bool uniform = std::memcmp(buffer.data(), buffer.data() + 1, kBytes - 1) == 0;
            if (!uniform || (status == STATUS_SUCCESS) != (buffer[0] != 0) ||
                (status != STATUS_SUCCESS && status != STATUS_ACCESS_VIOLATION)) {
                torn.fetch_add(1);
            }
            copied.store(round);
        }
    });
    for (int round = 1; round <= kRounds; ++round) {
        auto* user = static_cast<char*>(UserAlloc(kBytes));
        ASSERT_NE(user, nullptr);
        std::memset(user, 1 + round % 100, kBytes);
        published.store(user);
        while (taken.load() != round) {
            std::this_thread::yield();
        }
        ASSERT_EQ(KxProcessFreeUserMemory(client_, user), STATUS_SUCCESS);
        while (copied.load() != round) {
            std::this_thread::yield();
        }
    }
    copier.join();
    EXPECT_EQ(torn.load(), 0) << "a copy saw part of a region, or a failure left bytes behind";
}

} // namespace
} // namespace kalix::nt::test
