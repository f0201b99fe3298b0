// Nonpaged blocks of a page or more: their memory files come back for later blocks of
// the same size, but only after a quarantine and with the verifier's checks intact.
#include <cstring>
#include <set>
#include <vector>

#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

constexpr ULONG kTag = KX_TAG("Qel5");
constexpr SIZE_T kPageBlock = 4096 + 100; // two pages
constexpr int kRoundsToReuse = 64;        // far above any quarantine the pool keeps

using PoolPagesTest = KernelTest;

// Allocates and frees other blocks of the same size until one lands on `freed`;
// the number of rounds that took, or -1 when it never did.
int RoundsUntilReused(const void* freed, SIZE_T bytes) {
    for (int round = 0; round < kRoundsToReuse; ++round) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTag);
        const bool reused = block == freed;
        ExFreePoolWithTag(block, kTag);
        if (reused) {
            return round;
        }
    }
    return -1;
}

TEST_F(PoolPagesTest, FreedPagesComeBackAfterTheQuarantineFilledAfresh) {
    PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, kPageBlock, kTag);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x11, kPageBlock);
    ExFreePoolWithTag(first, kTag);
    const int rounds = RoundsUntilReused(first, kPageBlock);
    EXPECT_GT(rounds, 0) << "not handed out again at once";
    ASSERT_GE(rounds, 0) << "the pages were never reused";

    // Other sizes never take them; the same size does, with fresh contents.
    for (int i = 0; i < kRoundsToReuse; ++i) {
        PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 3 * 4096, kTag);
        EXPECT_NE(other, first);
        ExFreePoolWithTag(other, kTag);
    }
    std::vector<PVOID> blocks;
    bool found = false;
    for (int i = 0; i < kRoundsToReuse && !found; ++i) {
        blocks.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, kPageBlock, kTag));
        found = blocks.back() == first;
    }
    ASSERT_TRUE(found);
    const auto* bytes = static_cast<const unsigned char*>(first);
    for (SIZE_T i = 0; i < kPageBlock; ++i) {
        ASSERT_EQ(bytes[i], 0xA5) << "byte " << i;
    }
    KxPoolBlockInfo info;
    ASSERT_TRUE(KxPoolQuery(first, &info));
    EXPECT_EQ(info.bytes, kPageBlock);
    EXPECT_EQ(KxPoolOutstandingBytes(), blocks.size() * kPageBlock);
    for (PVOID block : blocks) {
        ExFreePoolWithTag(block, kTag);
    }
}

TEST_F(PoolPagesTest, ManyLiveBlocksAreDistinctAndShutdownReleasesTheKeptOnes) {
    std::vector<PVOID> blocks;
    std::set<PVOID> distinct;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 4096 * (1 + i % 3), kTag));
            ASSERT_NE(blocks.back(), nullptr);
            ASSERT_TRUE(distinct.insert(blocks.back()).second) << "a live block handed out twice";
            std::memset(blocks.back(), i, 4096);
        }
        for (PVOID block : blocks) {
            ExFreePoolWithTag(block, kTag);
        }
        blocks.clear();
        distinct.clear();
    }
    EXPECT_EQ(KxPoolOutstandingTotal(), 0u);
}

#ifndef KALIX_SANITIZED
// Under a sanitizer the late read itself is the report.
TEST_F(PoolPagesTest, FreedPagesReadAsThePoison) {
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, kPageBlock, kTag));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, kPageBlock);
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(block[0], 0xDD);
    EXPECT_EQ(block[kPageBlock - 1], 0xDD);
}
#endif

class PoolPagesDeathTest : public PoolPagesTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        PoolPagesTest::SetUp();
        expectCleanShutdown_ = false;
    }
};

TEST_F(PoolPagesDeathTest, WriteAfterFreeAndDoubleFreeAreBugchecks) {
    PVOID block;
    {
        KxRunningDriverScope running(KxInternDriverName("Kalix16Drv"));
        block = ExAllocatePoolWithTag(NonPagedPool, kPageBlock, kTag);
    }
    ASSERT_NE(block, nullptr);
    ExFreePoolWithTag(block, kTag);
    EXPECT_DEATH(ExFreePoolWithTag(block, kTag), "BAD_POOL_CALLER.*freed twice \\(tag 'Qel5', 4196 bytes");
    // Caught when the pages are reused; AddressSanitizer catches the write itself.
    EXPECT_DEATH(
        {
            static_cast<volatile char*>(block)[300] = 1;
            RoundsUntilReused(block, kPageBlock);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*freed nonpaged pool block .* \\(tag 'Qel5', 4196 bytes, "
        "allocated "
        "by Kalix16Drv\\) was written after it was freed \\(byte 300\\)|use-after-poison");
}

} // namespace
} // namespace kalix::nt::test
