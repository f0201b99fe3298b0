/*
 * Tests the shared-buffer calls: creating a zeroed buffer that is mapped into both kernel space
 * and a process's user space, the table that holds recorded buffers by key, and releasing buffers
 * from a thread not attached to the owning process. The fixture creates each buffer in the context
 * of a chosen process, the client by default. On tear-down it releases whatever is still in its
 * table, then checks that no user mapping and no pool block tagged kSharedBufferTag is left. Each
 * test must therefore either record or release every buffer it creates.
 */
#include "engine/state/shared_buffers.h"

#include <cstring>

#include "platform/nt/kernel.h"
#include "platform/nt/verifier.h"
#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {
namespace {

class SharedBufferTest : public ProcessTest {
protected:
    void TearDown() override {
        // The table is released first so that buffers a test recorded but never released do not
        // count against the two zero checks below.
        SharedBufferReleaseAll(&table_);
        EXPECT_EQ(KxProcessMappingCount(client_), 0u);
        EXPECT_EQ(KxPoolOutstanding(kSharedBufferTag), 0u);
        ProcessTest::TearDown();
    }
    NTSTATUS Create(ULONG bytes, ULONGLONG key, SHARED_BUFFER_RECORD** record, PEPROCESS process = nullptr) {
        // The scope lasts only for the create, so the user mapping lands in the chosen process and
        // not in whatever process the test thread is in.
        KxProcessContextScope scope(process == nullptr ? client_ : process);
        return SharedBufferCreate(NonPagedPoolNx, MdlMappingNoExecute, bytes, key, record);
    }

    SHARED_BUFFER_TABLE table_{};
};

TEST_F(SharedBufferTest, ABufferIsZeroAndSharedWithTheCreatingProcess) {
    // The sizes are one byte, part of a page, exactly 4096, one byte past a page and 196608 bytes
    // over many pages, so the zero scan and the end writes reach page edges.
    for (ULONG bytes : {1u, 100u, 4096u, 4097u, 3u * 65536u}) {
        SCOPED_TRACE(bytes);
        SHARED_BUFFER_RECORD* record = nullptr;
        ASSERT_EQ(Create(bytes, 42, &record), STATUS_SUCCESS);
        auto* user = static_cast<UCHAR*>(record->userAddress);
        auto* kernel = static_cast<UCHAR*>(record->kernelAddress);
        ASSERT_NE(user, nullptr);
        // Both addresses must view the same memory, which the writes at the first and last byte
        // check in each direction.
        EXPECT_NE(user, kernel);
        EXPECT_EQ(record->key, 42u);
        for (ULONG i = 0; i < bytes; ++i) {
            ASSERT_EQ(user[i], 0) << i;
        }
        kernel[bytes - 1] = 0x5A;
        EXPECT_EQ(user[bytes - 1], 0x5A);
        user[0] = 0xA5;
        EXPECT_EQ(kernel[0], 0xA5);
        // Release by itself undoes the user mapping, so the count is back to zero before the next
        // size is tried.
        SharedBufferRelease(record);
        EXPECT_EQ(KxProcessMappingCount(client_), 0u);
    }
}

TEST_F(SharedBufferTest, BadSizesAndFailedAllocationsLeaveNothing) {
    SHARED_BUFFER_RECORD* record = nullptr;
    // A zero size and 0xFFFFFFFF are both refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(Create(0, 1, &record), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Create(0xFFFFFFFF, 1, &record), STATUS_INVALID_PARAMETER);
    for (ULONG nth : {1u, 2u}) { // the record, then the buffer
        // Whichever allocation fails, the create must leave the record null and free anything it
        // had already allocated, which the pool check at the end confirms.
        KxVerifierFailNthAllocation(nth);
        EXPECT_EQ(Create(4096, 1, &record), STATUS_INSUFFICIENT_RESOURCES) << nth;
        KxVerifierClearAllocationFaults();
        EXPECT_EQ(record, nullptr);
    }
    // The system process has no user address space to map into.
    EXPECT_EQ(SharedBufferCreate(NonPagedPoolNx, 0, 4096, 1, &record), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(KxPoolOutstanding(kSharedBufferTag), 0u);
}

TEST_F(SharedBufferTest, EightRecordsFitAndANinthIsRefused) {
    // The keys are 10, 20 and so on up to 10 times kSharedBufferRecordCount, so key 30 is the
    // third record and sits at index 2.
    for (ULONGLONG key = 1; key <= kSharedBufferRecordCount; ++key) {
        SHARED_BUFFER_RECORD* record = nullptr;
        ASSERT_EQ(Create(256, key * 10, &record), STATUS_SUCCESS);
        ASSERT_EQ(SharedBufferRecord(&table_, record), STATUS_SUCCESS);
    }
    SHARED_BUFFER_RECORD* ninth = nullptr;
    ASSERT_EQ(Create(256, 999, &ninth), STATUS_SUCCESS);
    // A full table refuses the ninth record, and the caller still owns it, hence the release that
    // follows.
    EXPECT_EQ(SharedBufferRecord(&table_, ninth), STATUS_INSUFFICIENT_RESOURCES);
    SharedBufferRelease(ninth);

    EXPECT_EQ(SharedBufferFind(&table_, 30)->key, 30u);
    EXPECT_EQ(SharedBufferFind(&table_, 31), nullptr);
    // Forget takes the record out of the table and hands it back without releasing it. A second
    // forget of the same key finds nothing.
    SHARED_BUFFER_RECORD* forgotten = SharedBufferForget(&table_, 30);
    ASSERT_NE(forgotten, nullptr);
    EXPECT_EQ(SharedBufferFind(&table_, 30), nullptr);
    EXPECT_EQ(SharedBufferForget(&table_, 30), nullptr);
    SharedBufferRelease(forgotten);
    // The freed place takes the next record.
    ASSERT_EQ(Create(256, 999, &ninth), STATUS_SUCCESS);
    EXPECT_EQ(SharedBufferRecord(&table_, ninth), STATUS_SUCCESS);
    // The new record lands in the slot freed by key 30, index 2, instead of being refused.
    EXPECT_EQ(table_.records[2], ninth);
}

TEST_F(SharedBufferTest, ReleaseFromAnotherThreadUndoesTheMappingInTheOwningProcess) {
    PEPROCESS other = NewProcess("other");
    SHARED_BUFFER_RECORD* record = nullptr;
    // The buffer is mapped into `other`, not the client, and then recorded in the fixture's table.
    ASSERT_EQ(Create(8192, 7, &record, other), STATUS_SUCCESS);
    ASSERT_EQ(SharedBufferRecord(&table_, record), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessMappingCount(other), 1u);
    // The mapping count of `other` still drops to zero, so the release must undo the mapping in
    // the process that owns it.
    SharedBufferReleaseAll(&table_); // not attached to `other`
    EXPECT_EQ(KxProcessMappingCount(other), 0u);
    EndProcess(other);
}

} // namespace
} // namespace kalix::nt::test
