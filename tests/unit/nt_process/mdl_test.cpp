// MDLs and mapping nonpaged memory into a process: a second address for the same
// memory, owned by the process that made it.
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "tests/unit/nt_process/process_fixture.h"

namespace kalix::nt::test {
namespace {

using MdlTest = ProcessTest;

// The shape of the engine's status block: the last 96 bytes of a 688224-byte area.
constexpr SIZE_T kAreaBytes = 688224;
// 0xA8000 is 688128, so the 96-byte block starting there ends exactly at byte 688224, the end of
// the area.
constexpr SIZE_T kBlockOffset = 0xA8000;
constexpr ULONG kBlockBytes = 96;
// The default flags for user views: normal priority plus no-execute, which the Windows 6.1 death
// test shows is refused there.
constexpr ULONG kUserMapping = NormalPagePriority | MdlMappingNoExecute;

// Maps into the current process's user space, so callers must be attached. Unattached, the call
// returns null and writes a kernel log line. A null requested address lets the mapping choose
// where the view goes.
PVOID MapToUser(PMDL mdl, ULONG priority = kUserMapping) {
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, priority);
}

// The MDL covers 80 bytes starting 16 bytes into the block. Its system and virtual addresses are
// range.kernel itself, and a kernel-mode map returns that same address instead of making a new
// view.
TEST_F(MdlTest, UserMappingAliasesTheKernelMemory) {
    PoolRange range(kAreaBytes, kBlockOffset + 16, kBlockBytes - 16);
    EXPECT_EQ(MmGetMdlByteCount(range.mdl), kBlockBytes - 16);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(range.mdl, NormalPagePriority), range.kernel);
    EXPECT_EQ(MmGetMdlVirtualAddress(range.mdl), range.kernel);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(range.mdl, KernelMode, MmCached, nullptr, FALSE, kUserMapping),
              range.kernel);

    KxProcessContextScope context(client_);
    auto* user = static_cast<char*>(MapToUser(range.mdl));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, range.kernel);
    // The view is a new address but sits at the same offset within its page, as a page-level alias
    // of the same memory must.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(user) % 4096, reinterpret_cast<ULONG_PTR>(range.kernel) % 4096);
    // Each user view is counted on the process that owns it, and unmapping drops the count.
    EXPECT_EQ(KxProcessMappingCount(client_), 1u);

    const uint32_t fromKernel = 0x12345678;
    std::memcpy(range.kernel + 4, &fromKernel, sizeof fromKernel);
    uint32_t seen = 0;
    // Copying through KxCopyFromUser shows the view is accepted as the process's user memory, not
    // just that the bytes match.
    ASSERT_EQ(KxCopyFromUser(&seen, user + 4, sizeof seen), STATUS_SUCCESS) << "a view is valid user memory";
    EXPECT_EQ(seen, fromKernel);
    // Index 79 is the last of the 80 bytes the MDL describes.
    user[kBlockBytes - 17] = 'u'; // the process writes its end
    EXPECT_EQ(range.kernel[kBlockBytes - 17], 'u');

    MmUnmapLockedPages(user, range.mdl);
    EXPECT_EQ(KxProcessMappingCount(client_), 0u);
    // After the unmap, the same user address faults in a copy instead of reading stale bytes.
    EXPECT_EQ(KxCopyFromUser(&seen, user + 4, sizeof seen), STATUS_ACCESS_VIOLATION);
    MmUnmapLockedPages(range.kernel, range.mdl); // the kernel address: nothing to undo
}

// Each user-mode map of one MDL returns its own address, and all of them alias the same pool
// bytes.
TEST_F(MdlTest, TwoMappingsOfOneRangeShowTheSameBytes) {
    PoolRange range(kAreaBytes, kBlockOffset, kBlockBytes);
    KxProcessContextScope context(client_);
    auto* first = static_cast<char*>(MapToUser(range.mdl));
    auto* second = static_cast<char*>(MapToUser(range.mdl));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    first[16] = 9;
    EXPECT_EQ(second[16], 9);
    EXPECT_EQ(range.kernel[16], 9);
    MmUnmapLockedPages(second, range.mdl);
    EXPECT_EQ(first[16], 9) << "unmapping one view leaves the other";
    MmUnmapLockedPages(first, range.mdl);
}

