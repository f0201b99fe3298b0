// Pool accounting per tag and driver, the leak report, fault injection and the pool
// rules the verifier enforces.
#include <vector>

#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

constexpr ULONG kEngineTag = KX_TAG("Qel5");
constexpr ULONG kWdmTag = KX_TAG("PcCr");

// The fixture is built anew for each test; the interned name pointers go to KxRunningDriverScope,
// and the pool records them as the allocating driver.
class PoolTest : public KernelTest {
protected:
    const char* engine_ = KxInternDriverName("Kalix16Drv");
    const char* wdm_ = KxInternDriverName("Kalix16Wdm");
};

TEST_F(PoolTest, BlocksRecordTagTypeSizeAndRunningDriver) {
    PVOID engineBlock;
    PVOID wdmBlock;
    {
        // Allocations inside the scope's braces are attributed to engine_; the block allocated
        // outside any scope gets a null driver.
        KxRunningDriverScope running(engine_);
        engineBlock = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kEngineTag);
    }
    {
        KxRunningDriverScope running(wdm_);
        wdmBlock = ExAllocatePoolWithTag(PagedPool, 8, kWdmTag);
    }
    // ExAllocatePool takes no tag, so the block is recorded as KX_UNTAGGED.
    PVOID kernelBlock = ExAllocatePool(NonPagedPool, 1);
    ASSERT_NE(engineBlock, nullptr);
    ASSERT_NE(wdmBlock, nullptr);
    ASSERT_NE(kernelBlock, nullptr);
    // The 100-byte block's address must be a multiple of 16.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(engineBlock) % 16, 0u);

    KxPoolBlockInfo info;
    ASSERT_TRUE(KxPoolQuery(engineBlock, &info));
    EXPECT_EQ(info.type, NonPagedPoolNx);
    EXPECT_EQ(info.bytes, 100u);
    EXPECT_EQ(info.tag, kEngineTag);
    EXPECT_STREQ(info.driver, "Kalix16Drv");
    ASSERT_TRUE(KxPoolQuery(kernelBlock, &info));
    EXPECT_EQ(info.tag, KX_UNTAGGED);
    EXPECT_EQ(info.driver, nullptr);
    // Only a block's exact start address is recognised; a pointer one byte inside is not a block.
    EXPECT_FALSE(KxPoolQuery(static_cast<char*>(engineBlock) + 1, &info));

    EXPECT_EQ(KxPoolOutstanding(kEngineTag), 1u);
    EXPECT_EQ(KxPoolOutstandingForDriver("Kalix16Wdm"), 1u);
    EXPECT_EQ(KxPoolOutstandingTotal(), 3u);
    // The three blocks add up to 100 + 8 + 1 = 109 bytes.
    EXPECT_EQ(KxPoolOutstandingBytes(), 109u);

    ExFreePoolWithTag(engineBlock, kEngineTag);
    ExFreePool(wdmBlock);
    ExFreePoolWithTag(kernelBlock, 0); // tag 0 frees without comparing, as ExFreePool
    EXPECT_EQ(KxPoolOutstandingTotal(), 0u);
    EXPECT_EQ(KxPoolOutstandingBytes(), 0u);
    // Once freed, the address is no longer known to KxPoolQuery.
    EXPECT_FALSE(KxPoolQuery(engineBlock, &info));
}

TEST_F(PoolTest, ShutdownReportsLeaksPerTagAndPerDriver) {
    {
        KxRunningDriverScope running(engine_);
        ASSERT_NE(ExAllocatePoolWithTag(NonPagedPool, 64, kEngineTag), nullptr);
        ASSERT_NE(ExAllocatePoolWithTag(NonPagedPool, 32, kEngineTag), nullptr);
        ASSERT_NE(ExAllocatePoolWithTag(NonPagedPool, 16, KX_TAG("Qel9")), nullptr);
    }
    {
        KxRunningDriverScope running(wdm_);
        ASSERT_NE(ExAllocatePoolWithTag(NonPagedPool, 8, kWdmTag), nullptr);
    }
    // The per-driver report counts only Kalix16Wdm's single 8-byte block and writes it to the
    // kernel log; the blocks stay allocated.
    EXPECT_EQ(KxPoolReportLeaks("Kalix16Wdm"), 1u);
    EXPECT_TRUE(
        KxKernelLogContains("Pool leak report for Kalix16Wdm: outstanding: 1 allocation(s), 8 bytes"));

    // Shutdown returns the 4 outstanding allocations, and TearDown then skips its own leak check
    // because the kernel is no longer running. The totals are 64+32+16+8 = 120 bytes, with tag
    // Qel5 at 64+32 = 96 and Kalix16Drv at 96+16 = 112.
    EXPECT_EQ(KxKernelShutdown(), 4u);
    for (const char* line :
         {"Pool leak report at shutdown: outstanding: 4 allocation(s), 120 bytes",
          "  tag 'Qel5': 2 allocation(s), 96 bytes", "  tag 'Qel9': 1 allocation(s), 16 bytes",
          "  tag 'PcCr': 1 allocation(s), 8 bytes", "  driver Kalix16Drv: 3 allocation(s), 112 bytes",
          "  driver Kalix16Wdm: 1 allocation(s), 8 bytes"}) {
        EXPECT_TRUE(KxKernelLogContains(line)) << line;
    }
    // The same report is in the log file.
    EXPECT_NE(ReadFile(folder_ + "/kernel.log").find("tag 'Qel5': 2 allocation(s), 96 bytes"),
              std::string::npos);
}

