/*
 * Implements the ring operations over indices that run to twice the capacity. Each query loads
 * both indices, measures the held distance with Held, clamps the wanted count with Limit and
 * splits the span at the storage end with Describe. The copy routines build on those queries and
 * then publish only their own side's index. Index loads use acquire ordering and stores use
 * release through atomic_ref, so the copied bytes are visible before the new index. Init, flush
 * and clear act on the fields directly.
 */
#include "shared/ring_buffer.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace kalix {
namespace {

// The indices keep their plain int32_t declaration (the layout is shared with the other
// driver); atomic_ref gives them the ordering the two sides need.
int32_t LoadIndex(const int32_t& index) {
    // atomic_ref needs a non-const reference, so the const is cast away; the operation only loads.
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(index)).load(std::memory_order_acquire);
}

void PublishIndex(int32_t& index, int32_t value) {
    std::atomic_ref<int32_t>(index).store(value, std::memory_order_release);
}

// Unsigned arithmetic: an index plus an arbitrary count must wrap, not overflow.
int32_t Wrap(const RingBuffer* ring, int32_t index, int32_t count) {
    // Example with size 8 (bigMask 15): index 14 plus count 3 gives 17 AND 15 = 1.
    return static_cast<int32_t>((static_cast<uint32_t>(index) + static_cast<uint32_t>(count)) &
                                static_cast<uint32_t>(ring->bigMask));
}

// A distance above `size` exists only after an unchecked advance overtook the other
// side; it reads as empty so that no region ever extends past the storage.
int32_t Held(const RingBuffer* ring, int32_t writeIndex, int32_t readIndex) {
    // Example with size 8: write 1 and read 14 give (1 - 14) AND 15 = 3 held across the wrap;
    // write 12 and read 1 give 11, which is above size, so the ring reads as empty.
    int32_t held =
        static_cast<int32_t>((static_cast<uint32_t>(writeIndex) - static_cast<uint32_t>(readIndex)) &
                             static_cast<uint32_t>(ring->bigMask));
    return held <= ring->size ? held : 0;
}

int32_t Limit(int32_t wanted, int32_t available) {
    // A negative request is clamped to 0 here; without this it would pass through as a negative
    // count.
    if (wanted < 0) {
        return 0;
    }
    return wanted < available ? wanted : available;
}

uint8_t* SlotAddress(const RingBuffer* ring, int32_t slot) {
    // The offset is multiplied in size_t so slot times elementSize cannot overflow int32_t.
    return ring->storage + static_cast<std::size_t>(slot) * static_cast<std::size_t>(ring->elementSize);
}

void Describe(const RingBuffer* ring, int32_t index, int32_t n, RingRegions* regions) {
    // Example with size 8, index 13 and n 5: the slot is 5, and 5 + 5 > 8, so first covers slots
    // 5..7 (3 elements) and second covers 2 from the storage start.
    int32_t slot = index & ring->smallMask;
    regions->first = SlotAddress(ring, slot);
    if (slot + n > ring->size) {
        regions->firstCount = ring->size - slot;
        regions->second = ring->storage;
        regions->secondCount = n - (ring->size - slot);
    } else {
        regions->firstCount = n;
        regions->second = nullptr;
        regions->secondCount = 0;
    }
}

std::size_t Bytes(const RingBuffer* ring, int32_t count) {
    return static_cast<std::size_t>(count) * static_cast<std::size_t>(ring->elementSize);
}

} // namespace

