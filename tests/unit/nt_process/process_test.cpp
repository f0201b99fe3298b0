// Processes: identity, the current process of a thread, and what terminating one
// releases.
#include <vector>

#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {
namespace {

using ProcessLifeTest = ProcessTest;

// Unattached, the current process is the initial system process with id 4. Attachments stack, and
// each detach restores the one below it.
TEST_F(ProcessLifeTest, ThreadsRunInTheSystemProcessUntilAttached) {
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
    EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(4));
    PEPROCESS other = NewProcess("other");
    EXPECT_NE(PsGetProcessId(other), PsGetProcessId(client_));
    {
        KAPC_STATE outer;
        KeStackAttachProcess(client_, &outer);
        EXPECT_EQ(PsGetCurrentProcess(), client_);
        EXPECT_EQ(PsGetCurrentProcessId(), PsGetProcessId(client_));
        {
            // The scope attaches on construction and detaches at its end, nested inside the outer
            // KeStackAttachProcess.
            KxProcessContextScope inner(other);
            EXPECT_EQ(IoGetCurrentProcess(), other);
        }
        EXPECT_EQ(PsGetCurrentProcess(), client_) << "detaching restores the outer attachment";
        KeUnstackDetachProcess(&outer);
    }
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
    EndProcess(other);
}

// Inside the scope two "Proc" allocations are outstanding, the client and the terminated process
// that the scope still references. Leaving the scope frees the second one.
TEST_F(ProcessLifeTest, ContextScopeKeepsTheProcessAlive) {
    PEPROCESS process = NewProcess("short-lived");
    ASSERT_EQ(KxTerminateProcess(process, STATUS_SUCCESS), STATUS_SUCCESS);
    {
        KxProcessContextScope context(process);
        ObDereferenceObject(process); // the creator lets go while a request still runs in it
        EXPECT_STREQ(KxProcessName(PsGetCurrentProcess()), "short-lived");
        EXPECT_EQ(KxPoolOutstanding(KX_TAG("Proc")), 2u);
    }
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Proc")), 1u) << "only the client remains";
}

// What the exit notify routine of a driver saw and did.
struct NotifyRecord {
    HANDLE processId;
    BOOLEAN create;
    // The current process when the routine ran, so exit notifications can be checked to run in the
    // ending process's context.
    PEPROCESS current;
};
// Shared by the routine and the tests. ProcessExitTest's SetUp clears it before registering the
// routine.
std::vector<NotifyRecord> g_notifications;
PMDL g_mdlToRelease = nullptr;
// A test sets this to a user view that the routine unmaps on exit. The routine clears it, so the
// test can see the unmap happened.
PVOID g_viewToRelease = nullptr;

// Records each creation and exit. On an exit with a pending view, it unmaps the view while the
// exiting process is current.
void RecordNotification(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    (void)parentId;
    g_notifications.push_back({processId, create, PsGetCurrentProcess()});
    if (!create && g_viewToRelease != nullptr) {
        MmUnmapLockedPages(g_viewToRelease, g_mdlToRelease); // in the ending process's context
        g_viewToRelease = nullptr;
    }
}

class ProcessExitTest : public ProcessTest {
protected:
    void SetUp() override {
        // The log is cleared and the routine registered only after the client exists, so the first
        // entry belongs to the test's own process, not the client.
        g_notifications.clear();
        ProcessTest::SetUp();
        ASSERT_EQ(PsSetCreateProcessNotifyRoutine(RecordNotification, FALSE), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Unregistered before the base TearDown ends the client, so that exit never reaches the
        // routine.
        EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordNotification, TRUE), STATUS_SUCCESS);
        ProcessTest::TearDown();
    }
};