// A view mapped with MdlMappingNoWrite rejects copies into it, checked here at the last byte of
// the two-page block.
TEST_F(MdlTest, NoWriteMappingRefusesCopiesToIt) {
    PoolRange range(8192, 0, 8192);
    KxProcessContextScope context(client_);
    auto* user = static_cast<char*>(MapToUser(range.mdl, NormalPagePriority | MdlMappingNoWrite));
    ASSERT_NE(user, nullptr);
    const char byte = 1;
    EXPECT_EQ(KxCopyToUser(user + 8191, &byte, 1), STATUS_ACCESS_VIOLATION);
    // A zero-length copy from the read-only view returns success.
    EXPECT_EQ(KxCopyFromUser(const_cast<char*>(&byte), user + 8191, 0), STATUS_SUCCESS);
    MmUnmapLockedPages(user, range.mdl);
}

TEST_F(MdlTest, MappingsThatCannotBeMadeReturnNullAndSayWhy) {
    PoolRange big(8192, 0, 4096);
    PoolRange small(512, 0, 64); // below a page: not in mappable pages
    char stack[64];
    // A stack buffer is not pool, so even after being built its MDL cannot be mapped for a
    // process.
    PMDL stackMdl = IoAllocateMdl(stack, sizeof stack, FALSE, FALSE, nullptr);
    ASSERT_NE(stackMdl, nullptr);
    MmBuildMdlForNonPagedPool(stackMdl);
    // Starts in the block's second page and runs 8192 bytes, so it ends 4096 bytes past the
    // 8192-byte block.
    PMDL straddling = IoAllocateMdl(big.block + 4096, 8192, FALSE, FALSE, nullptr);
    ASSERT_NE(straddling, nullptr);
    MmBuildMdlForNonPagedPool(straddling);

    // Unattached, the current process is the system process, which has no user space to map into.
    EXPECT_EQ(MapToUser(big.mdl), nullptr) << "the system process has no user space";
    EXPECT_TRUE(KxKernelLogContains("the current process is the system process"));
    {
        KxProcessContextScope context(client_);
        EXPECT_EQ(MapToUser(small.mdl), nullptr);
        EXPECT_EQ(MapToUser(stackMdl), nullptr);
        EXPECT_EQ(MapToUser(straddling), nullptr) << "runs past the end of its pool block";
        EXPECT_TRUE(KxKernelLogContains("not inside one nonpaged pool block"));
        // A requested address is also refused; here it is the kernel block's own address.
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(big.mdl, UserMode, MmCached, big.block, FALSE, kUserMapping),
                  nullptr);
        // None of the refused maps left a view counted on the client.
        EXPECT_EQ(KxProcessMappingCount(client_), 0u);
    }
    IoFreeMdl(stackMdl);
    IoFreeMdl(straddling);
    // IoAllocateMdl refuses a zero-length MDL.
    EXPECT_EQ(IoAllocateMdl(big.block, 0, FALSE, FALSE, nullptr), nullptr);
}

// The process view keeps its pages after both the MDL's pool block and the range are freed, so
// reading through the view still sees the last write.
TEST_F(MdlTest, ViewOutlivesTheFreedPoolBlockSafely) {
    auto* range = new PoolRange(8192, 100, 200);
    KxProcessContextScope context(client_);
    auto* user = static_cast<char*>(MapToUser(range->mdl));
    ASSERT_NE(user, nullptr);
    range->kernel[0] = 42;
    PMDL mdl = range->mdl;
    // Nulling the field stops the destructor from freeing the MDL, which the later unmap still
    // needs. The destructor still frees the block.
    range->mdl = nullptr; // keep the MDL for the unmap
    delete range;
    EXPECT_EQ(user[0], 42) << "the process keeps the pages it maps";
    MmUnmapLockedPages(user, mdl);
    IoFreeMdl(mdl);
}

