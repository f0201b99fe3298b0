/*
 * Exercises the ring buffer's init, copy, region and index functions, mostly on a ring of eight
 * 4-byte elements. As these tests show, indices run over twice the capacity (0..15 for eight
 * elements), a slot is index & 7, and the held count is (write - read) & 15, so a full ring (8)
 * and an empty one (0) stay distinguishable. RingWrite and RingRead move data and advance an index
 * in one call. Region queries only hand out up to two pointers and leave the index move to
 * RingAdvanceRead or RingAdvanceWrite. Guard bytes around the storage expose any access outside
 * it, and several tests set the indices directly to reach wrap and lap cases.
 */
#include "shared/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace kalix {
namespace {

// Guard fill value; any other byte in a guard band means something wrote outside the storage.
constexpr uint8_t kGuardByte = 0xC7;
constexpr size_t kGuardBytes = 64;

// A ring of 8 four-byte elements whose storage is fenced by guard bytes on both sides,
// so that a copy or region outside the storage shows even without a sanitizer.
class EightElementRing : public ::testing::Test {
protected:
    static constexpr int32_t kSize = 8;
    static constexpr int32_t kElementSize = 4;
    // 32 bytes: init must set storageEnd to exactly count * elementSize past the start.
    static constexpr size_t kStorageBytes = size_t{kSize} * kElementSize;

    void SetUp() override {
        // Guards and storage all start as 0xC7, so after RingInit the storage must read as zeros
        // while both guard bands keep 0xC7.
        memory_.assign(kGuardBytes + kStorageBytes + kGuardBytes, kGuardByte);
        // Element size 4, count 8, this storage, 1 channel, 4 bytes per sample; 0 means the
        // arguments were accepted.
        ASSERT_EQ(RingInit(&ring_, kElementSize, kSize, Storage(), 1, 4), 0);
    }

    uint8_t* Storage() { return memory_.data() + kGuardBytes; }
    int32_t* Elements() { return reinterpret_cast<int32_t*>(Storage()); }

