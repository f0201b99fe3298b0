// Events of a process: waiting on several, a driver's system thread setting the event a
// program thread waits on, and the signal hook that wakes a waiter outside the kernel.
#include <atomic>
#include <thread>

#include "tests/unit/nt_file_io/file_io_fixture.h"

namespace kalix::nt::test {
namespace {

using ProcessEventsTest = FileIoTest;

// The kernel waits in progress while the test's threads wait for nothing: the Plug and
// Play worker's, once it is back at its queue.
ULONG IdleWaiters() {
    // Waits until at least one kernel waiter is blocked, then returns the count as a baseline, so
    // a test can wait for idle + n and know that its own n threads have blocked.
    EXPECT_TRUE(KxKernelWaitForBlockedWaiters(1));
    return KxKernelBlockedWaiters();
}

// A false manualReset gives an auto-reset event, which a satisfied wait clears again. On failure
// the EXPECT records it and nullptr is returned, so the test goes on.
HANDLE NewEvent(PEPROCESS process, bool manualReset, bool signalled = false) {
    HANDLE event = nullptr;
    EXPECT_EQ(KxProcessCreateEvent(process, manualReset, signalled, &event), STATUS_SUCCESS);
    return event;
}

TEST_F(ProcessEventsTest, WaitForEventsEndsOnAnyOrAllAndConsumesAutoResetEvents) {
    // Indexes 0 and 2 are auto-reset and index 1 is manual-reset, so the waits below tell which
    // kind a wait consumes.
    const HANDLE events[3] = {NewEvent(client_, false), NewEvent(client_, true), NewEvent(client_, false)};
    // A timeout of 0 only polls: with nothing set it returns STATUS_TIMEOUT at once.
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, FALSE, 0), STATUS_TIMEOUT);

    ASSERT_EQ(KxProcessSetEvent(client_, events[1]), STATUS_SUCCESS);
    // With waitAll FALSE the result is STATUS_WAIT_0 plus the index of the signalled event, here
    // 1.
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, FALSE, 0), STATUS_WAIT_0 + 1);
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, FALSE, 0), STATUS_WAIT_0 + 1)
        << "manual reset stays";
    // Without this reset, index 1 would still be set after index 0 is consumed, and the second
    // wait below would report 1 instead of 2.
    ASSERT_EQ(KxProcessResetEvent(client_, events[1]), STATUS_SUCCESS);

    ASSERT_EQ(KxProcessSetEvent(client_, events[2]), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessSetEvent(client_, events[0]), STATUS_SUCCESS);
    // Both 0 and 2 are set. Index 0 is reported and, being auto-reset, consumed, so the next wait
    // reports 2 and the one after finds nothing.
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, FALSE, 0), STATUS_WAIT_0) << "the lowest index wins";
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, FALSE, 0), STATUS_WAIT_0 + 2);
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, FALSE, 0), STATUS_TIMEOUT);

    ASSERT_EQ(KxProcessSetEvent(client_, events[0]), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessSetEvent(client_, events[1]), STATUS_SUCCESS);
    // A failed wait-all consumes nothing: events[0] stays set, as the wait-all that succeeds after
    // only events[2] is set shows.
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, TRUE, 0), STATUS_TIMEOUT) << "one is missing";
    ASSERT_EQ(KxProcessSetEvent(client_, events[2]), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessWaitForEvents(client_, 3, events, TRUE, 0), STATUS_SUCCESS);
    // The wait-all consumed auto-reset events[0], while manual-reset events[1] is still signalled
    // on the next wait.
    EXPECT_EQ(KxProcessWaitForEvents(client_, 1, &events[0], FALSE, 0), STATUS_TIMEOUT) << "consumed";
    EXPECT_EQ(KxProcessWaitForEvents(client_, 1, &events[1], FALSE, 0), STATUS_SUCCESS);

    // More events than a thread's own wait blocks hold.
    HANDLE many[10];
    for (HANDLE& event : many) {
        event = NewEvent(client_, false);
    }
    ASSERT_EQ(KxProcessSetEvent(client_, many[9]), STATUS_SUCCESS);
    // Only index 9 is set, so the result is STATUS_WAIT_0 + 9.
    EXPECT_EQ(KxProcessWaitForEvents(client_, 10, many, FALSE, 0), STATUS_WAIT_0 + 9);
}