// Freed pages are reused for later blocks, except pages a process was given: it may still
// map them, and must never see another block's data through them.
TEST_F(MdlTest, ReusedPagesMapAgainButMappedOnesAreNeverReused) {
    // Caps how many allocations are made while waiting for the freed address to come back, so an
    // allocator that never reuses it fails the assertion instead of looping forever.
    constexpr int kRounds = 64;
    KxProcessContextScope context(client_);
    char* firstBlock;
    {
        // This block is freed at the end of the scope without ever being mapped, so its pages may
        // be reused.
        PoolRange first(8192, 100, 200);
        firstBlock = first.block;
    }
    std::unique_ptr<PoolRange> again;
    // Replacing the unique_ptr frees the previous candidate, so only one candidate is alive at a
    // time. The loop stops as soon as an allocation returns firstBlock.
    for (int i = 0; i < kRounds && (again == nullptr || again->block != firstBlock); ++i) {
        again = std::make_unique<PoolRange>(8192, 100, 200);
    }
    ASSERT_EQ(again->block, firstBlock) << "the freed pages were never reused";
    auto* user = static_cast<char*>(MapToUser(again->mdl));
    ASSERT_NE(user, nullptr);
    again->kernel[0] = 42;
    EXPECT_EQ(user[0], 42) << "reused pages still map a second time";

    // std::exchange takes the MDL out and nulls the field, so the reset below frees only the
    // block.
    PMDL mdl = std::exchange(again->mdl, nullptr);
    again.reset(); // frees the mapped block
    // Sixty-four same-sized blocks filled with 0x77 would overwrite the mapped pages if those
    // pages were handed out again. Byte 0 still reading 42 shows they were not.
    for (int i = 0; i < kRounds; ++i) {
        auto* later = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 8192, KX_TAG("MdlT")));
        ASSERT_NE(later, nullptr);
        std::memset(later, 0x77, 8192);
        ExFreePoolWithTag(later, KX_TAG("MdlT"));
    }
    EXPECT_EQ(user[0], 42) << "another block's data showed through the process's view";
    MmUnmapLockedPages(user, mdl);
    IoFreeMdl(mdl);
}

// Passing the IRP links each new MDL in: the first becomes irp->MdlAddress, and the second
// (secondary TRUE) is appended through Next.
TEST_F(MdlTest, MdlsAllocatedForARequestJoinItsChain) {
    char buffer[256];
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    PMDL first = IoAllocateMdl(buffer, 100, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(buffer + 100, 156, TRUE, FALSE, irp);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(MmGetMdlVirtualAddress(second), buffer + 100);
    EXPECT_EQ(MmGetMdlByteOffset(second), reinterpret_cast<ULONG_PTR>(buffer + 100) % 4096);
    // Allocation only records the address and length; there is no system address until the MDL is
    // built or locked.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(second, NormalPagePriority), nullptr) << "not built yet";
    // Detaches the chain from the IRP, so the MDLs are freed one by one here, apart from the IRP.
    irp->MdlAddress = nullptr;
    IoFreeMdl(first);
    IoFreeMdl(second);
    IoFreeIrp(irp);
}

TEST_F(MdlTest, LockedChainGivesKernelAddressesOfTheCallersBytes) {
    auto* user = static_cast<UCHAR*>(UserAlloc(3 * 4096));
    auto* readOnly = static_cast<UCHAR*>(UserAlloc(4096));
    ASSERT_EQ(KxProcessProtectUserMemory(client_, readOnly, PAGE_READONLY), STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    // Two buffers of one request, the first across a page boundary.
    PMDL first = IoAllocateMdl(user + 4000, 200, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(user + 2 * 4096 + 8, 16, TRUE, FALSE, irp);
    ASSERT_NE(second, nullptr);
    {
        KxProcessContextScope context(client_);
        // Probing the head of the chain locks both MDLs. second is never probed by itself, yet it
        // gets a system address below and must be unlocked afterwards.
        ASSERT_EQ(MmProbeAndLockPages(first, UserMode, IoWriteAccess), STATUS_SUCCESS);
    }
    for (PMDL mdl : {first, second}) {
        auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        ASSERT_NE(system, nullptr);
        KIRQL old;
        // Writing at DISPATCH_LEVEL shows that the system address of locked pages needs no
        // attachment.
        KeRaiseIrql(DISPATCH_LEVEL, &old); // usable at DISPATCH_LEVEL, from any thread
        for (ULONG i = 0; i < MmGetMdlByteCount(mdl); ++i) {
            system[i] = static_cast<UCHAR>(i + 1);
        }
        KeLowerIrql(old);
    }
    // UserAlloc zeroes its memory, so the bytes just outside each range staying 0 prove the writes
    // stayed within [4000, 4200) and within the 16 bytes at offset 8 of the third page.
    EXPECT_EQ(user[3999], 0);
    EXPECT_EQ(user[4000], 1);
    EXPECT_EQ(user[4199], 200);
    EXPECT_EQ(user[4200], 0);
    EXPECT_EQ(user[2 * 4096 + 8 + 15], 16);
    MmUnlockPages(first);
    MmUnlockPages(second);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority), nullptr) << "unlocked";

    // A chain whose second buffer cannot be written: nothing stays locked.
    PMDL bad = IoAllocateMdl(readOnly, 16, TRUE, FALSE, irp);
    ASSERT_NE(bad, nullptr);
    {
        KxProcessContextScope context(client_);
        // bad is now chained after second and needs write access to a read-only page, so probing
        // the whole chain fails. Neither first nor second stays locked, as checked below.
        EXPECT_EQ(MmProbeAndLockPages(first, UserMode, IoWriteAccess), STATUS_ACCESS_VIOLATION);
        // Probed by itself for read, the read-only page succeeds.
        EXPECT_EQ(MmProbeAndLockPages(bad, UserMode, IoReadAccess), STATUS_SUCCESS) << "reading is allowed";
        MmUnlockPages(bad);
    }
    EXPECT_EQ(first->MdlFlags & MDL_PAGES_LOCKED, 0);
    EXPECT_EQ(second->MdlFlags & MDL_PAGES_LOCKED, 0);
    irp->MdlAddress = nullptr;
    IoFreeMdl(first);
    IoFreeMdl(second);
    IoFreeMdl(bad);
    IoFreeIrp(irp);
}

// ---- Misuse: bugchecks that name the fault ----

class MdlDeathTest : public MdlTest {
protected:
    // Set before the base SetUp starts the kernel, so each death test's child re-executes the
    // binary instead of forking the running process.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MdlTest::SetUp();
    }
};