TEST_F(PoolTest, CleanShutdownSaysSo) {
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kEngineTag));
    // Even with nothing leaked, the log states the clean result explicitly.
    EXPECT_EQ(KxKernelShutdown(), 0u);
    EXPECT_TRUE(KxKernelLogContains("Pool leak report at shutdown: no pool allocations outstanding"));
}

TEST_F(PoolTest, FailNthAllocationFailsExactlyThatOne) {
    // Allocations are counted from 1 after this call, so only the third fails, as the expected
    // true, true, false, true, true pattern shows.
    KxVerifierFailNthAllocation(3);
    std::vector<bool> succeeded;
    for (int i = 0; i < 5; ++i) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kEngineTag);
        succeeded.push_back(block != nullptr);
        if (block != nullptr) {
            ExFreePoolWithTag(block, kEngineTag);
        }
    }
    EXPECT_EQ(succeeded, (std::vector<bool>{true, true, false, true, true}));
}

TEST_F(PoolTest, FailTagFailsOnlyThatTagUntilSwitchedOff) {
    // A failing tag fails in paged and nonpaged pool alike but leaves other tags alone; switching
    // it off restores allocation.
    KxVerifierFailTag(kWdmTag, true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kWdmTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kWdmTag), nullptr);
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, kEngineTag);
    EXPECT_NE(other, nullptr);
    ExFreePool(other);
    KxVerifierFailTag(kWdmTag, false);
    PVOID again = ExAllocatePoolWithTag(NonPagedPool, 8, kWdmTag);
    EXPECT_NE(again, nullptr);
    ExFreePool(again);
}

// The pattern of failures of `count` allocations under the random mode.
std::vector<bool> RandomFailures(double probability, uint64_t seed, int count) {
    // Each call reseeds, so equal probability and seed give an equal pattern; clearing the faults
    // afterwards keeps later allocations in the test unaffected.
    KxVerifierFailRandomly(probability, seed);
    std::vector<bool> failed;
    for (int i = 0; i < count; ++i) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kEngineTag);
        failed.push_back(block == nullptr);
        if (block != nullptr) {
            ExFreePool(block);
        }
    }
    KxVerifierClearAllocationFaults();
    return failed;
}

TEST_F(PoolTest, RandomFailuresRepeatForTheSameSeed) {
    const std::vector<bool> first = RandomFailures(0.5, 42, 64);
    EXPECT_EQ(RandomFailures(0.5, 42, 64), first);
    // Over 64 draws, seed 43 is expected to give a different pattern than 42, and probability 0.5
    // to give both outcomes; 0.0 never fails and 1.0 always fails.
    EXPECT_NE(RandomFailures(0.5, 43, 64), first);
    EXPECT_NE(std::find(first.begin(), first.end(), true), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), false), first.end());
    const std::vector<bool> never = RandomFailures(0.0, 42, 16);
    EXPECT_EQ(std::find(never.begin(), never.end(), true), never.end());
    const std::vector<bool> always = RandomFailures(1.0, 42, 16);
    EXPECT_EQ(std::find(always.begin(), always.end(), false), always.end());
}

class PoolConfiguredFaultsTest : public PoolTest {
protected:
    // Applied before the kernel starts, so the very first allocation fails and the pool is capped
    // at 4096 bytes.
    void Configure(KxKernelConfig& config) override {
        config.faults.failNthAllocation = 1;
        config.faults.forcePending = true;
        config.poolLimitBytes = 4096;
    }
};