TEST_F(ProcessExitTest, NotifyRoutinesSeeCreationAndExitInTheProcessContext) {
    PEPROCESS process = NewProcess("notified");
    ASSERT_EQ(g_notifications.size(), 1u);
    EXPECT_EQ(g_notifications[0].processId, PsGetProcessId(process));
    EXPECT_TRUE(g_notifications[0].create);

    PoolRange range(8192, 0, 128);
    {
        KxProcessContextScope context(process);
        g_viewToRelease =
            MmMapLockedPagesSpecifyCache(range.mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        ASSERT_NE(g_viewToRelease, nullptr);
        g_mdlToRelease = range.mdl;
    }
    // Once KxTerminateProcess returns, the exit record and the cleared view are already visible,
    // and no view was left for exit to unmap.
    EXPECT_EQ(KxTerminateProcess(process, STATUS_CANCELLED), STATUS_SUCCESS);
    ASSERT_EQ(g_notifications.size(), 2u);
    EXPECT_FALSE(g_notifications[1].create);
    EXPECT_EQ(g_notifications[1].current, process);
    EXPECT_EQ(g_viewToRelease, nullptr) << "the routine released its view";
    EXPECT_FALSE(KxKernelLogContains("unmapped at exit"));
    EXPECT_EQ(PsGetProcessExitStatus(process), STATUS_CANCELLED);
    // A second terminate is refused, and the first exit status stays.
    EXPECT_EQ(KxTerminateProcess(process, STATUS_SUCCESS), STATUS_PROCESS_IS_TERMINATING);
    EndProcess(process);
}

TEST_F(ProcessExitTest, ExitReleasesHandlesViewsAndUserMemory) {
    auto* user = static_cast<char*>(UserAlloc(4096));
    HANDLE handle = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, TRUE, FALSE, &handle), STATUS_SUCCESS);
    PVOID event = nullptr;
    PoolRange range(8192, 0, 128);
    char* view = nullptr;
    {
        KxProcessContextScope context(client_);
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                            nullptr),
                  STATUS_SUCCESS);
        view = static_cast<char*>(
            MmMapLockedPagesSpecifyCache(range.mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
        ASSERT_NE(view, nullptr);
    }
    // Terminating the client closes its handle and unmaps its view, and the kernel log notes the
    // forced unmap.
    ASSERT_EQ(KxTerminateProcess(client_, STATUS_SUCCESS), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessHandleCount(client_), 0u);
    EXPECT_EQ(KxProcessMappingCount(client_), 0u);
    EXPECT_TRUE(KxKernelLogContains("unmapped at exit"));
    // client_ is still referenced, yet no process counts as active, so a terminated process stops
    // being active while its object remains.
    EXPECT_EQ(KxActiveProcessCount(), 0u);
    {
        KxProcessContextScope context(client_);
        char byte = 0;
        // The freed user allocation and the torn-down view both fault now.
        EXPECT_EQ(KxCopyFromUser(&byte, user, 1), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(KxCopyFromUser(&byte, view, 1), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(
            MmMapLockedPagesSpecifyCache(range.mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority),
            nullptr);
        MmUnmapLockedPages(view, range.mdl); // a late release by the driver is harmless
    }
    PVOID address = nullptr;
    // A terminating process is given no new memory or handles.
    EXPECT_EQ(KxProcessAllocateUserMemory(client_, 64, PAGE_READWRITE, &address),
              STATUS_PROCESS_IS_TERMINATING);
    EXPECT_EQ(KxProcessCreateEvent(client_, TRUE, FALSE, &handle), STATUS_PROCESS_IS_TERMINATING);

    // The driver's reference outlives the process's handle.
    EXPECT_EQ(KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE), 0);
    ObDereferenceObject(event);
}

TEST_F(ProcessExitTest, NotifyRegistrationIsChecked) {
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordNotification, FALSE), STATUS_INVALID_PARAMETER)
        << "registered twice";
    // A routine that was never registered cannot be removed.
    auto unknown = [](HANDLE, HANDLE, BOOLEAN) {};
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(unknown, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(nullptr, FALSE), STATUS_INVALID_PARAMETER);
    // The system process cannot be terminated.
    EXPECT_EQ(KxTerminateProcess(PsInitialSystemProcess, STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace kalix::nt::test
