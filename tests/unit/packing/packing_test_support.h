// Buffers and input patterns shared by the packing tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/packing/packing_variants.h"

namespace packing_test {

// Number of 32-bit sample words in one packet's source, laid out frame-major as frame * OUT_PORTS
// + port.
inline constexpr size_t kOutWords = OUT_SOURCE_BYTES / sizeof(uint32_t);
using OutWords = std::array<uint32_t, kOutWords>;
using InBlock = std::array<uint8_t, IN_BLOCK_BYTES>;

// Pairs the packer and unpacker of one implementation. Both have the same PACKING_ROUTINE
// signature and take a PACKING_PARAMETERS pointer.
struct Variant {
    const char* name;
    PACKING_ROUTINE pack;
    PACKING_ROUTINE unpack;
};

inline const std::vector<Variant>& OptimisedVariants() {
    // Built once on the first call, so every caller and every INSTANTIATE_TEST_SUITE_P sees the
    // same variants in the same order.
    static const std::vector<Variant> variants = {
        {"Scalar", PackOutputPacketScalar, UnpackInputBlockScalar},
        {"Vector", PackOutputPacketVector, UnpackInputBlockVector},
    };
    return variants;
}

inline std::string VariantName(const Variant& variant) {
    return variant.name;
}

// GoogleTest calls this to print a parameter in failure messages, so failures show the variant
// name instead of raw bytes.
inline void PrintTo(const Variant& variant, std::ostream* os) {
    *os << variant.name;
}

// A packet buffer with guard bytes on both sides, placed at an arbitrary misalignment.
struct GuardedBuffer {
    // Each guard is 32 bytes of 0xA5, wide enough to catch a vector store that runs past either
    // end of the data.
    static constexpr size_t kGuard = 32;
    static constexpr uint8_t kGuardByte = 0xA5;

