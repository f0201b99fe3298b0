// RingBuffer: a fixed-capacity, lock-free, single-producer/single-consumer ring of
// fixed-size elements whose capacity is a power of two. The engine driver creates its own
// rings; the WDM audio driver builds the same object in its own memory for each wave
// stream and hands the engine a pointer to it, so both drivers compile this declaration.
//
// Indices run over twice the capacity (0 .. 2 x size - 1): the ring holds
// (writeIndex - readIndex) AND bigMask elements, so a full ring and an empty one differ
// without a spare slot, and the storage slot of an index is index AND smallMask.
//
// Contract for every operation:
// - Callable at any IRQL up to DISPATCH_LEVEL when the storage is nonpaged; never
//   allocates, locks or blocks. Counts are in elements unless stated otherwise.
// - Exactly one producer and one consumer may run at once, on different processors.
//   Only the producer calls the write side (RingGetWriteRegions, RingAdvanceWrite,
//   RingWrite) and only the consumer the read side (RingGetReadRegions(At),
//   RingAdvanceRead, RingRead); either may ask for the counts. Each side loads the other side's index with
//   acquire ordering and publishes its own with release ordering, so the elements written before an advance
//   are visible to the other side once it sees the new index. Where more parties touch one side, the callers
//   serialise that side with their own lock.
// - RingInit, RingFlush and RingClearStorage run only while neither side is active.
// - The caller-managed flags `consumed` and `writerActive` are not touched by any
//   operation other than RingInit; a party that reads one while another writes it uses
//   LoadShared / StoreShared (shared_access.h).
// - Only RingFlush and RingClearStorage accept a null ring.
//
// The advance operations do not check their count against what a region query granted:
// callers that use a ring as an array of fixed slots advance both sides by the slot size.
// A consumer that advances past the producer (or a producer that advances past the
// consumer's free space) leaves a distance greater than `size` between the indices;
// such a ring reads as empty (nothing to read, `size` elements free) until the indices
// are back within one capacity of each other, so no query or copy ever reaches outside
// the storage.
#pragma once

#include <cstdint>

namespace kalix {

struct RingBuffer {
    int32_t size;       // capacity in elements; a power of two
    int32_t writeIndex; // next element to write, 0 .. 2 x size - 1
    int32_t readIndex;  // next element to read, 0 .. 2 x size - 1
    int32_t bigMask;    // 2 x size - 1
    int32_t smallMask;  // size - 1
    int32_t elementSize;
    uint8_t* storage;       // caller-owned, size x elementSize bytes
    int32_t channelCount;   // interleaved channels per frame; 1 for byte and mono rings
    uint8_t consumed;       // set by a multichannel consumer that read this period; cleared when it advances
    int32_t writerActive;   // 1 while a producer's write or flush may overlap the consumer
    int32_t bytesPerSample; // of the carried audio: 4 for 32-bit audio, 1 for byte streams
    uint8_t* storageEnd;    // storage + size x elementSize
    int32_t reserved;
};

// Where the next readable or writable elements lie: at most two pieces, the second one
// starting at the beginning of the storage when the first one reaches its end.
struct RingRegions {
    void* first;
    int32_t firstCount;
    void* second; // null when secondCount is 0
    int32_t secondCount;
};

// Fills every field (indices, `consumed`, `writerActive` and `reserved` 0) and zeroes
// elementSize x elementCount bytes of storage. Returns 0, or -1 with nothing written
// when elementCount is not a power of two (the largest is 2^30), storage is null,
// or elementSize, channelCount or bytesPerSample is below 1.
int32_t RingInit(RingBuffer* ring, int32_t elementSize, int32_t elementCount, void* storage,
                 int32_t channelCount, int32_t bytesPerSample);

// Sets both indices to 0. A null ring is ignored.
void RingFlush(RingBuffer* ring);

// Elements held: 0 (empty) .. size (full).
int32_t RingReadAvailable(const RingBuffer* ring);
// Free elements: size - RingReadAvailable.
int32_t RingWriteAvailable(const RingBuffer* ring);

// Describes the next min(wanted, available) readable elements without moving readIndex
// and returns that count; a wanted count below 0 counts as 0. With 0 elements the first
// region is the current slot with count 0 and there is no second region.
int32_t RingGetReadRegions(const RingBuffer* ring, int32_t wanted, RingRegions* regions);
// As RingGetReadRegions, then adds byteOffset to the first region's pointer (to address
// one channel inside an interleaved frame).
int32_t RingGetReadRegionsAt(const RingBuffer* ring, int32_t wanted, int32_t byteOffset,
                             RingRegions* regions);
// Describes the next min(wanted, free) writable elements without moving writeIndex.
int32_t RingGetWriteRegions(const RingBuffer* ring, int32_t wanted, RingRegions* regions);

// index = (index + count) AND bigMask, unchecked (see above).
void RingAdvanceRead(RingBuffer* ring, int32_t count);
void RingAdvanceWrite(RingBuffer* ring, int32_t count);

// Copies min(count, available) elements out, in one or two pieces, then advances
// readIndex by that number and returns it. Nothing is copied for a count below 1.
int32_t RingRead(RingBuffer* ring, void* destination, int32_t count);
// Copies min(count, free) elements in, then advances writeIndex by that number and
// returns it. A full ring takes nothing; nothing is ever overwritten.
int32_t RingWrite(RingBuffer* ring, const void* source, int32_t count);

// Zeroes size x elementSize bytes of storage; indices unchanged. A null ring, or one
// that was never initialised, is ignored.
void RingClearStorage(RingBuffer* ring);

} // namespace kalix
