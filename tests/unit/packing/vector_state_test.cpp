/*
 * Tests the FXSAVE and FXRSTOR save and restore pair and the empty pair that does nothing. For
 * each of the sixteen possible misalignments of the area inside a buffer, the save must write its
 * image at the first 16-byte boundary of the area and leave every other byte alone. The restore
 * must load MXCSR from that same image. Each test puts MXCSR back as it found it, so later tests
 * run with the same rounding mode.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/packing/packing_variants.h"

namespace {

// Byte offset of MXCSR inside an FXSAVE image.
constexpr size_t kMxcsrOffset = 24;
// MXCSR value with both rounding-control bits (13 and 14) set, which selects round toward zero.
constexpr uint32_t kRoundTowardZero = 0x6000;

// Puts the area a chosen number of bytes past a 16-byte boundary in a buffer twice the area's
// size. The buffer is filled with kFill, so any byte the routines write outside the image shows
// up.
struct AreaInBuffer {
    static constexpr uint8_t kFill = 0x5C;
    explicit AreaInBuffer(size_t misalignment) {
        buffer.fill(kFill);
        const uintptr_t base = reinterpret_cast<uintptr_t>(buffer.data());
        // Rounds the buffer's address up to 16 and takes back the base, which gives 0 here because
        // the buffer is aligned; then adds the misalignment. For example, misalignment 3 gives
        // start 3.
        start = ((base + 15) & ~uintptr_t{15}) - base + misalignment;
        // The first 16-byte boundary at or after start. Misalignment 3 gives start + 13 = 16;
        // misalignment 0 gives start + 0, since (16 - 0) % 16 is 0.
        imageStart = start + (16 - misalignment) % 16;
    }
    uint8_t* area() { return buffer.data() + start; }
    uint8_t* image() { return buffer.data() + imageStart; }

    // Twice the area size, so even a start of 15 leaves room for the whole area inside the buffer.
    alignas(16) std::array<uint8_t, 2 * VECTOR_STATE_AREA_BYTES> buffer;
    size_t start;
    size_t imageStart;
};

// MXCSR is preserved across calls, so its value after a restore shows what the restore
// loaded; the image sits at the first 16-byte boundary of the area and stays inside it.
TEST(VectorState, FxsavePairUsesTheAlignedImageInsideTheArea) {
    const uint32_t original = _mm_getcsr();
    for (size_t misalignment = 0; misalignment < 16; ++misalignment) {
        SCOPED_TRACE(misalignment);
        AreaInBuffer area(misalignment);
        PACKING_PARAMETERS parameters{area.area(), nullptr, {}};
        SaveVectorStateFxsave(&parameters);

        uint32_t saved;
        std::memcpy(&saved, area.image() + kMxcsrOffset, sizeof(saved));
        EXPECT_EQ(saved, original);
        for (size_t i = 0; i < area.buffer.size(); ++i) {
            // Every byte outside the image, including the area's leading pad and its tail, must
            // still hold kFill.
            const bool insideImage = i >= area.imageStart && i < area.imageStart + VECTOR_STATE_IMAGE_BYTES;
            if (!insideImage) {
                ASSERT_EQ(area.buffer[i], AreaInBuffer::kFill) << "byte " << i << " outside the image";
            }
        }
        // The image must end within the area even when up to 15 bytes of the area are spent
        // reaching alignment.
        EXPECT_LE(area.imageStart + VECTOR_STATE_IMAGE_BYTES, area.start + VECTOR_STATE_AREA_BYTES);

        // Keeps every other MXCSR bit and replaces the rounding field, so the value read after the
        // restore shows the image was loaded.
        const uint32_t changed = (original & ~0x6000u) | kRoundTowardZero;
        std::memcpy(area.image() + kMxcsrOffset, &changed, sizeof(changed));
        RestoreVectorStateFxrstor(&parameters);
        const uint32_t loaded = _mm_getcsr();
        // Puts MXCSR back before the check, so a failed expectation cannot leave the rest of the
        // run in the changed rounding mode.
        _mm_setcsr(original);
        EXPECT_EQ(loaded, changed);
    }
}

// Each routine gets both a null pointer and a zeroed parameters record with no area; neither may
// touch MXCSR or crash.
TEST(VectorState, SaveAndRestoreWithoutAnAreaDoNothing) {
    const uint32_t original = _mm_getcsr();
    PACKING_PARAMETERS noArea{};
    for (VECTOR_STATE_ROUTINE routine :
         {SaveVectorStateFxsave, RestoreVectorStateFxrstor, SaveVectorStateNone, RestoreVectorStateNone}) {
        routine(nullptr);
        routine(&noArea);
    }
    EXPECT_EQ(_mm_getcsr(), original);
}

// Misalignment 3 gives a real area, so an untouched buffer shows the empty routines write nothing
// at all.
TEST(VectorState, EmptyPairLeavesAreaAndStateAlone) {
    AreaInBuffer area(3);
    PACKING_PARAMETERS parameters{area.area(), nullptr, {}};
    const uint32_t original = _mm_getcsr();
    SaveVectorStateNone(&parameters);
    RestoreVectorStateNone(&parameters);
    EXPECT_EQ(_mm_getcsr(), original);
    EXPECT_TRUE(std::all_of(area.buffer.begin(), area.buffer.end(),
                            [](uint8_t b) { return b == AreaInBuffer::kFill; }));
}

} // namespace
