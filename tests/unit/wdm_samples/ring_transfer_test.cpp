// The wave streams' transfers between mappings and rings: exact conversions, samples split
// between mappings of any size, and progress whatever the ring's room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wdm/ring_transfer.h"
#include "wdm/sample_conversion.h"

namespace {

// ring is constructed before storage, and RingInit runs in the body only after storage has been
// sized. The ring is then given storage.data().
struct Ring {
    explicit Ring(int32_t elements) : storage(static_cast<size_t>(elements)) {
        EXPECT_EQ(kalix::RingInit(&ring, 4, elements, storage.data(), 2, 4), 0);
    }
    kalix::RingBuffer ring{};
    std::vector<int32_t> storage;
};

// Client bytes are little-endian samples placed in the upper bytes of each 32-bit element, with
// the lower bytes zero. The two-byte sample 34 12 becomes 0x12340000. The three-byte sample CC BB
// AA becomes 0xAABBCC00.
TEST(WdmSampleConversion, ElementsCarryTheClientSampleInTheirUpperBits) {
    const uint8_t client[] = {0x34, 0x12, 0xCC, 0xBB, 0xAA, 0x04, 0x03, 0x02, 0x81};
    int32_t elements[1];
    WdmClientToElements(client, elements, 1, 2);
    EXPECT_EQ(elements[0], 0x12340000);
    WdmClientToElements(client + 2, elements, 1, 3);
    EXPECT_EQ(static_cast<uint32_t>(elements[0]), 0xAABBCC00u);
    WdmClientToElements(client + 5, elements, 1, 4);
    EXPECT_EQ(static_cast<uint32_t>(elements[0]), 0x81020304u);

    // The reverse keeps the element's upper bytes. At 2 bytes, 0xF1E2D3C4 gives E2 F1. At 3 bytes
    // it gives D3 E2 F1. At 4 bytes it gives the whole word in memory order.
    const int32_t word = static_cast<int32_t>(0xF1E2D3C4u);
    uint8_t out[4] = {};
    WdmElementsToClient(&word, out, 1, 2);
    EXPECT_EQ(out[0], 0xE2);
    EXPECT_EQ(out[1], 0xF1);
    WdmElementsToClient(&word, out, 1, 3);
    EXPECT_EQ(out[0], 0xD3) << "byte 0 of the element is dropped";
    EXPECT_EQ(out[2], 0xF1);
    WdmElementsToClient(&word, out, 1, 4);
    EXPECT_EQ(std::memcmp(out, &word, 4), 0);
}

// Long runs (wide loads and stores) give what one sample at a time gives, at every length
// around the group sizes.
TEST(WdmSampleConversion, RunsMatchSampleBySample) {
    // The buffer holds 67 four-byte samples, the longest run tested at the widest sample. The
    // pattern i * 131 + 17 keeps neighbouring bytes distinct.
    std::vector<uint8_t> client(4 * 67);
    for (size_t i = 0; i < client.size(); ++i) {
        client[i] = static_cast<uint8_t>(i * 131 + 17);
    }
    for (uint32_t bps : {2u, 3u, 4u}) {
        // The lengths sit on either side of 4, 8, 16 and 64, so every tail length after a group is
        // covered.
        for (size_t samples : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 63u, 64u, 67u}) {
            SCOPED_TRACE(std::to_string(bps) + " bytes, " + std::to_string(samples) + " samples");
            std::vector<int32_t> run(samples);
            std::vector<int32_t> single(samples);
            WdmClientToElements(client.data(), run.data(), samples, bps);
            for (size_t i = 0; i < samples; ++i) {
                WdmClientToElements(client.data() + i * bps, &single[i], 1, bps);
            }
            EXPECT_EQ(run, single);
            // Four spare bytes of 0xEE after the samples show any write past the end.
            std::vector<uint8_t> back(samples * bps + 4, 0xEE);
            std::vector<uint8_t> backSingle(samples * bps + 4, 0xEE);
            WdmElementsToClient(run.data(), back.data(), samples, bps);
            for (size_t i = 0; i < samples; ++i) {
                WdmElementsToClient(&run[i], backSingle.data() + i * bps, 1, bps);
            }
            EXPECT_EQ(back, backSingle) << "nothing written past the last sample";
            // The round trip reproduces the client bytes, since conversion keeps every client byte
            // in the element.
            EXPECT_TRUE(
                std::equal(back.begin(), back.begin() + static_cast<long>(samples * bps), client.begin()));
        }
    }
}