int32_t RingInit(RingBuffer* ring, int32_t elementSize, int32_t elementCount, void* storage,
                 int32_t channelCount, int32_t bytesPerSample) {
    // The elementCount > 0 test is needed because 0 & -1 is 0 and would otherwise pass as a power
    // of two.
    bool powerOfTwo = elementCount > 0 && (elementCount & (elementCount - 1)) == 0;
    if (!powerOfTwo || storage == nullptr || elementSize < 1 || channelCount < 1 || bytesPerSample < 1) {
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(storage);
    std::size_t storageBytes = static_cast<std::size_t>(elementCount) * static_cast<std::size_t>(elementSize);
    ring->size = elementCount;
    ring->writeIndex = 0;
    ring->readIndex = 0;
    // 2 x 2^30 - 1 still fits, but 2 x 2^30 alone does not.
    ring->bigMask = static_cast<int32_t>(2 * static_cast<uint32_t>(elementCount) - 1);
    ring->smallMask = elementCount - 1;
    ring->elementSize = elementSize;
    ring->storage = bytes;
    ring->channelCount = channelCount;
    ring->consumed = 0;
    ring->writerActive = 0;
    ring->bytesPerSample = bytesPerSample;
    ring->storageEnd = bytes + storageBytes;
    ring->reserved = 0;
    // Only reached after every check passed, so a failed call leaves both ring and storage
    // untouched.
    std::memset(bytes, 0, storageBytes);
    return 0;
}

void RingFlush(RingBuffer* ring) {
    if (ring == nullptr) {
        return;
    }
    PublishIndex(ring->writeIndex, 0);
    PublishIndex(ring->readIndex, 0);
}

int32_t RingReadAvailable(const RingBuffer* ring) {
    return Held(ring, LoadIndex(ring->writeIndex), LoadIndex(ring->readIndex));
}

int32_t RingWriteAvailable(const RingBuffer* ring) {
    // When Held reports 0 for an overtaken ring, this reports the full size as free.
    return ring->size - RingReadAvailable(ring);
}

int32_t RingGetReadRegions(const RingBuffer* ring, int32_t wanted, RingRegions* regions) {
    int32_t readIndex = LoadIndex(ring->readIndex);
    int32_t n = Limit(wanted, Held(ring, LoadIndex(ring->writeIndex), readIndex));
    Describe(ring, readIndex, n, regions);
    return n;
}

int32_t RingGetReadRegionsAt(const RingBuffer* ring, int32_t wanted, int32_t byteOffset,
                             RingRegions* regions) {
    int32_t n = RingGetReadRegions(ring, wanted, regions);
    // Only the first pointer moves; the second pointer and both counts stay as RingGetReadRegions
    // set them.
    regions->first = static_cast<uint8_t*>(regions->first) + byteOffset;
    return n;
}

int32_t RingGetWriteRegions(const RingBuffer* ring, int32_t wanted, RingRegions* regions) {
    int32_t writeIndex = LoadIndex(ring->writeIndex);
    // The readIndex is loaded after the writer's own index; a stale value can only understate the
    // free space.
    int32_t n = Limit(wanted, ring->size - Held(ring, writeIndex, LoadIndex(ring->readIndex)));
    Describe(ring, writeIndex, n, regions);
    return n;
}

void RingAdvanceRead(RingBuffer* ring, int32_t count) {
    PublishIndex(ring->readIndex, Wrap(ring, LoadIndex(ring->readIndex), count));
}

void RingAdvanceWrite(RingBuffer* ring, int32_t count) {
    PublishIndex(ring->writeIndex, Wrap(ring, LoadIndex(ring->writeIndex), count));
}

int32_t RingRead(RingBuffer* ring, void* destination, int32_t count) {
    RingRegions regions;
    int32_t n = RingGetReadRegions(ring, count, &regions);
    // Returning here leaves readIndex unmoved and copies nothing, which covers both an empty ring
    // and a count below 1.
    if (n == 0) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(destination);
    std::memcpy(out, regions.first, Bytes(ring, regions.firstCount));
    if (regions.secondCount > 0) {
        std::memcpy(out + Bytes(ring, regions.firstCount), regions.second, Bytes(ring, regions.secondCount));
    }
    // The index is advanced only after both copies, so the producer cannot reuse slots whose bytes
    // are still being read.
    RingAdvanceRead(ring, n);
    return n;
}

int32_t RingWrite(RingBuffer* ring, const void* source, int32_t count) {
    RingRegions regions;
    int32_t n = RingGetWriteRegions(ring, count, &regions);
    if (n == 0) {
        return 0;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    std::memcpy(regions.first, in, Bytes(ring, regions.firstCount));
    if (regions.secondCount > 0) {
        std::memcpy(regions.second, in + Bytes(ring, regions.firstCount), Bytes(ring, regions.secondCount));
    }
    // The release store publishes the new index only after the bytes are in place, so the consumer
    // never reads a slot before it is filled.
    RingAdvanceWrite(ring, n);
    return n;
}

void RingClearStorage(RingBuffer* ring) {
    if (ring == nullptr || ring->storage == nullptr) {
        return;
    }
    std::memset(ring->storage, 0, Bytes(ring, ring->size));
}

} // namespace kalix
