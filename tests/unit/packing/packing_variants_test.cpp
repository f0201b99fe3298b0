/*
 * Checks the engine's packing routines in three ways. First, exact bytes and words tie the
 * reference packer and unpacker to the wire format. Next, each optimised variant is compared with
 * the reference over shared patterns, misaligned guarded buffers, random data with garbage in the
 * SSE registers, and null parameters. Last, the file checks which routines SelectPackingRoutines
 * puts in the table for each vendor string, and that the dispatching PackOutputPacket and
 * UnpackInputBlock match the reference after InitializePackingRoutines. Inputs and runners come
 * from packing_test_support, and the parameterised suites run once per optimised variant.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/packing/packing_variants.h"
#include "tests/unit/packing/packing_test_support.h"

namespace {

using namespace packing_test;

// The reference is the definition; these pin it to the wire format by exact bytes.
TEST(PackingReference, OutFrameBytesForEdgeWords) {
    struct Case {
        const char* name;
        std::array<uint32_t, OUT_PORTS> frame;
        std::array<uint8_t, OUT_FRAME_BYTES> expected;
    };
    // Builds an all-zero frame with only the listed bytes set, so each case names just the bytes
    // it expects to be nonzero.
    auto bytes = [](std::initializer_list<std::pair<size_t, uint8_t>> set) {
        std::array<uint8_t, OUT_FRAME_BYTES> out{};
        for (auto [index, value] : set) {
            out[index] = value;
        }
        return out;
    };
    // Expected frame for port 7 at 0x7FFFFF00: 0x08 from byte 25 to the end, zero elsewhere.
    std::array<uint8_t, OUT_FRAME_BYTES> port7Positive{};
    std::fill(port7Positive.begin() + 25, port7Positive.end(), uint8_t{0x08});
    // Expected frame for port 2 at 0xFFFFFF00: 0x02 in the first OUT_HALF_BYTES bytes, zero
    // elsewhere.
    std::array<uint8_t, OUT_FRAME_BYTES> port2Minus1{};
    std::fill(port2Minus1.begin(), port2Minus1.begin() + OUT_HALF_BYTES, uint8_t{0x02});

    const Case cases[] = {
        {"all ports most negative",
         {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u,
          0x80000000u},
         bytes({{0, 0x0F}, {24, 0x0F}})},
        {"low byte of port 0 is not sent", {0x000000FFu, 0, 0, 0, 0, 0, 0, 0}, bytes({})},
        {"port 7 most positive", {0, 0, 0, 0, 0, 0, 0, 0x7FFFFF00u}, port7Positive},
        {"port 2 minus one", {0, 0, 0xFFFFFF00u, 0, 0, 0, 0, 0}, port2Minus1},
        {"port 1 bit 8 is the last byte", {0, 0x00000100u, 0, 0, 0, 0, 0, 0}, bytes({{47, 0x01}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every frame of the packet gets the same port values, so the same expected bytes must
        // appear at every frame's offset.
        OutWords words{};
        for (size_t frame = 0; frame < OUT_FRAMES_PER_PACKET; ++frame) {
            std::copy(c.frame.begin(), c.frame.end(), words.begin() + frame * OUT_PORTS);
        }
        // Fill 0xEE makes any frame byte the packer fails to write differ from the expected bytes,
        // including where a zero is expected.
        const std::vector<uint8_t> packet = Pack(PackOutputPacketReference, words, 0xEE);
        for (size_t frame = 0; frame < OUT_FRAMES_PER_PACKET; ++frame) {
            const uint8_t* got = packet.data() + OutFrameOffset(frame);
            EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), got)) << "frame " << frame;
        }
    }
}

TEST(PackingReference, InFrameEdgeBytes) {
    InBlock block{};
    // Expected below to unpack as port 0 of frame 0 holding 0x80000000.
    block[0] = 0x01;                        // frame 0: port 0 sign bit
    // Expected below to unpack as port 15 of frame 1 holding 0x00000100.
    block[IN_FRAME_BYTES + 32 + 23] = 0x80; // frame 1: port 15 bit 8
    // Frame 2's bytes 24 to 31 and 56 to the end are all ones, yet every word of frame 2 must
    // unpack as zero.
    std::fill(block.begin() + 2 * IN_FRAME_BYTES + 24, block.begin() + 2 * IN_FRAME_BYTES + 32,
              uint8_t{0xFF});
    std::fill(block.begin() + 2 * IN_FRAME_BYTES + 56, block.begin() + 3 * IN_FRAME_BYTES, uint8_t{0xFF});

    const auto words = Unpack(UnpackInputBlockReference, block);
    for (size_t i = 0; i < words.size(); ++i) {
        uint32_t expected = 0;
        // The only nonzero words are index 0 (frame 0, port 0) and index IN_PORTS + 15 (frame 1,
        // port 15).
        if (i == 0) {
            expected = 0x80000000u;
        } else if (i == IN_PORTS + 15) {
            expected = 0x00000100u;
        }
        EXPECT_EQ(words[i], expected) << "frame " << i / IN_PORTS << " port " << i % IN_PORTS;
    }
}

class PackingVariant : public ::testing::TestWithParam<Variant> {};

// Compares whole packets, with the default zero fill on both sides.
TEST_P(PackingVariant, PacksLikeTheReference) {
    for (const OutPattern& pattern : OutPatterns()) {
        SCOPED_TRACE(pattern.name);
        const OutWords words = MakeOutWords(pattern);
        EXPECT_EQ(Pack(GetParam().pack, words), Pack(PackOutputPacketReference, words));
    }
}

TEST_P(PackingVariant, IgnoresTheLowByteOfEverySampleWord) {
    for (const OutPattern& pattern : OutPatterns()) {
        SCOPED_TRACE(pattern.name);
        OutWords clean = MakeOutWords(pattern);
        OutWords dirty = clean;
        for (size_t i = 0; i < clean.size(); ++i) {
            clean[i] &= 0xFFFFFF00u;
            // Replaces each low byte with a value that differs by index, for example 0x5A for word
            // 0 and 0x7F for word 1. The packed bytes must equal those of the cleared words.
            dirty[i] = (dirty[i] & 0xFFFFFF00u) | static_cast<uint32_t>((i * 37 + 0x5A) & 0xFF);
        }
        EXPECT_EQ(Pack(GetParam().pack, dirty), Pack(GetParam().pack, clean));
    }
}

TEST_P(PackingVariant, WritesOnlyTheAudioBytesOfThePacket) {
    // The last pattern is the random one, so every bit position carries data.
    const OutWords words = MakeOutWords(OutPatterns().back());
    const std::vector<uint8_t> expected = Pack(PackOutputPacketReference, words);
    for (size_t misalignment : {0, 1, 3, 7, 13}) {
        SCOPED_TRACE(misalignment);
        GuardedBuffer source(OUT_SOURCE_BYTES, misalignment, 0);
        std::memcpy(source.data(), words.data(), OUT_SOURCE_BYTES);
        // A different misalignment for each buffer: the packet offsets are 0, 5, 15, 3 and 1 for
        // source offsets 0, 1, 3, 7 and 13.
        GuardedBuffer packet(OUT_PACKET_BYTES, (misalignment * 5) % 16, 0);
        const uint8_t control[4] = {0xFD, 0x3F, 0x42, 0xFF};
        const uint32_t slots[4] = {OUT_MIDI_SLOT_FIRST, OUT_CODEC_SLOT_FIRST, OUT_MIDI_SLOT_SECOND,
                                   OUT_CODEC_SLOT_SECOND};
        // Control slots are preset before packing and must come back unchanged, so the routine may
        // write only the audio bytes around them.
        for (size_t i = 0; i < 4; ++i) {
            packet.data()[slots[i]] = control[i];
        }

        PACKING_PARAMETERS parameters{};
        parameters.Source = source.data();
        parameters.Destination = packet.data();
        // The pack routine reports the number of source bytes it consumed.
        EXPECT_EQ(GetParam().pack(&parameters), OUT_SOURCE_BYTES);

        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(packet.data()[slots[i]], control[i]) << "control byte " << slots[i];
        }
        for (size_t i = 0; i < OUT_PACKET_BYTES; ++i) {
            // Skips the four control slots. Every other byte must match the reference packet,
            // whose fill is also zero.
            if (std::find(std::begin(slots), std::end(slots), i) == std::end(slots)) {
                ASSERT_EQ(packet.data()[i], expected[i]) << "byte " << i;
            }
        }
        EXPECT_TRUE(packet.GuardsIntact());
        EXPECT_TRUE(source.GuardsIntact());
    }
}

TEST_P(PackingVariant, UnpacksLikeTheReference) {
    for (const InPattern& pattern : InPatterns()) {
        SCOPED_TRACE(pattern.name);
        const InBlock block = MakeInBlock(pattern);
        EXPECT_EQ(Unpack(GetParam().unpack, block), Unpack(UnpackInputBlockReference, block));
    }
}

// Destination offsets are 0, 3, 15, 8 and 13 for source offsets 0, 1, 5, 8 and 15.
TEST_P(PackingVariant, UnpackWritesExactlyOneBlockOfWords) {
    const InBlock block = MakeInBlock(InPatterns().back());
    const auto expected = Unpack(UnpackInputBlockReference, block);
    for (size_t misalignment : {0, 1, 5, 8, 15}) {
        SCOPED_TRACE(misalignment);
        GuardedBuffer source(IN_BLOCK_BYTES, misalignment, 0);
        std::memcpy(source.data(), block.data(), IN_BLOCK_BYTES);
        // IN_BLOCK_BYTES bytes of 0xCC hold exactly one block of unpacked words, and the guards
        // catch any store beyond them.
        GuardedBuffer words(IN_BLOCK_BYTES, (misalignment * 3) % 16, 0xCC);

        PACKING_PARAMETERS parameters{};
        parameters.Source = source.data();
        parameters.Destination = words.data();
        // The unpack routine reports the number of sample words written, not bytes.
        EXPECT_EQ(GetParam().unpack(&parameters), IN_BLOCK_SAMPLE_WORDS);
        EXPECT_EQ(std::memcmp(words.data(), expected.data(), IN_BLOCK_BYTES), 0);
        EXPECT_TRUE(words.GuardsIntact());
    }
}

// Loads every SSE register with the bytes at `Garbage` (16 x 16 bytes) and then runs
// `Routine`: a variant must not depend on what the registers held before the call.
uint32_t CallWithGarbageInVectorRegisters(PACKING_ROUTINE Routine, PACKING_PARAMETERS* Parameters,
                                          const uint8_t* Garbage) {
    // Reads 256 bytes from Garbage, 16 per register. The clobber list tells the compiler that all
    // sixteen registers are overwritten.
    __asm__ volatile("movdqu 0(%0), %%xmm0\n\tmovdqu 16(%0), %%xmm1\n\t"
                     "movdqu 32(%0), %%xmm2\n\tmovdqu 48(%0), %%xmm3\n\t"
                     "movdqu 64(%0), %%xmm4\n\tmovdqu 80(%0), %%xmm5\n\t"
                     "movdqu 96(%0), %%xmm6\n\tmovdqu 112(%0), %%xmm7\n\t"
                     "movdqu 128(%0), %%xmm8\n\tmovdqu 144(%0), %%xmm9\n\t"
                     "movdqu 160(%0), %%xmm10\n\tmovdqu 176(%0), %%xmm11\n\t"
                     "movdqu 192(%0), %%xmm12\n\tmovdqu 208(%0), %%xmm13\n\t"
                     "movdqu 224(%0), %%xmm14\n\tmovdqu 240(%0), %%xmm15"
                     :
                     : "r"(Garbage)
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                       "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    return Routine(Parameters);
}

// Many random packets and blocks, each with fresh garbage in the vector registers: both
// variants must give the reference's bytes and words every time.
TEST(PackingVariants, MatchTheReferenceOnManyRandomFrames) {
    // A fixed seed makes every failing round reproducible from the round number shown by
    // SCOPED_TRACE.
    std::mt19937 random(0x52414E44u);
    std::array<uint8_t, 256> garbage{};
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        OutWords words{};
        for (uint32_t& word : words) {
            word = random();
        }
        InBlock block{};
        for (uint8_t& byte : block) {
            byte = static_cast<uint8_t>(random());
        }
        for (uint8_t& byte : garbage) {
            byte = static_cast<uint8_t>(random());
        }
        // Fill 0x5D is used for both the expected and the variant packets, so untouched bytes
        // compare equal only if both routines skip the same bytes.
        const std::vector<uint8_t> expectedPacket = Pack(PackOutputPacketReference, words, 0x5D);
        const auto expectedWords = Unpack(UnpackInputBlockReference, block);
        for (const Variant& variant : OptimisedVariants()) {
            SCOPED_TRACE(variant.name);
            std::vector<uint8_t> packet(OUT_PACKET_BYTES, 0x5D);
            // Aggregate order is Source, Destination, then a value-initialised third member.
            PACKING_PARAMETERS pack{words.data(), packet.data(), {}};
            ASSERT_EQ(CallWithGarbageInVectorRegisters(variant.pack, &pack, garbage.data()),
                      OUT_SOURCE_BYTES);
            ASSERT_EQ(packet, expectedPacket);

            std::array<uint32_t, IN_BLOCK_SAMPLE_WORDS> unpacked;
            unpacked.fill(0xDEADBEEF);
            PACKING_PARAMETERS unpack{block.data(), unpacked.data(), {}};
            ASSERT_EQ(CallWithGarbageInVectorRegisters(variant.unpack, &unpack, garbage.data()),
                      IN_BLOCK_SAMPLE_WORDS);
            ASSERT_EQ(unpacked, expectedWords);
        }
    }
}

// Null handling is part of every variant's contract, reference included.
TEST(PackingNullParameters, EveryVariantReturnsWithoutEffect) {
    // Includes the reference, because null handling is checked for all three implementations.
    std::vector<Variant> variants = OptimisedVariants();
    variants.push_back({"Reference", PackOutputPacketReference, UnpackInputBlockReference});
    const OutWords words = MakeOutWords(OutPatterns().back());
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        // A null parameter block must return 0.
        EXPECT_EQ(variant.pack(nullptr), 0u);
        EXPECT_EQ(variant.unpack(nullptr), 0u);

        std::vector<uint8_t> packet(OUT_PACKET_BYTES, 0x77);
        // Without a source, packing returns 0 and leaves every packet byte at 0x77.
        PACKING_PARAMETERS noSource{nullptr, packet.data(), {}};
        EXPECT_EQ(variant.pack(&noSource), 0u);
        EXPECT_TRUE(std::all_of(packet.begin(), packet.end(), [](uint8_t b) { return b == 0x77; }));

        PACKING_PARAMETERS noDestination{const_cast<uint32_t*>(words.data()), nullptr, {}};
        EXPECT_EQ(variant.pack(&noDestination), 0u);
        EXPECT_EQ(variant.unpack(&noDestination), 0u);

        std::vector<uint8_t> unpacked(IN_BLOCK_BYTES + 4, 0x77);
        // Unpacking without a source is not an error. It writes IN_BLOCK_SAMPLE_WORDS zero words,
        // and the 4 bytes after them must stay 0x77.
        PACKING_PARAMETERS silentSource{nullptr, unpacked.data(), {}};
        EXPECT_EQ(variant.unpack(&silentSource), IN_BLOCK_SAMPLE_WORDS);
        EXPECT_TRUE(std::all_of(unpacked.begin(), unpacked.begin() + IN_BLOCK_BYTES,
                                [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(unpacked.begin() + IN_BLOCK_BYTES, unpacked.end(),
                                [](uint8_t b) { return b == 0x77; }));
    }
}

// Only the optimised variants are parameters here, because the reference is the baseline they are
// compared with.
INSTANTIATE_TEST_SUITE_P(Variants, PackingVariant, ::testing::ValuesIn(OptimisedVariants()),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return VariantName(info.param);
                         });

TEST(PackingSelection, VendorPicksTheVariant) {
    struct Case {
        const char* vendor;
        PACKING_ROUTINE pack;
        PACKING_ROUTINE unpack;
        VECTOR_STATE_ROUTINE save;
        VECTOR_STATE_ROUTINE restore;
    };
    // Only the exact string "AuthenticAMD" selects the scalar routines with no vector-state save.
    // The other vendor strings shown, including the near miss "AuthenticAMX" and null, get the
    // vector routines with the FXSAVE and FXRSTOR pair.
    const Case cases[] = {
        {"AuthenticAMD", PackOutputPacketScalar, UnpackInputBlockScalar, SaveVectorStateNone,
         RestoreVectorStateNone},
        {"GenuineIntel", PackOutputPacketVector, UnpackInputBlockVector, SaveVectorStateFxsave,
         RestoreVectorStateFxrstor},
        {"HygonGenuine", PackOutputPacketVector, UnpackInputBlockVector, SaveVectorStateFxsave,
         RestoreVectorStateFxrstor},
        {"AuthenticAMX", PackOutputPacketVector, UnpackInputBlockVector, SaveVectorStateFxsave,
         RestoreVectorStateFxrstor},
        {nullptr, PackOutputPacketVector, UnpackInputBlockVector, SaveVectorStateFxsave,
         RestoreVectorStateFxrstor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor ? c.vendor : "(null)");
        PACKING_ROUTINE_TABLE table{};
        // The table starts zeroed, so every slot must be filled by SelectPackingRoutines for the
        // checks below to pass.
        SelectPackingRoutines(c.vendor, &table);
        EXPECT_EQ(table.Pack, c.pack);
        EXPECT_EQ(table.Unpack, c.unpack);
        EXPECT_EQ(table.Save, c.save);
        EXPECT_EQ(table.Restore, c.restore);
    }
    SelectPackingRoutines("GenuineIntel", nullptr); // must not crash
}

TEST(PackingSelection, OperationsUseTheRoutinesOfThisProcessor) {
    InitializePackingRoutines();
    // Sized for a twelve-character vendor string, like those in the table above, plus its
    // terminator.
    char vendor[13];
    ReadProcessorVendor(vendor);
    PACKING_ROUTINE_TABLE expected{};
    // Builds the expected table for this processor with the same selection function, so the check
    // below does not depend on the machine the test runs on.
    SelectPackingRoutines(vendor, &expected);
    const PACKING_ROUTINE_TABLE* table = GetPackingRoutines();
    // Pack and Save are compared with the expected table. Unpack is covered by the byte comparison
    // below instead.
    EXPECT_EQ(table->Pack, expected.Pack) << vendor;
    EXPECT_EQ(table->Save, expected.Save) << vendor;

    // The operations produce the reference bytes whichever variant this machine got.
    const OutWords words = MakeOutWords(OutPatterns().back());
    EXPECT_EQ(Pack(PackOutputPacket, words), Pack(PackOutputPacketReference, words));
    const InBlock block = MakeInBlock(InPatterns().back());
    EXPECT_EQ(Unpack(UnpackInputBlock, block), Unpack(UnpackInputBlockReference, block));
}

} // namespace
