// System threads: waitable on their end, attributed to the driver that made them,
// ended by return or PsTerminateSystemThread, and checked at the end and at shutdown.
#include <atomic>

#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

// Shared between a test and ThreadBody, which fills self, system and irql. irql starts at
// HIGH_LEVEL, so reading PASSIVE_LEVEL later shows that the thread itself stored it.
struct ThreadContext {
    KEVENT go;
    bool terminate = false;
    PVOID block = nullptr;
    PETHREAD self = nullptr;
    BOOLEAN system = FALSE;
    KIRQL irql = HIGH_LEVEL;
};

// Records the thread's identity, system-thread flag and IRQL before blocking on `go`, so a test
// can inspect a thread that has not yet ended. After the event it allocates a 32-byte block that
// the test must free, then either returns or, with `terminate`, ends through
// PsTerminateSystemThread.
void ThreadBody(PVOID argument) {
    auto* context = static_cast<ThreadContext*>(argument);
    context->self = PsGetCurrentThread();
    context->system = PsIsSystemThread(context->self);
    context->irql = KeGetCurrentIrql();
    // Untimed wait: the thread never ends unless the test sets `go`, which the shutdown death test
    // relies on.
    KeWaitForSingleObject(&context->go, Executive, KernelMode, FALSE, nullptr);
    // Allocating after the wait means the block is made on the new thread, so its pool record
    // shows which driver the thread is charged to.
    context->block = ExAllocatePoolWithTag(NonPagedPool, 32, KX_TAG("Thrd"));
    if (context->terminate) {
        PsTerminateSystemThread(STATUS_CANCELLED);
        // Had this run, block would be null and the ASSERT_NE in
        // TerminateEndsTheThreadWithItsStatus would fail.
        context->block = nullptr; // not reached
    }
}

class SystemThreadTest : public KernelTest {
protected:
    // Starts ThreadBody as `driver`; returns the referenced thread object.
    PETHREAD Start(ThreadContext& context, const char* driver) {
        // Must be initialised before the thread starts, because ThreadBody waits on it at once; a
        // notification event stays set once signalled.
        KeInitializeEvent(&context.go, NotificationEvent, FALSE);
        // The scope names the creating driver for the thread, and the pool test later expects
        // "Kalix16Drv" on the thread's allocation.
        KxRunningDriverScope running(KxInternDriverName(driver));
        HANDLE handle = nullptr;
        CLIENT_ID id{};
        EXPECT_EQ(
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &id, ThreadBody, &context),
            STATUS_SUCCESS);
        EXPECT_NE(id.UniqueThread, nullptr);
        PVOID thread = nullptr;
        // The reference is taken before ZwClose, so the thread object outlives the handle; each
        // caller must end with ObDereferenceObject.
        EXPECT_EQ(
            ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        return static_cast<PETHREAD>(thread);
    }
};

TEST_F(SystemThreadTest, ThreadObjectIsSignalledWhenTheThreadReturns) {
    ThreadContext context;
    PETHREAD thread = Start(context, "Kalix16Drv");
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A zero timeout only polls, so the result is STATUS_TIMEOUT while the thread is still blocked
    // on `go`.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // A running thread reports STATUS_PENDING as its exit status.
    EXPECT_EQ(KxThreadExitStatus(thread), STATUS_PENDING);
    KeSetEvent(&context.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KxThreadExitStatus(thread), STATUS_SUCCESS);
    // Once the thread object is signalled, the thread no longer counts as running.
    EXPECT_EQ(KxSystemThreadsRunning(), 0u);
    EXPECT_EQ(context.self, thread);
    EXPECT_TRUE(context.system);
    EXPECT_EQ(context.irql, PASSIVE_LEVEL);
    // The thread's allocation belongs to the driver that created it.
    KxPoolBlockInfo info;
    ASSERT_TRUE(KxPoolQuery(context.block, &info));
    EXPECT_STREQ(info.driver, "Kalix16Drv");
    ExFreePool(context.block);
    ObDereferenceObject(thread);
}

TEST_F(SystemThreadTest, TerminateEndsTheThreadWithItsStatus) {
    ThreadContext context;
    context.terminate = true;
    PETHREAD thread = Start(context, "Kalix16Drv");
    KeSetEvent(&context.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KxThreadExitStatus(thread), STATUS_CANCELLED);
    ASSERT_NE(context.block, nullptr); // the statement after the terminate did not run
    ExFreePool(context.block);
    ObDereferenceObject(thread);
}

TEST_F(SystemThreadTest, CallerThreadsAreNotSystemThreads) {
    PETHREAD self = PsGetCurrentThread();
    EXPECT_EQ(self, PsGetCurrentThread());
    EXPECT_FALSE(PsIsSystemThread(self));
    // From a thread that is not a system thread the call is refused with a status and returns
    // instead of ending the caller.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
    const KPRIORITY before = KeQueryPriorityThread(self);
    // KeSetPriorityThread returns the priority that was in effect before the change.
    EXPECT_EQ(KeSetPriorityThread(self, LOW_REALTIME_PRIORITY), before);
    EXPECT_EQ(KeQueryPriorityThread(self), LOW_REALTIME_PRIORITY);
    KeSetPriorityThread(self, before);
    HANDLE handle = nullptr;
    // A non-null process handle (here 1) is refused; the call below is refused because it has no
    // start routine.
    EXPECT_EQ(
        PsCreateSystemThread(&handle, 0, nullptr, reinterpret_cast<HANDLE>(1), nullptr, ThreadBody, nullptr),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST_F(SystemThreadTest, ThreadCreationFailsCleanlyWhenThePoolFails) {
    // The test expects thread creation under this setting to fail with
    // STATUS_INSUFFICIENT_RESOURCES and to leave no running thread and no kernel handle.
    KxVerifierFailTag(KX_TAG("Thre"), true);
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, ThreadBody, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(KxSystemThreadsRunning(), 0u);
    EXPECT_EQ(KxKernelHandleCount(), 0u);
}

// Returns with IRQL still raised, so the system thread ends at DISPATCH_LEVEL.
void EndAtDispatch(PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

using SystemThreadDeathTest = SystemThreadTest;

TEST_F(SystemThreadDeathTest, EndingAtDispatchOrRunningAtShutdownIsABugcheck) {
    // In threadsafe mode gtest re-runs the test binary for each death statement instead of forking
    // a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    expectCleanShutdown_ = false;
    EXPECT_DEATH(
        {
            HANDLE handle = nullptr;
            PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, EndAtDispatch, nullptr);
            PVOID thread = nullptr;
            ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr);
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        },
        "IRQL_GT_ZERO_AT_SYSTEM_SERVICE.*system thread ended at DISPATCH_LEVEL");
    // The started thread blocks on `go` forever, so the shutdown finds it still running and names
    // the driver that created it.
    EXPECT_DEATH(
        {
            ThreadContext context;
            Start(context, "Kalix16Wdm");
            KxKernelShutdown();
        },
        "system thread .* created by Kalix16Wdm is still running at shutdown");
}

} // namespace
} // namespace kalix::nt::test