TEST_F(PoolConfiguredFaultsTest, ConfigurationSetsFaultsAndLimitFromTheStart) {
    EXPECT_TRUE(KxVerifierForcePending());
    // This is the first allocation, so failNthAllocation = 1 fails it.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kEngineTag), nullptr);
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 4000, kEngineTag);
    ASSERT_NE(block, nullptr);
    // With 4000 bytes outstanding, 97 more would make 4097 and fail, while 96 fills the cap
    // exactly: 4000 + 96 = 4096.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 97, kEngineTag), nullptr); // beyond the limit
    PVOID rest = ExAllocatePoolWithTag(NonPagedPool, 96, kEngineTag);
    EXPECT_NE(rest, nullptr);
    ExFreePool(rest);
    ExFreePool(block);
    // A SIZE_MAX request returns null instead of bugchecking.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX, kEngineTag), nullptr);
    KxVerifierSetForcePending(false);
    EXPECT_FALSE(KxVerifierForcePending());
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, FreeingWrongIsABugcheckNamingTheBlock) {
    expectCleanShutdown_ = false;
    PVOID block;
    {
        KxRunningDriverScope running(engine_);
        block = ExAllocatePoolWithTag(NonPagedPool, 64, kEngineTag);
    }
    ASSERT_NE(block, nullptr);
    // The message names both tags, the size, the pool type and the allocating driver, which is why
    // the block was allocated inside engine_'s scope.
    EXPECT_DEATH(
        ExFreePoolWithTag(block, kWdmTag),
        "BUGCHECK 0x000000C2 BAD_POOL_CALLER.*freed with tag 'PcCr' but it has tag 'Qel5', 64 bytes of "
        "NonPagedPool, allocated by Kalix16Drv.*Where: ExFreePoolWithTag");
    EXPECT_DEATH(
        {
            ExFreePoolWithTag(block, kEngineTag);
            ExFreePoolWithTag(block, kEngineTag);
        },
        "BAD_POOL_CALLER.*freed twice \\(tag 'Qel5', 64 bytes");
    int onStack = 0;
    // A stack address is not a pool block, and a null pointer gets its own wording.
    EXPECT_DEATH(ExFreePool(&onStack), "BAD_POOL_CALLER.*which is not an allocated pool block");
    EXPECT_DEATH(ExFreePool(nullptr), "not an allocated pool block \\(a null pointer\\)");
    // A zero-byte request is a verifier violation rather than a null result.
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPool, 0, kEngineTag),
                 "DRIVER_VERIFIER_DETECTED_VIOLATION.*allocating zero bytes \\(tag 'Qel5'\\)");
    EXPECT_DEATH(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(7), 8, kEngineTag), "unknown pool type 7");
    ExFreePoolWithTag(block, kEngineTag);
}

// The paged block is allocated at PASSIVE_LEVEL. Only allocating or freeing paged pool after a
// raise to DISPATCH_LEVEL bugchecks, and those raises happen only in the child processes.
TEST_F(PoolDeathTest, PagedPoolAtDispatchLevelIsABugcheck) {
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 16, kEngineTag);
    ASSERT_NE(paged, nullptr);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePoolWithTag(PagedPool, 16, kEngineTag);
        },
        "BAD_POOL_CALLER.*PagedPool allocated at DISPATCH_LEVEL");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExFreePoolWithTag(paged, kEngineTag);
        },
        "BAD_POOL_CALLER.*PagedPool block .* freed at DISPATCH_LEVEL");
    // Nonpaged pool is fine at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PVOID nonPaged = ExAllocatePoolWithTag(NonPagedPool, 16, kEngineTag);
    EXPECT_NE(nonPaged, nullptr);
    ExFreePoolWithTag(nonPaged, kEngineTag);
    KeLowerIrql(old);
    // The paged block is freed only after IRQL is lowered again, since freeing it at
    // DISPATCH_LEVEL is the bugcheck tested above.
    ExFreePoolWithTag(paged, kEngineTag);
}

class PoolWindows7DeathTest : public PoolTest {
protected:
    // Reports version 6.1, build 7601, so the kernel refuses pool types that version does not
    // have.
    void Configure(KxKernelConfig& config) override {
        config.osMajor = 6;
        config.osMinor = 1;
        config.osBuild = 7601;
    }
};

TEST_F(PoolWindows7DeathTest, NonExecutablePoolDoesNotExistBeforeWindows8) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kEngineTag);
    EXPECT_NE(block, nullptr);
    ExFreePool(block);
    // NonPagedPool still works on 6.1; only the NonPagedPoolNx request bugchecks.
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kEngineTag),
                 "NonPagedPoolNx requested on Windows 6.1, which has no non-executable pool");
}

} // namespace
} // namespace kalix::nt::test