    // The slot a region pointer addresses, or -1 for a null pointer.
    int32_t SlotOf(const void* pointer) {
        if (pointer == nullptr) {
            return -1;
        }
        // Byte distance from the storage start divided by the element size; a pointer into a guard
        // band gives a slot outside 0..7.
        return static_cast<int32_t>((static_cast<const uint8_t*>(pointer) - Storage()) / kElementSize);
    }

    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (memory_[i] != kGuardByte || memory_[memory_.size() - 1 - i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }

    // Returns count consecutive values from first, e.g. Sequence(100, 8) is 100..107.
    std::vector<int32_t> Sequence(int32_t first, int32_t count) {
        std::vector<int32_t> values(count);
        std::iota(values.begin(), values.end(), first);
        return values;
    }

    RingBuffer ring_{};
    std::vector<uint8_t> memory_;
};

TEST(RingInitTest, RejectedArgumentsLeaveRingAndStorageUntouched) {
    struct Case {
        const char* name;
        int32_t elementSize;
        int32_t count;
        bool nullStorage;
        int32_t channels;
        int32_t bytesPerSample;
    };
    // Counts 3 and 6 are refused while 1 and 8 are accepted elsewhere; zero, negative and
    // INT32_MIN counts, null storage and a zero element size, channel count or bytes per sample
    // are refused too.
    const Case cases[] = {
        {"count 3", 4, 3, false, 1, 4},
        {"count 6", 4, 6, false, 1, 4},
        {"count 0", 4, 0, false, 1, 4},
        {"negative count", 4, -8, false, 1, 4},
        {"count INT32_MIN", 4, INT32_MIN, false, 1, 4},
        {"null storage", 4, 8, true, 1, 4},
        {"element size 0", 0, 8, false, 1, 4},
        {"no channels", 4, 8, false, 0, 4},
        {"bytes per sample 0", 4, 8, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every byte of the object, padding included, must keep its value.
        RingBuffer ring;
        // Filling with 0xA5 makes any store by a refused RingInit visible, even into padding.
        std::memset(&ring, 0xA5, sizeof ring);
        std::array<uint8_t, sizeof(RingBuffer)> objectAfter;
        std::array<uint8_t, 64> storage;
        storage.fill(0x5A);

        EXPECT_EQ(RingInit(&ring, c.elementSize, c.count, c.nullStorage ? nullptr : storage.data(),
                           c.channels, c.bytesPerSample),
                  -1);
        std::memcpy(objectAfter.data(), &ring, sizeof ring);
        for (uint8_t byte : objectAfter) {
            ASSERT_EQ(byte, 0xA5);
        }
        // The storage must keep its 0x5A bytes too, so a refused call clears nothing.
        for (uint8_t byte : storage) {
            ASSERT_EQ(byte, 0x5A);
        }
    }
}

TEST(RingInitTest, OneElementRingHoldsOneElement) {
    uint8_t one = 0x77;
    RingBuffer ring;
    // Init clears the storage (0x77 becomes 0); the two-byte write then stores only 'x' and leaves
    // the ring full.
    ASSERT_EQ(RingInit(&ring, 1, 1, &one, 1, 1), 0);
    EXPECT_EQ(one, 0);
    EXPECT_EQ(RingWrite(&ring, "xy", 2), 1);
    EXPECT_EQ(RingWriteAvailable(&ring), 0);
    char out[2] = {};
    EXPECT_EQ(RingRead(&ring, out, 2), 1);
    EXPECT_EQ(out[0], 'x');
}

TEST_F(EightElementRing, InitFillsTheObjectAndZeroesTheStorage) {
    // bigMask 15 = 2 * 8 - 1 wraps the indices; smallMask 7 maps an index to a slot.
    EXPECT_EQ(ring_.size, 8);
    EXPECT_EQ(ring_.bigMask, 15);
    EXPECT_EQ(ring_.smallMask, 7);
    EXPECT_EQ(ring_.storage, Storage());
    EXPECT_EQ(ring_.storageEnd, Storage() + kStorageBytes);
    EXPECT_EQ(ring_.writeIndex, 0);
    EXPECT_EQ(ring_.readIndex, 0);
    for (int32_t i = 0; i < kSize; ++i) {
        EXPECT_EQ(Elements()[i], 0);
    }
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(EightElementRing, FullRingRefusesFurtherElementsAndOverwritesNothing) {
    std::vector<int32_t> values = Sequence(100, 8);
    // Eight elements fill the ring: 8 held, 0 free, distinct from empty because the write index is
    // 8, not 0.
    EXPECT_EQ(RingWrite(&ring_, values.data(), 8), 8);
    EXPECT_EQ(RingReadAvailable(&ring_), 8);
    EXPECT_EQ(RingWriteAvailable(&ring_), 0);

    int32_t extra = -1;
    EXPECT_EQ(RingWrite(&ring_, &extra, 1), 0);

    std::vector<int32_t> out(10, 0);
    // Asking for 10 yields only the 8 held, in write order.
    EXPECT_EQ(RingRead(&ring_, out.data(), 10), 8);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 8), values);
    EXPECT_EQ(RingRead(&ring_, out.data(), 1), 0);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(EightElementRing, RegionQueries) {
    enum Side { Read, Write };
    struct Case {
        const char* name;
        Side side;
        int32_t readIndex;
        int32_t writeIndex;
        int32_t wanted;
        int32_t n;
        int32_t firstSlot;
        int32_t firstCount;
        int32_t secondSlot; // -1: no second region
        int32_t secondCount;
    };
    // Example: read 11, write 3 gives (3 - 11) & 15 = 8 held, a full ring; the read slot is 11 & 7
    // = 3, so slots 3..7 form the first region (5) and 0..2 the second (3). A zero or negative
    // wish returns 0 with the first pointer at the current slot and no second region.
    const Case cases[] = {
        {"read wraps: 4 held from slot 6", Read, 6, 10, 4, 4, 6, 2, 0, 2},
        {"read ends exactly at the storage end", Read, 4, 8, 4, 4, 4, 4, -1, 0},
        {"read from the second lap", Read, 8, 12, 4, 4, 0, 4, -1, 0},
        {"read full ring although write index is smaller", Read, 11, 3, 8, 8, 3, 5, 0, 3},
        {"read wants more than held", Read, 0, 3, 10, 3, 0, 3, -1, 0},
        {"read wants 0", Read, 5, 9, 0, 0, 5, 0, -1, 0},
        {"read wants a negative count", Read, 5, 9, -3, 0, 5, 0, -1, 0},
        {"read from an empty ring", Read, 13, 13, 4, 0, 5, 0, -1, 0},
        {"write wraps: 4 free from slot 6", Write, 2, 6, 8, 4, 6, 2, 0, 2},
        {"write fills up to the storage end", Write, 0, 4, 4, 4, 4, 4, -1, 0},
        {"write into a full ring", Write, 11, 3, 8, 0, 3, 0, -1, 0},
        {"write into an empty ring on the second lap", Write, 15, 15, 8, 8, 7, 1, 0, 7},
        {"write wants a negative count", Write, 0, 0, -1, 0, 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ring_.readIndex = c.readIndex;
        ring_.writeIndex = c.writeIndex;
        RingRegions regions{};
        int32_t n = c.side == Read ? RingGetReadRegions(&ring_, c.wanted, &regions)
                                   : RingGetWriteRegions(&ring_, c.wanted, &regions);
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(SlotOf(regions.first), c.firstSlot);
        EXPECT_EQ(regions.firstCount, c.firstCount);
        EXPECT_EQ(SlotOf(regions.second), c.secondSlot);
        EXPECT_EQ(regions.secondCount, c.secondCount);
        EXPECT_EQ(ring_.readIndex, c.readIndex) << "a query never moves an index";
        EXPECT_EQ(ring_.writeIndex, c.writeIndex);
    }
}

TEST_F(EightElementRing, ReadRegionsAtOffsetsOnlyTheFirstRegion) {
    ring_.readIndex = 6;
    ring_.writeIndex = 10;
    RingRegions plain{};
    RingRegions shifted{};
    ASSERT_EQ(RingGetReadRegions(&ring_, 4, &plain), 4);
    // With an offset, only the first pointer moves, here by 4 bytes; the second pointer and both
    // counts match the plain query.
    ASSERT_EQ(RingGetReadRegionsAt(&ring_, 4, 4, &shifted), 4);
    EXPECT_EQ(shifted.first, static_cast<uint8_t*>(plain.first) + 4);
    EXPECT_EQ(shifted.second, plain.second);
    EXPECT_EQ(shifted.firstCount, plain.firstCount);
    EXPECT_EQ(shifted.secondCount, plain.secondCount);
}

TEST_F(EightElementRing, AdvanceWrapsOverTwiceTheCapacity) {
    struct Case {
        int32_t start;
        int32_t count;
        int32_t expected;
    };
    // Each expected value is (start + count) mod 16 even where the int32 sum overflows: INT32_MAX
    // is 15 mod 16, so 5 becomes 4; INT32_MIN is 0 mod 16, so 5 stays 5; 3 - 4 wraps to 15.
    const Case cases[] = {
        {6, 4, 10}, {14, 4, 2}, {15, 1, 0}, {3, -4, 15}, {5, INT32_MAX, 4}, {5, INT32_MIN, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.count);
        ring_.readIndex = c.start;
        ring_.writeIndex = c.start;
        RingAdvanceRead(&ring_, c.count);
        RingAdvanceWrite(&ring_, c.count);
        EXPECT_EQ(ring_.readIndex, c.expected);
        EXPECT_EQ(ring_.writeIndex, c.expected);
    }
}

TEST_F(EightElementRing, CopiesKeepOrderAcrossTheWrap) {
    // Chunk sizes that do not divide the capacity put the wrap at every offset.
    int32_t next = 0;
    int32_t expected = 0;
    for (int round = 0; round < 40; ++round) {
        // Writes of 1..7 elements against reads of up to 5 keep the ring partly full and move the
        // wrap point through every slot.
        int32_t chunk = 1 + round % 7;
        std::vector<int32_t> values = Sequence(next, chunk);
        int32_t written = RingWrite(&ring_, values.data(), chunk);
        next += written;
        // Before this write the ring held next - written - expected elements, so the write could
        // take at most kSize minus that.
        EXPECT_EQ(written, std::min(chunk, kSize - (next - written - expected)));

        std::vector<int32_t> out(5, -1);
        int32_t read = RingRead(&ring_, out.data(), 5);
        for (int32_t i = 0; i < read; ++i) {
            // Values run on across all rounds, so a loss, duplicate or reordering at a wrap breaks
            // the sequence.
            ASSERT_EQ(out[i], expected + i);
        }
        expected += read;
        EXPECT_EQ(RingReadAvailable(&ring_), next - expected);
    }
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(EightElementRing, RegionWritesInPlaceAreReadBackInOrder) {
    // Index 13 is slot 5: the six requested elements split into slots 5..7 and 0..2.
    ring_.readIndex = 13;
    ring_.writeIndex = 13;
    RingRegions regions{};
    ASSERT_EQ(RingGetWriteRegions(&ring_, 6, &regions), 6);
    int32_t value = 0;
    for (int32_t i = 0; i < regions.firstCount; ++i) {
        static_cast<int32_t*>(regions.first)[i] = value++;
    }
    for (int32_t i = 0; i < regions.secondCount; ++i) {
        static_cast<int32_t*>(regions.second)[i] = value++;
    }
    // Region writes only become readable after this advance; 13 + 6 = 19 wraps to 3.
    RingAdvanceWrite(&ring_, 6);

    std::vector<int32_t> out(6);
    EXPECT_EQ(RingRead(&ring_, out.data(), 6), 6);
    EXPECT_EQ(out, Sequence(0, 6));
    // Reading all six moves the read index the same way, 13 to 3.
    EXPECT_EQ(ring_.readIndex, 3);
}

// The consumer advances past the producer (an unchecked advance). The indices then lie
// more than one capacity apart; the ring must read as empty rather than report more
// elements than it can hold, or a negative free count that a copy would turn into a
// huge length.
TEST_F(EightElementRing, ConsumerThatOvertookTheProducerSeesAnEmptyRing) {
    std::vector<int32_t> values = Sequence(1, 2);
    ASSERT_EQ(RingWrite(&ring_, values.data(), 2), 2);
    // Write index 2, read index 5: (2 - 5) & 15 = 13 held, more than the capacity.
    RingAdvanceRead(&ring_, 5);
    EXPECT_EQ(ring_.readIndex, 5) << "the advance itself is not refused";

    EXPECT_EQ(RingReadAvailable(&ring_), 0);
    // With nothing readable, all eight slots count as free.
    EXPECT_EQ(RingWriteAvailable(&ring_), kSize);
    std::vector<int32_t> out(kSize, 0);
    EXPECT_EQ(RingRead(&ring_, out.data(), kSize), 0);
    RingRegions regions{};
    EXPECT_EQ(RingGetReadRegions(&ring_, kSize, &regions), 0);
    EXPECT_EQ(regions.firstCount, 0);

    // A producer that keeps to its fixed slots brings the two sides back in step.
    RingAdvanceWrite(&ring_, 3);
    EXPECT_EQ(RingReadAvailable(&ring_), 0);
    values = Sequence(50, kSize);
    EXPECT_EQ(RingWrite(&ring_, values.data(), kSize), kSize);
    EXPECT_EQ(RingRead(&ring_, out.data(), kSize), kSize);
    EXPECT_EQ(out, values);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(EightElementRing, ProducerThatOverranTheConsumerStaysInsideTheStorage) {
    // Write index 11 against read index 0 gives 11 held, over capacity, so the ring reads as empty
    // and accepts a full write.
    RingAdvanceWrite(&ring_, 11);
    EXPECT_EQ(RingReadAvailable(&ring_), 0);
    std::vector<int32_t> values = Sequence(7, kSize);
    // Eight elements from slot 11 & 7 = 3; the write index becomes 19 & 15 = 3, three ahead of the
    // read index 0.
    EXPECT_EQ(RingWrite(&ring_, values.data(), kSize), kSize);
    // Writing brought the indices back within one capacity: the last three elements,
    // in slots 0..2, are what the consumer finds.
    std::vector<int32_t> out(kSize, 0);
    ASSERT_EQ(RingRead(&ring_, out.data(), kSize), 3);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 3), Sequence(12, 3));
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(EightElementRing, FlushAndClearStorage) {
    std::vector<int32_t> values = Sequence(1, 5);
    ASSERT_EQ(RingWrite(&ring_, values.data(), 5), 5);
    int32_t first = 0;
    ASSERT_EQ(RingRead(&ring_, &first, 1), 1);

    // Clearing zeroes the element bytes but keeps both indices, here 5 and 1.
    RingClearStorage(&ring_);
    EXPECT_EQ(ring_.writeIndex, 5);
    EXPECT_EQ(ring_.readIndex, 1);
    for (int32_t i = 0; i < kSize; ++i) {
        EXPECT_EQ(Elements()[i], 0);
    }

    // Flush sets both indices to 0, dropping the four unread elements.
    RingFlush(&ring_);
    EXPECT_EQ(ring_.writeIndex, 0);
    EXPECT_EQ(ring_.readIndex, 0);
    EXPECT_EQ(RingReadAvailable(&ring_), 0);
    EXPECT_TRUE(GuardsIntact());

    // A null ring and a zeroed, never-initialised one must be accepted without faulting.
    RingFlush(nullptr);
    RingClearStorage(nullptr);
    RingBuffer neverInitialised{};
    RingClearStorage(&neverInitialised);
}

TEST(RingBufferUninitialised, OperationsOnAZeroObjectMoveNothing) {
    // A zeroed object has size 0, so both available counts are 0 and neither copy moves an
    // element.
    RingBuffer ring{};
    int32_t value = 3;
    EXPECT_EQ(RingReadAvailable(&ring), 0);
    EXPECT_EQ(RingWriteAvailable(&ring), 0);
    EXPECT_EQ(RingWrite(&ring, &value, 1), 0);
    EXPECT_EQ(RingRead(&ring, &value, 1), 0);
}

} // namespace
} // namespace kalix
