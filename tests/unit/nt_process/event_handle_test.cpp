// Events a process creates and a driver references by handle in that process's
// context.
#include <vector>

#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {
namespace {

using EventHandleTest = ProcessTest;

// Looks up the handle as an event only, so a handle to any other type fails with a type mismatch.
// The defaults ask for modify access from user mode, which means the access check applies, and no
// handle information is returned.
NTSTATUS ReferenceEvent(HANDLE handle, PVOID* object, ACCESS_MASK access = EVENT_MODIFY_STATE,
                        KPROCESSOR_MODE mode = UserMode) {
    return ObReferenceObjectByHandle(handle, access, *ExEventObjectType, mode, object, nullptr);
}

// An auto-reset event that the process creates unsignalled and the driver references is one object
// seen from both sides: a kernel set satisfies exactly one process wait, and a process set or
// reset shows up in KeReadStateEvent.
TEST_F(EventHandleTest, KernelSignalReachesTheProcessSide) {
    HANDLE handle = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, FALSE, FALSE, &handle), STATUS_SUCCESS);
    // The handle comes from the process's table, so it must not test as a kernel handle.
    EXPECT_FALSE(KxIsKernelHandle(handle));
    PVOID event = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    {
        // The handle resolves only while the client is current. The scope ends before the waits
        // below, which name the process themselves.
        KxProcessContextScope context(client_);
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                            &info),
                  STATUS_SUCCESS);
    }
    // Only modify access was asked for, yet the granted access reported is the full access the
    // handle got when the process created the event.
    EXPECT_EQ(info.GrantedAccess, EVENT_ALL_ACCESS);
    // A zero timeout polls: the event starts unsignalled, so the wait returns STATUS_TIMEOUT at
    // once.
    EXPECT_EQ(KxProcessWaitEvent(client_, handle, 0), STATUS_TIMEOUT);
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KxProcessWaitEvent(client_, handle, 0), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessWaitEvent(client_, handle, 0), STATUS_TIMEOUT) << "an auto-reset event is consumed";

    ASSERT_EQ(KxProcessSetEvent(client_, handle), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(event)), 1) << "the process side signals the same object";
    ASSERT_EQ(KxProcessResetEvent(client_, handle), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(event)), 0);

    // Closed by the process while the driver holds it: the object stays, the handle goes.
    ASSERT_EQ(KxProcessCloseHandle(client_, handle), STATUS_SUCCESS);
    // The handle value no longer resolves in the process, but the reference taken by
    // ObReferenceObjectByHandle keeps the event body alive.
    EXPECT_EQ(KxProcessWaitEvent(client_, handle, 0), STATUS_INVALID_HANDLE);
    // KeSetEvent returns the previous state, which is 0 because of the reset above. That it runs
    // at all shows the body is still valid.
    EXPECT_EQ(KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE), 0);
    // The driver's reference is now the only thing holding the "Even" allocation, and dropping it
    // frees the event.
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Even")), 1u);
    ObDereferenceObject(event);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Even")), 0u);
}

