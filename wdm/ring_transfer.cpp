/*
 * Moves samples between one client mapping and a ring, either as whole runs or one sample at a
 * time when a sample straddles two mappings. Each function loops until the mapping is used up or
 * the ring side it works on has nothing left. A full run asks the ring for up to mapping->bytes /
 * bytesPerSample elements and converts them through the ring's two regions. A partial sample goes
 * through the carry: render gathers its bytes there before converting, and capture converts a
 * sample there and then pays it out byte by byte.
 */
#include "wdm/ring_transfer.h"

#include <cstring>

#include "wdm/sample_conversion.h"

namespace {

// Keeps address and remaining bytes in step; the callers never pass more than mapping->bytes.
void Advance(WDM_MAPPING_CURSOR* mapping, uint32_t bytes) {
    mapping->address += bytes;
    mapping->bytes -= bytes;
}

} // namespace

uint32_t WdmRenderFromMapping(kalix::RingBuffer* ring, WDM_MAPPING_CURSOR* mapping, WDM_SAMPLE_CARRY* carry,
                              uint32_t bytesPerSample) {
    const uint32_t start = mapping->bytes;
    while (mapping->bytes > 0 && kalix::RingWriteAvailable(ring) > 0) {
        // This path is taken when a sample is already half gathered or fewer than a full sample's
        // bytes remain. For example, with 3-byte samples and 2 bytes left, both go into the carry
        // and the loop ends; the next mapping's first byte completes the sample.
        if (carry->count > 0 || mapping->bytes < bytesPerSample) {
            // Completes (or starts) a sample split between mappings.
            const uint32_t need = bytesPerSample - carry->count;
            const uint32_t take = need < mapping->bytes ? need : mapping->bytes;
            std::memcpy(carry->bytes + carry->count, mapping->address, take);
            carry->count += take;
            Advance(mapping, take);
            // Only a complete sample becomes a ring element; the loop's check of
            // RingWriteAvailable guaranteed room for it.
            if (carry->count == bytesPerSample) {
                int32_t element;
                WdmClientToElements(carry->bytes, &element, 1, bytesPerSample);
                (void)kalix::RingWrite(ring, &element, 1);
                carry->count = 0;
            }
            continue;
        }
        kalix::RingRegions regions;
        // This asks for whole samples only, so any remainder smaller than a sample is left for the
        // carry path on the next pass.
        const int32_t granted =
            kalix::RingGetWriteRegions(ring, static_cast<int32_t>(mapping->bytes / bytesPerSample), &regions);
        WdmClientToElements(mapping->address, static_cast<int32_t*>(regions.first),
                            static_cast<size_t>(regions.firstCount), bytesPerSample);
        if (regions.secondCount > 0) {
            // The second region's source starts where the first region's client bytes end, at
            // firstCount * bytesPerSample.
            WdmClientToElements(mapping->address + static_cast<size_t>(regions.firstCount) * bytesPerSample,
                                static_cast<int32_t*>(regions.second),
                                static_cast<size_t>(regions.secondCount), bytesPerSample);
        }
        kalix::RingAdvanceWrite(ring, granted);
        // The mapping advances by what the ring granted, which can be fewer samples than were
        // asked for.
        Advance(mapping, static_cast<uint32_t>(granted) * bytesPerSample);
    }
    // This returns the bytes consumed; it is 0 only if the mapping was empty or the ring had no
    // room at entry.
    return start - mapping->bytes;
}

uint32_t WdmCaptureIntoMapping(kalix::RingBuffer* ring, WDM_MAPPING_CURSOR* mapping, WDM_SAMPLE_CARRY* carry,
                               uint32_t bytesPerSample) {
    const uint32_t start = mapping->bytes;
    while (mapping->bytes > 0) {
        // Bytes left from a split sample go out before any new ring element, which keeps the order
        // of bytes in the stream.
        if (carry->count > 0) {
            const uint32_t moved = carry->count < mapping->bytes ? carry->count : mapping->bytes;
            std::memcpy(mapping->address, carry->bytes, moved);
            // The unsent bytes shift to the front. For example, with count 3 and 1 byte moved, 2
            // bytes remain at carry->bytes[0..1].
            std::memmove(carry->bytes, carry->bytes + moved, carry->count - moved);
            carry->count -= moved;
            Advance(mapping, moved);
            continue;
        }
        // Once the carry is empty and the ring has no samples, the loop ends even if the mapping
        // still has room.
        if (kalix::RingReadAvailable(ring) == 0) {
            break;
        }
        if (mapping->bytes < bytesPerSample) {
            // The sample is split: what does not fit waits in the carry.
            int32_t element;
            (void)kalix::RingRead(ring, &element, 1);
            // The whole sample is converted into the carry; the next pass through the carry branch
            // copies what fits in this mapping.
            WdmElementsToClient(&element, carry->bytes, 1, bytesPerSample);
            carry->count = bytesPerSample;
            continue;
        }
        kalix::RingRegions regions;
        const int32_t granted =
            kalix::RingGetReadRegions(ring, static_cast<int32_t>(mapping->bytes / bytesPerSample), &regions);
        WdmElementsToClient(static_cast<const int32_t*>(regions.first), mapping->address,
                            static_cast<size_t>(regions.firstCount), bytesPerSample);
        if (regions.secondCount > 0) {
            WdmElementsToClient(static_cast<const int32_t*>(regions.second),
                                mapping->address + static_cast<size_t>(regions.firstCount) * bytesPerSample,
                                static_cast<size_t>(regions.secondCount), bytesPerSample);
        }
        kalix::RingAdvanceRead(ring, granted);
        Advance(mapping, static_cast<uint32_t>(granted) * bytesPerSample);
    }
    // This returns the bytes filled, counting those paid out from the carry.
    return start - mapping->bytes;
}
