// Kernel objects and handles: references keep objects alive, handles resolve only for
// their type and for kernel-mode callers, leaks show up at shutdown.
#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

using HandleTest = KernelTest;

// Counts calls to CountDeletion; the test resets it to 0 after creating its type.
int g_deletions = 0;
void CountDeletion(PVOID) {
    ++g_deletions;
}

TEST_F(HandleTest, ObjectLivesUntilTheLastReferenceAndHandleGo) {
    // The callback runs when an object's last reference goes away, and KxPoolOutstanding counts
    // the allocations made under this tag.
    POBJECT_TYPE type = KxCreateObjectType("TestObject", KX_TAG("TObj"), CountDeletion);
    g_deletions = 0;
    PVOID object = nullptr;
    ASSERT_EQ(KxCreateObject(type, 24, &object), STATUS_SUCCESS);
    EXPECT_EQ(KxObjectType(object), type);
    HANDLE handle = nullptr;
    ASSERT_EQ(KxCreateKernelHandle(object, GENERIC_ALL, &handle), STATUS_SUCCESS);
    EXPECT_TRUE(KxIsKernelHandle(handle));
    // The handle holds its own reference, so dropping the creator's leaves a count of 1, and the
    // 'TObj' allocation is still outstanding.
    EXPECT_EQ(ObDereferenceObject(object), 1); // the handle's reference remains
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("TObj")), 1u);

    PVOID referenced = nullptr;
    OBJECT_HANDLE_INFORMATION info;
    // Referencing by handle adds a reference, so the object survives ZwClose, with no deletion,
    // until this reference is dropped.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, type, KernelMode, &referenced, &info), STATUS_SUCCESS);
    EXPECT_EQ(referenced, object);
    EXPECT_EQ(info.GrantedAccess, GENERIC_ALL);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(g_deletions, 0);
    // When the count reaches 0 the callback runs once, the pool allocation is freed and no kernel
    // handles remain.
    EXPECT_EQ(ObDereferenceObject(referenced), 0);
    EXPECT_EQ(g_deletions, 1);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("TObj")), 0u);
    EXPECT_EQ(KxKernelHandleCount(), 0u);
}

TEST_F(HandleTest, ReferenceByHandleFailures) {
    PKEVENT event = nullptr;
    ASSERT_EQ(KxCreateEventObject(SynchronizationEvent, FALSE, &event), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    ASSERT_EQ(KxCreateKernelHandle(event, GENERIC_ALL, &handle), STATUS_SUCCESS);
    // The creator's reference is dropped at once, leaving the handle to keep the event alive until
    // ZwClose.
    ObDereferenceObject(event);

    // object is preset to a non-null value to show that a failed lookup writes nullptr into it.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(object, nullptr);
    // A kernel handle is refused for a UserMode caller even when the type matches.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ObReferenceObjectByHandle(nullptr, 0, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x40), 0, nullptr, UserMode, &object, nullptr),
        STATUS_INVALID_HANDLE); // no process layer installed
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // The referenced body is a working event.
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    // event and object are the same body, so the set made through one shows up in the other.
    EXPECT_EQ(KeReadStateEvent(event), 1);
    ObDereferenceObject(object);
    ZwClose(handle);
    // After ZwClose the same handle value no longer resolves.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
}

// Resolves only the handle 0x40, to the fixed pointer 0x1234; any other handle gets nullptr and
// STATUS_INVALID_HANDLE.
NTSTATUS ResolveAsEvent(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* object,
                        POBJECT_HANDLE_INFORMATION) {
    *object = handle == reinterpret_cast<HANDLE>(0x40) ? reinterpret_cast<PVOID>(0x1234) : nullptr;
    return *object != nullptr ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

TEST_F(HandleTest, UserHandlesGoToTheProcessLayer) {
    // While the resolver is installed, UserMode lookups go to it. It is removed at the end so that
    // later tests see no process layer.
    KxSetUserHandleResolver(ResolveAsEvent);
    PVOID object = nullptr;
    EXPECT_EQ(
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x40), 0, nullptr, UserMode, &object, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(object, reinterpret_cast<PVOID>(0x1234));
    KxSetUserHandleResolver(nullptr);
}

// The handle is opened inside the driver scope and never closed. Shutdown returns the number of
// leaked handles, 1 here, and logs the object's type, the driver that opened it and the pool tag
// still held.
TEST_F(HandleTest, LeakedHandlesAreReportedAndTheirObjectsCountedAtShutdown) {
    PKEVENT event = nullptr;
    {
        KxRunningDriverScope running(KxInternDriverName("Kalix16Drv"));
        ASSERT_EQ(KxCreateEventObject(NotificationEvent, FALSE, &event), STATUS_SUCCESS);
        HANDLE handle = nullptr;
        ASSERT_EQ(KxCreateKernelHandle(event, GENERIC_ALL, &handle), STATUS_SUCCESS);
    }
    // Dropping the creator's reference leaves only the leaked handle's reference, so the event is
    // still allocated at shutdown.
    ObDereferenceObject(event);
    EXPECT_EQ(KxKernelShutdown(), 1u);
    EXPECT_TRUE(KxKernelLogContains("(Event object) at shutdown, opened by Kalix16Drv"));
    EXPECT_TRUE(KxKernelLogContains("tag 'Even': 1 allocation(s)"));
}

using HandleDeathTest = HandleTest;

TEST_F(HandleDeathTest, ClosingTwiceAndOverReleasingAreBugchecks) {
    PKEVENT event = nullptr;
    ASSERT_EQ(KxCreateEventObject(NotificationEvent, FALSE, &event), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    ASSERT_EQ(KxCreateKernelHandle(event, GENERIC_ALL, &handle), STATUS_SUCCESS);
    // The second ZwClose is the one that bugchecks. It runs in the death test's child process, so
    // the handle in this process stays open.
    EXPECT_DEATH(
        {
            ZwClose(handle);
            ZwClose(handle);
        },
        "BUGCHECK 0x00000093 INVALID_KERNEL_HANDLE.*closing kernel handle .* which is not open");
    // The fake body pointer is at index 4, so any read of a header in front of it stays inside the
    // array; the verifier still finds no object there.
    uint64_t notAnObject[8] = {}; // room for a header before the "body"
    EXPECT_DEATH(ObReferenceObject(&notAnObject[4]), "REFERENCE_BY_POINTER.*is not a kernel object");
    ObDereferenceObject(event);
    // The handle was closed only in the child process, so this first close here succeeds.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

} // namespace
} // namespace kalix::nt::test