// Builds one handle for each way a lookup can pass or fail, then resolves every one as an event
// with modify access, using a chosen process context and mode.
TEST_F(EventHandleTest, HandlesResolveOnlyInTheirProcessForTheirTypeAndAccess) {
    HANDLE event = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, TRUE, FALSE, &event), STATUS_SUCCESS);
    HANDLE queryOnly = nullptr;
    HANDLE notAnEvent = nullptr;
    {
        PVOID body = nullptr;
        // Access 0 with a null type from kernel mode takes a reference without type or access
        // checks, so the same body can be inserted again under narrower access.
        ASSERT_EQ(KxProcessReferenceObjectByHandle(client_, event, 0, nullptr, KernelMode, &body),
                  STATUS_SUCCESS);
        // queryOnly is a second handle to the same event but without EVENT_MODIFY_STATE, so a
        // user-mode request for modify access must be denied.
        ASSERT_EQ(KxProcessInsertObject(client_, body, EVENT_QUERY_STATE | SYNCHRONIZE, &queryOnly),
                  STATUS_SUCCESS);
        // The inserted handle holds its own reference, so the lookup's reference can be dropped
        // here.
        ObDereferenceObject(body);
        // An object of a non-event type gives a handle that resolves but fails the event-type
        // check.
        POBJECT_TYPE fileType = KxCreateObjectType("TestFile", KX_TAG("TFil"), nullptr);
        ASSERT_EQ(KxCreateObject(fileType, 16, &body), STATUS_SUCCESS);
        ASSERT_EQ(KxProcessInsertObject(client_, body, GENERIC_ALL, &notAnEvent), STATUS_SUCCESS);
        ObDereferenceObject(body);
    }
    HANDLE closed = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, TRUE, FALSE, &closed), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessCloseHandle(client_, closed), STATUS_SUCCESS);
    // A second close fails, so the value has really left the table.
    EXPECT_EQ(KxProcessCloseHandle(client_, closed), STATUS_INVALID_HANDLE);
    HANDLE kernelHandle = nullptr;
    PKEVENT kernelEvent = nullptr;
    ASSERT_EQ(KxCreateEventObject(NotificationEvent, FALSE, &kernelEvent), STATUS_SUCCESS);
    // A kernel handle lives outside every process table. Dropping kernelEvent's reference right
    // away leaves the handle as the only holder until ZwClose.
    ASSERT_EQ(KxCreateKernelHandle(kernelEvent, EVENT_ALL_ACCESS, &kernelHandle), STATUS_SUCCESS);
    ObDereferenceObject(kernelEvent);
    PEPROCESS other = NewProcess("other");

    struct Case {
        const char* what;
        PEPROCESS context; // nullptr: not attached
        HANDLE handle;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"own event", client_, event, UserMode, STATUS_SUCCESS},
        {"another process", other, event, UserMode, STATUS_INVALID_HANDLE},
        {"system thread", nullptr, event, UserMode, STATUS_INVALID_HANDLE},
        {"closed handle", client_, closed, UserMode, STATUS_INVALID_HANDLE},
        {"null handle", client_, nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"misaligned value", client_, reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) + 1),
         UserMode, STATUS_INVALID_HANDLE},
        {"never opened", client_, reinterpret_cast<HANDLE>(0x4000), UserMode, STATUS_INVALID_HANDLE},
        {"another type", client_, notAnEvent, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"access not granted", client_, queryOnly, UserMode, STATUS_ACCESS_DENIED},
        {"access unchecked for the kernel", client_, queryOnly, KernelMode, STATUS_SUCCESS},
        {"kernel handle from user mode", client_, kernelHandle, UserMode, STATUS_INVALID_HANDLE},
        {"kernel handle from kernel mode", client_, kernelHandle, KernelMode, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded with a non-null marker, so a failed lookup is seen to reset the out pointer to
        // null rather than leave it alone.
        PVOID object = reinterpret_cast<PVOID>(1);
        NTSTATUS status;
        // With no context the lookup runs in the system process, where the client's handle values
        // resolve to nothing.
        if (c.context != nullptr) {
            KxProcessContextScope context(c.context);
            status = ReferenceEvent(c.handle, &object, EVENT_MODIFY_STATE, c.mode);
        } else {
            status = ReferenceEvent(c.handle, &object, EVENT_MODIFY_STATE, c.mode);
        }
        EXPECT_EQ(status, c.expected);
        if (NT_SUCCESS(status)) {
            // Even the kernel-mode case that skips the access check must return an event body.
            EXPECT_EQ(KxObjectType(object), *ExEventObjectType);
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    // The process-side calls apply the same type and access checks as a driver's lookup.
    EXPECT_EQ(KxProcessSetEvent(client_, notAnEvent), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(KxProcessSetEvent(client_, queryOnly), STATUS_ACCESS_DENIED);
    // Closing the kernel handle drops the last reference to kernelEvent.
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    EndProcess(other);
    // The process's remaining handles close at exit (TearDown), freeing their objects.
}

// A manual-reset event created signalled satisfies repeated infinite waits until it is reset.
// After the reset, a zero timeout returns STATUS_TIMEOUT.
TEST_F(EventHandleTest, WaitTimesOutOnKernelTime) {
    HANDLE handle = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_, TRUE, TRUE, &handle), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessWaitEvent(client_, handle, KX_INFINITE), STATUS_SUCCESS) << "created signalled";
    EXPECT_EQ(KxProcessWaitEvent(client_, handle, KX_INFINITE), STATUS_SUCCESS)
        << "manual reset stays signalled";
    ASSERT_EQ(KxProcessResetEvent(client_, handle), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessWaitEvent(client_, handle, 0), STATUS_TIMEOUT);
}

// Fills the client's table to exactly kKxProcessHandleQuota. One more create fails and its event
// is freed, so the number of live events equals the quota.
TEST_F(EventHandleTest, AProcessHoldsAtMostItsQuotaOfHandles) {
    std::vector<HANDLE> handles(kKxProcessHandleQuota);
    for (HANDLE& handle : handles) {
        ASSERT_EQ(KxProcessCreateEvent(client_, FALSE, FALSE, &handle), STATUS_SUCCESS);
    }
    HANDLE over = nullptr;
    EXPECT_EQ(KxProcessCreateEvent(client_, FALSE, FALSE, &over), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(KxProcessHandleCount(client_), kKxProcessHandleQuota);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Even")), kKxProcessHandleQuota) << "the refused event is not kept";

    // Another process is not held back; closing one makes room for one.
    PEPROCESS other = NewProcess("other");
    HANDLE its = nullptr;
    // The quota is counted per process, so another process can still create an event while the
    // client is full. EndProcess then releases that event.
    EXPECT_EQ(KxProcessCreateEvent(other, FALSE, FALSE, &its), STATUS_SUCCESS);
    EndProcess(other);
    // Closing one handle frees one slot. The new handle is stored in the same vector entry, so the
    // loop below closes each handle once.
    ASSERT_EQ(KxProcessCloseHandle(client_, handles.back()), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessCreateEvent(client_, FALSE, FALSE, &handles.back()), STATUS_SUCCESS);
    for (HANDLE handle : handles) {
        ASSERT_EQ(KxProcessCloseHandle(client_, handle), STATUS_SUCCESS);
    }
}

} // namespace
} // namespace kalix::nt::test
