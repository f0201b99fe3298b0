// Events of a program: a handle passed to the driver in a request and set by the
// driver's thread at DISPATCH_LEVEL, waits on one or several, and what is refused.
#include <thread>

#include "tests/machine/win32_device_io/device_io_fixture.h"

namespace kalix::win32::test {
namespace {

using nt::test::kTestIoSignal;
using nt::test::TheTestIoWorld;

using EventsTest = MachineIoTest;

TEST_F(EventsTest, AnEventHandedToTheDriverIsSetByItsThreadAndWakesTheWaiter) {
    const HANDLE file = OpenPath(DevicePaths().at(0));
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The value is a multiple of four, and it is passed raw to the driver as the handle to set.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(event) % 4, 0u) << "a handle value of the program's process";
    // With the gate cleared, the driver's thread blocks before setting the event, so the waiter
    // below is already waiting when the event is set.
    KeClearEvent(&TheTestIoWorld().gate);
    // The baseline count of blocked waiters; the test then waits until two more block, the
    // driver's thread and the waiter thread.
    const ULONG idle = KxKernelBlockedWaiters();

    // The handle travels as a 64-bit value in the input buffer, and the control returns before the
    // event is set.
    ULONGLONG slot = reinterpret_cast<ULONG_PTR>(event);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(file, kTestIoSignal, &slot, sizeof slot, nullptr, 0, &returned, nullptr))
        << GetLastError();
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(idle + 2)) << "the driver's thread and the waiter are blocked";
    // Opening the gate lets the driver's thread set the event, which wakes the waiter.
    KeSetEvent(&TheTestIoWorld().gate, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "an auto-reset event releases one wait";

    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(EventsTest, WaitsReportTheFirstSignalledEventOrAll) {
    // Index 0 is auto-reset and unset, 1 is manual-reset and created set, and 2 is an auto-reset
    // event made through the ANSI form.
    const HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                              CreateEventW(nullptr, TRUE, TRUE, nullptr),
                              CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0) << "created signalled";
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0) << "manual reset";
    EXPECT_TRUE(ResetEvent(events[1]));
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);

    EXPECT_TRUE(SetEvent(events[2]));
    // Only event 2 is set, so the wait-any reports WAIT_OBJECT_0 + 2 and consumes it, and the
    // repeat times out.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(events[0]));
    EXPECT_TRUE(SetEvent(events[1]));
    // Event 2 is still unset, so the zero-timeout wait-all fails without taking event 0, as its
    // later success shows.
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(events[2]));
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, INFINITE), WAIT_OBJECT_0);
    // Event 0 is auto-reset, so the successful wait-all cleared it, while manual-reset event 1
    // stays set.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT) << "taken by the wait for all";
    for (HANDLE event : events) {
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST_F(EventsTest, EventCallsRefuseWhatIsNotAnOpenEvent) {
    const HANDLE file = OpenPath(DevicePaths().at(0));
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const HANDLE twice[2] = {event, event};
    // 65 entries, one more than the Win32 limit of 64 handles per wait.
    HANDLE many[65];
    for (HANDLE& entry : many) {
        entry = event;
    }

    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A count of zero, a count over the limit, and the same handle twice in a wait-all are each
    // refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetEvent(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Named events are refused with ERROR_NOT_SUPPORTED in both the wide and the ANSI form.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Kalix16Started"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Kalix16Started"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
}

} // namespace
} // namespace kalix::win32::test