TEST_F(MdlDeathTest, MisuseIsABugcheck) {
    struct Case {
        const char* what;
        // Each misuse runs in EXPECT_DEATH's child and gets the client plus a second process.
        std::function<void(PEPROCESS client, PEPROCESS other)> misuse;
        const char* report;
    };
    const Case cases[] = {
        {"unmap from another process",
         [](PEPROCESS client, PEPROCESS other) {
             PoolRange range(8192, 0, 64);
             void* user = nullptr;
             {
                 KxProcessContextScope context(client);
                 user = MapToUser(range.mdl);
             }
             KxProcessContextScope context(other);
             MmUnmapLockedPages(user, range.mdl);
         },
         "a mapping of process client, while process other is current"},
        {"unmap what was never mapped",
         [](PEPROCESS client, PEPROCESS) {
             PoolRange range(8192, 0, 64);
             KxProcessContextScope context(client);
             // An address 32768 bytes past the block's start, which no map ever returned.
             MmUnmapLockedPages(range.block + 8192 * 4, range.mdl);
         },
         "is not a mapping of MDL"},
        {"map an MDL that was not built",
         [](PEPROCESS client, PEPROCESS) {
             PoolRange range(8192, 0, 64);
             // Allocated but never built or locked, so it describes no usable pages.
             PMDL raw = IoAllocateMdl(range.block, 64, FALSE, FALSE, nullptr);
             KxProcessContextScope context(client);
             MapToUser(raw);
         },
         "describes no locked or nonpaged memory"},
        {"detach with a foreign state",
         [](PEPROCESS client, PEPROCESS) {
             KAPC_STATE state{};
             KeStackAttachProcess(client, &state);
             KAPC_STATE stranger{};
             // Detaching with a KAPC_STATE that was never passed to an attach is a bugcheck.
             KeUnstackDetachProcess(&stranger);
         },
         "not the thread's innermost attachment"},
    };
    PEPROCESS other = NewProcess("other");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The report is matched as a regular expression against the bugcheck message.
        EXPECT_DEATH(c.misuse(client_, other), c.report);
    }
    EndProcess(other);
}

// Restarts the kernel as Windows 6.1, where MdlMappingNoExecute must be a bugcheck. The client is
// ended before the restart and created again afterwards, so TearDown still has a client to end.
TEST_F(MdlDeathTest, NoExecuteMappingBeforeWindows8IsABugcheck) {
    KxKernelConfig config = BaseConfig();
    config.osMajor = 6;
    config.osMinor = 1;
    EndProcess(client_);
    Restart(config);
    ASSERT_EQ(KxCreateEmbeddedProcess("client", &client_), STATUS_SUCCESS);
    EXPECT_DEATH(
        {
            char* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 8192, KX_TAG("TPrc")));
            PMDL mdl = IoAllocateMdl(block, 64, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            KxProcessContextScope context(client_);
            MapToUser(mdl);
        },
        "MdlMappingNoExecute requested on Windows 6.1");
}

} // namespace
} // namespace kalix::nt::test