    // The extra 16 bytes leave at least 33 trailing guard bytes for any misalignment up to 15. For
    // example, misalignment 13 gives offset 45 and 35 trailing guard bytes.
    GuardedBuffer(size_t size, size_t misalignment, uint8_t fill)
        : storage(size + 2 * kGuard + 16, kGuardByte), offset(kGuard + misalignment), length(size) {
        std::memset(data(), fill, size);
    }
    uint8_t* data() { return storage.data() + offset; }
    // Every byte outside [offset, offset + length) must still hold kGuardByte, so a write before
    // or after the data is caught.
    bool GuardsIntact() const {
        for (size_t i = 0; i < storage.size(); ++i) {
            if ((i < offset || i >= offset + length) && storage[i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }

    std::vector<uint8_t> storage;
    size_t offset;
    size_t length;
};

// The packet is filled with `fill` first, so any byte the routine skips keeps that value. The
// routine's return value is ignored here.
inline std::vector<uint8_t> Pack(PACKING_ROUTINE pack, const OutWords& words, uint8_t fill = 0x00) {
    std::vector<uint8_t> packet(OUT_PACKET_BYTES, fill);
    PACKING_PARAMETERS parameters{};
    parameters.Source = const_cast<uint32_t*>(words.data());
    parameters.Destination = packet.data();
    pack(&parameters);
    return packet;
}

inline std::array<uint32_t, IN_BLOCK_SAMPLE_WORDS> Unpack(PACKING_ROUTINE unpack, const InBlock& block) {
    std::array<uint32_t, IN_BLOCK_SAMPLE_WORDS> words;
    // Pre-filled with a marker, so a word the routine skips shows up when results are compared.
    words.fill(0xDEADBEEF);
    PACKING_PARAMETERS parameters{};
    parameters.Source = const_cast<uint8_t*>(block.data());
    parameters.Destination = words.data();
    unpack(&parameters);
    return words;
}

struct OutPattern {
    const char* name;
    std::function<uint32_t(size_t frame, size_t port)> word;
};

// Calls the pattern once per frame and port and stores the result at frame * OUT_PORTS + port.
inline OutWords MakeOutWords(const OutPattern& pattern) {
    OutWords words;
    for (size_t frame = 0; frame < OUT_FRAMES_PER_PACKET; ++frame) {
        for (size_t port = 0; port < OUT_PORTS; ++port) {
            words[frame * OUT_PORTS + port] = pattern.word(frame, port);
        }
    }
    return words;
}

// Edge values of the sample word range and bit patterns that expose lane and order mix-ups.
inline std::vector<OutPattern> OutPatterns() {
    // A fixed seed makes the random pattern identical on every run. The words sit behind a
    // shared_ptr so that every copy of the returned lambda reads the same array.
    auto random = std::make_shared<std::mt19937>(0x6B616C69u);
    auto randomWords = std::make_shared<OutWords>();
    for (uint32_t& word : *randomWords) {
        word = (*random)();
    }
    return {
        {"most negative", [](size_t, size_t) { return 0x80000000u; }},
        {"most positive", [](size_t, size_t) { return 0x7FFFFF00u; }},
        {"minus one", [](size_t, size_t) { return 0xFFFFFF00u; }},
        {"low byte garbage only", [](size_t, size_t) { return 0x000000FFu; }},
        {"all ones", [](size_t, size_t) { return 0xFFFFFFFFu; }},
        {"alternating bits by port",
         [](size_t, size_t port) { return port % 2 ? 0x55555555u : 0xAAAAAAAAu; }},
        {"alternating bits by frame",
         [](size_t frame, size_t) { return frame % 2 ? 0xAAAAAA00u : 0x55555500u; }},
        {"one port at a time",
         [](size_t frame, size_t port) { return port == frame % 8 ? 0x7FFFFF00u : 0u; }},
        {"walking bit", [](size_t frame, size_t port) { return 1u << (8 + (frame + 3 * port) % 24); }},
        {"distinct per port and frame",
         [](size_t frame, size_t port) {
             // Example: port 0 of frame 0 gives 0x01234500, and port 1 of frame 1 gives 0x02468A00
             // + 0x10101 = 0x02478B01, whose low byte is nonzero.
             return static_cast<uint32_t>((port + 1) * 0x01234500u + frame * 0x10101u);
         }},
        {"random",
         [randomWords](size_t frame, size_t port) { return (*randomWords)[frame * OUT_PORTS + port]; }},
    };
}

struct InPattern {
    const char* name;
    std::function<uint8_t(size_t offset)> byte;
};

// Calls the pattern once for each byte offset of a single input block.
inline InBlock MakeInBlock(const InPattern& pattern) {
    InBlock block;
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = pattern.byte(i);
    }
    return block;
}

inline std::vector<InPattern> InPatterns() {
    // A fixed seed, as in OutPatterns, keeps the random block the same on every run while its
    // bytes vary widely.
    auto random = std::make_shared<std::mt19937>(0x31364B58u);
    auto randomBytes = std::make_shared<InBlock>();
    for (uint8_t& byte : *randomBytes) {
        byte = static_cast<uint8_t>((*random)());
    }
    // Offsets are taken modulo 32 to address positions within each 32-byte group. "sign bits only"
    // sets the first byte of each group, and "non-audio bytes only" sets the bytes from
    // IN_GROUP_AUDIO_BYTES up to the end of each group.
    return {
        {"all ones", [](size_t) { return uint8_t{0xFF}; }},
        {"zero", [](size_t) { return uint8_t{0x00}; }},
        {"sign bits only", [](size_t offset) { return uint8_t(offset % 32 == 0 ? 0xFF : 0x00); }},
        {"alternating", [](size_t offset) { return uint8_t(offset % 2 ? 0x55 : 0xAA); }},
        {"one lane per byte", [](size_t offset) { return uint8_t(1u << (offset % 8)); }},
        {"non-audio bytes only",
         [](size_t offset) { return uint8_t(offset % 32 >= IN_GROUP_AUDIO_BYTES ? 0xFF : 0x00); }},
        {"random", [randomBytes](size_t offset) { return (*randomBytes)[offset]; }},
    };
}

} // namespace packing_test