TEST_F(ProcessEventsTest, ATimedWaitEndsWhenKernelTimePassesItsDeadline) {
    const HANDLE event = NewEvent(client_, false);
    const ULONG idle = IdleWaiters();
    // STATUS_PENDING marks a waiter that has not returned. The thread captures result by
    // reference, and it is read only after join.
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] { result = KxProcessWaitForEvents(client_, 1, &event, FALSE, 100); });
    // Time may move only once the waiter has blocked, or the clock could pass before its deadline
    // is set.
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(idle + 1));
    // The virtual clock counts 10000 of its units for each unit of the timeout: 99 of the 100
    // leaves the waiter blocked.
    KxVirtualClockAdvance(99 * 10000);
    EXPECT_EQ(KxKernelBlockedWaiters(), idle + 1);
    // The last unit reaches the deadline of 100, and the waiter returns STATUS_TIMEOUT.
    KxVirtualClockAdvance(1 * 10000);
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);
}

TEST_F(ProcessEventsTest, WaitForEventsRefusesBadLists) {
    // A signalled manual-reset event, so any valid list ends at once and is never consumed between
    // cases.
    const HANDLE event = NewEvent(client_, true, true);
    const HANDLE closed = NewEvent(client_, true);
    ASSERT_EQ(KxProcessClose(client_, closed), STATUS_SUCCESS);
    const HANDLE file = Open(Link());
    HANDLE queryOnly = nullptr;
    {
        // Makes a second handle to the same event with only EVENT_QUERY_STATE, which lacks the
        // right to wait.
        PVOID object = nullptr;
        ASSERT_EQ(KxProcessReferenceObjectByHandle(client_, event, 0, nullptr, KernelMode, &object),
                  STATUS_SUCCESS);
        ASSERT_EQ(KxProcessInsertObject(client_, object, EVENT_QUERY_STATE, &queryOnly), STATUS_SUCCESS);
        // Drops the reference taken above; the test then uses the new handle to the same object.
        ObDereferenceObject(object);
    }
    HANDLE list65[65];
    for (HANDLE& entry : list65) {
        entry = event;
    }
    const HANDLE twice[2] = {event, event};
    const HANDLE withClosed[2] = {event, closed};
    const HANDLE withFile[2] = {event, file};
    struct Case {
        const char* what;
        ULONG count;
        const HANDLE* handles;
        BOOLEAN waitAll;
        NTSTATUS expected;
    };
    // Count 10 is accepted elsewhere and 65 is refused. The "closed" and "file" lists start with a
    // signalled event and still fail, so every handle is checked before any signal state is looked
    // at.
    const Case cases[] = {
        {"no event", 0, &event, FALSE, STATUS_INVALID_PARAMETER},
        {"65 events", 65, list65, FALSE, STATUS_INVALID_PARAMETER},
        {"no list", 1, nullptr, FALSE, STATUS_INVALID_PARAMETER},
        {"one event twice, all", 2, twice, TRUE, STATUS_INVALID_PARAMETER_MIX},
        {"one event twice, any", 2, twice, FALSE, STATUS_WAIT_0},
        {"a closed handle", 2, withClosed, FALSE, STATUS_INVALID_HANDLE},
        {"a file", 2, withFile, FALSE, STATUS_OBJECT_TYPE_MISMATCH},
        {"no right to wait", 1, &queryOnly, FALSE, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KxProcessWaitForEvents(client_, c.count, c.handles, c.waitAll, 0), c.expected);
    }
}