// Client bytes cut into mappings of the given sizes go through the ring and back through
// mappings of other sizes unchanged, for every sample size.
TEST(WdmRingTransfer, SamplesSplitBetweenMappingsSurviveTheRoundTrip) {
    // Cut sizes that are not multiples of 2, 3 or 4 leave samples split across mappings. The
    // 4096-byte cuts take long runs at once.
    const std::vector<uint32_t> renderCuts = {1, 2, 3, 5, 7, 4096, 11, 13};
    const std::vector<uint32_t> captureCuts = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 4096};
    for (uint32_t bps : {2u, 3u, 4u}) {
        SCOPED_TRACE(bps);
        // The buffer holds 2000 samples, which fit within the ring's 4096 elements, so render
        // never runs out of room.
        std::vector<uint8_t> client(bps * 2 * 1000);
        for (size_t i = 0; i < client.size(); ++i) {
            client[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        Ring ring(4096);
        // The carry holds the bytes of a sample split between mappings until the next mapping
        // completes it.
        WDM_SAMPLE_CARRY carry{};
        size_t at = 0;
        for (size_t k = 0; at < client.size(); ++k) {
            const uint32_t cut = renderCuts[k % renderCuts.size()];
            WDM_MAPPING_CURSOR mapping{client.data() + at,
                                       static_cast<uint32_t>(std::min<size_t>(cut, client.size() - at))};
            const uint32_t length = mapping.bytes;
            // With room to spare, each call consumes its whole mapping, partial sample bytes
            // included.
            EXPECT_EQ(WdmRenderFromMapping(&ring.ring, &mapping, &carry, bps), length);
            at += length;
        }
        // The total is a whole number of samples, so no bytes remain in the carry.
        EXPECT_EQ(carry.count, 0u);
        ASSERT_EQ(kalix::RingReadAvailable(&ring.ring), 2000);

        std::vector<uint8_t> back(client.size(), 0xEE);
        WDM_SAMPLE_CARRY out{};
        at = 0;
        for (size_t k = 0; at < back.size(); ++k) {
            const uint32_t cut = captureCuts[k % captureCuts.size()];
            WDM_MAPPING_CURSOR mapping{back.data() + at,
                                       static_cast<uint32_t>(std::min<size_t>(cut, back.size() - at))};
            const uint32_t length = mapping.bytes;
            EXPECT_EQ(WdmCaptureIntoMapping(&ring.ring, &mapping, &out, bps), length);
            at += length;
        }
        EXPECT_EQ(out.count, 0u);
        // Capture returns the element's upper bytes: what render put there.
        EXPECT_EQ(back, client);
    }
}

TEST(WdmRingTransfer, AFullRingOrAnEmptyOneStopsTheTransferWithoutLosingBytes) {
    // The ring holds 4 elements, and the buffer holds 6 three-byte samples.
    Ring ring(4);
    std::vector<uint8_t> client(3 * 6);
    for (size_t i = 0; i < client.size(); ++i) {
        client[i] = static_cast<uint8_t>(i + 1);
    }
    WDM_SAMPLE_CARRY carry{};
    WDM_MAPPING_CURSOR mapping{client.data(), static_cast<uint32_t>(client.size())};
    // Only 4 samples fit. The cursor advances past their 12 bytes and leaves 6.
    EXPECT_EQ(WdmRenderFromMapping(&ring.ring, &mapping, &carry, 3), 12u) << "four samples fit";
    EXPECT_EQ(mapping.bytes, 6u);
    EXPECT_EQ(WdmRenderFromMapping(&ring.ring, &mapping, &carry, 3), 0u) << "full: nothing moves";

    std::vector<uint8_t> back(5, 0);
    WDM_SAMPLE_CARRY out{};
    WDM_MAPPING_CURSOR first{back.data(), 5};
    // Five bytes take sample one whole and two bytes of sample two. The ring gives up two
    // elements, and one byte stays in the carry.
    EXPECT_EQ(WdmCaptureIntoMapping(&ring.ring, &first, &out, 3), 5u);
    EXPECT_EQ(out.count, 1u) << "the second sample's last byte waits";
    // The two elements freed by capture take the 6 remaining bytes, 2 samples.
    EXPECT_EQ(WdmRenderFromMapping(&ring.ring, &mapping, &carry, 3), 6u) << "room again";
    std::vector<uint8_t> rest(13, 0);
    WDM_MAPPING_CURSOR second{rest.data(), 13};
    // The carried byte plus 4 samples of 3 bytes make the 13 bytes.
    EXPECT_EQ(WdmCaptureIntoMapping(&ring.ring, &second, &out, 3), 13u);
    EXPECT_EQ(WdmCaptureIntoMapping(&ring.ring, &second, &out, 3), 0u) << "empty: nothing moves";
    back.insert(back.end(), rest.begin(), rest.end());
    // Joined, the two capture mappings hold every client byte in order.
    EXPECT_EQ(back, client);
}

} // namespace
