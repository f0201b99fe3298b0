// Fixed-size byte blocks read and written through typed slots at fixed offsets. Used
// for wire formats whose slots overlap (one offset is a u32 for one command and the low
// half of a u64 for another), where a structure with named members cannot express the
// layout. Accessors copy bytes, so a block may sit at any address (a system buffer, a
// caller's array) with no alignment or aliasing assumptions.
//
// A slot is checked when it is declared: it must lie inside the block and sit at an
// offset that is a multiple of its width, or the declaration does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "shared/little_endian.h"

namespace kalix {

template <typename Block, typename T> struct BlockSlot {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                  std::is_same_v<T, uint64_t>);

    std::size_t offset;

    consteval BlockSlot(std::size_t at) : offset(at) {
        if (at + sizeof(T) > Block::kSize) {
            throw "slot lies outside its block";
        }
        if (at % sizeof(T) != 0) {
            throw "slot is not at a multiple of its width";
        }
    }
};

template <typename Tag, std::size_t N> struct ByteBlock {
    static constexpr std::size_t kSize = N;

    uint8_t bytes[N];

    template <typename T> T Get(BlockSlot<ByteBlock, T> slot) const {
        return LoadLittleEndian<T>(bytes + slot.offset);
    }

    template <typename T> void Set(BlockSlot<ByteBlock, T> slot, std::type_identity_t<T> value) {
        StoreLittleEndian<T>(bytes + slot.offset, value);
    }
};

} // namespace kalix