TEST_F(ProcessEventsTest, ADriverThreadSetsTheEventAProgramThreadWaitsOn) {
    const HANDLE file = Open(Link());
    const HANDLE event = NewEvent(client_, false);
    const ULONG idle = IdleWaiters();
    // Closing the gate holds the driver's signalling thread, so the program thread can be seen
    // blocked first.
    KeClearEvent(&TheTestIoWorld().gate);
    // The driver reads the handle as a 64-bit value from the start of the input buffer.
    ULONGLONG handle = reinterpret_cast<ULONG_PTR>(event);
    ASSERT_EQ(Control(file, kTestIoSignal, &handle, sizeof handle, nullptr, 0), STATUS_SUCCESS);

    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] { result = KxProcessWaitForEvents(client_, 1, &event, FALSE, KX_INFINITE); });
    // The control request returned as soon as the thread was started. The event is set only after
    // the gate opens.
    ASSERT_TRUE(KxKernelWaitForBlockedWaiters(idle + 2))
        << "the driver's thread at its gate, the program's at the event";
    // Opening the gate lets the driver's thread set the event at DISPATCH_LEVEL, which wakes the
    // waiter.
    KeSetEvent(&TheTestIoWorld().gate, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_WAIT_0);

    // The driver references the handle in the caller's process, with user-mode checks.
    ULONGLONG notAnEvent = reinterpret_cast<ULONG_PTR>(file);
    EXPECT_EQ(Control(file, kTestIoSignal, &notAnEvent, sizeof notAnEvent, nullptr, 0),
              STATUS_OBJECT_TYPE_MISMATCH);
}

struct HookCalls {
    // Atomics, because the hook may run on a system thread.
    std::atomic<int> count{0};
    // A value of -1 means the hook has not run yet.
    std::atomic<int> lastIrql{-1};
    std::atomic<int> stateSeen{-1};
    PKEVENT event = nullptr;
};

// Records the IRQL and the event's state as the hook sees them, then counts the call.
void CountCall(PVOID context) {
    auto* calls = static_cast<HookCalls*>(context);
    calls->lastIrql = KeGetCurrentIrql();
    calls->stateSeen = KeReadStateEvent(calls->event);
    calls->count++;
}

// Sets the event at DISPATCH_LEVEL so the hook can be seen running at the signaller's IRQL.
void SetAtDispatchLevel(PVOID context) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    KeLowerIrql(irql);
}

// Starts a system thread and waits on its thread object until it ends, so what the routine did is
// visible when this returns. An ASSERT failure leaves only this helper.
void RunSystemThread(PKSTART_ROUTINE routine, PVOID context) {
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    ZwClose(thread);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
}

TEST_F(ProcessEventsTest, ASignalHookRunsAfterEverySignalUntilCleared) {
    const HANDLE handle = NewEvent(client_, true);
    PVOID object = nullptr;
    // The reference is taken with user-mode access checks and the event type, as the handle's own
    // rights allow.
    ASSERT_EQ(KxProcessReferenceObjectByHandle(client_, handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                               UserMode, &object),
              STATUS_SUCCESS);
    HookCalls calls;
    calls.event = static_cast<PKEVENT>(object);
    ASSERT_EQ(KxSetEventSignalHook(calls.event, CountCall, &calls), STATUS_SUCCESS);
    // A second hook on the same event is refused, and so is a null routine.
    EXPECT_EQ(KxSetEventSignalHook(calls.event, CountCall, &calls), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(KxSetEventSignalHook(calls.event, nullptr, &calls), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(KxProcessSetEvent(client_, handle), STATUS_SUCCESS);
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.lastIrql, PASSIVE_LEVEL);
    EXPECT_EQ(calls.stateSeen, 1) << "the hook runs once the event is signalled";

    // Cleared first so the next set is a real signal.
    KeClearEvent(calls.event);
    RunSystemThread(SetAtDispatchLevel, calls.event);
    EXPECT_EQ(calls.count, 2);
    EXPECT_EQ(calls.lastIrql, DISPATCH_LEVEL);
    // A pulse counts as a signal even though the event ends up non-signalled.
    KePulseEvent(calls.event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(calls.count, 3);
    ASSERT_EQ(KxProcessResetEvent(client_, handle), STATUS_SUCCESS);
    EXPECT_EQ(calls.count, 3) << "a reset is no signal";

    // Once the hook is cleared, a set no longer calls it.
    KxClearEventSignalHook(calls.event);
    KeSetEvent(calls.event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(calls.count, 3);
    KxClearEventSignalHook(calls.event);
    // Drops the reference taken by KxProcessReferenceObjectByHandle.
    ObDereferenceObject(object);
}

} // namespace
} // namespace kalix::nt::test
