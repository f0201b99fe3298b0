// Shift/xor bit-permutation steps shared by the scalar and vector packing variants.
//
// A packet chunk and the sample words it belongs to are the same bits in a different order.
// Every step below exchanges two one-bit coordinates of a bit's address, either two bit
// positions inside a 64-bit word or a bit position and the choice between two words, so a
// chain of steps moves every bit to its place without per-bit work. `Lanes` is either
// uint64_t (one frame, general-purpose registers) or a vector of 64-bit lanes (several
// frames at once); the steps use only shifts by constants, AND and XOR, which both have.
#pragma once

#include <cstdint>

namespace packing_network {

// Exchanges the bits at positions with bit `Shift` clear and their partners `Shift` higher,
// where `Mask` selects the lower partners.
template <unsigned Shift, uint64_t Mask, typename Lanes> inline Lanes SwapWithin(Lanes x) {
    const Lanes t = (x ^ (x >> Shift)) & Mask;
    return x ^ t ^ (t << Shift);
}

// Exchanges the bits of `Low` whose position has coordinate `Shift` set with the bits of
// `High` whose position has it clear. Afterwards `Low` holds what both had at coordinate 0
// and `High` what both had at 1, and the coordinate tells the word the bit came from
// (clear: `Low`, set: `High`). `Mask` selects the positions with the coordinate clear.
template <unsigned Shift, uint64_t Mask, typename Lanes> inline void SwapBetween(Lanes& Low, Lanes& High) {
    const Lanes t = ((Low >> Shift) ^ High) & Mask;
    High ^= t;
    Low ^= t << Shift;
}

// The `High` half of SwapBetween when `Low` held zeros: `Low` becomes the moved bits.
template <unsigned Shift, uint64_t Mask, typename Lanes>
inline void SwapBetweenFromZero(Lanes& Low, Lanes& High) {
    Low = (High & Mask) << Shift;
    High = High & ~Mask;
}

// The `High` half of SwapBetween when `Low` is not needed afterwards.
template <unsigned Shift, uint64_t Mask, typename Lanes>
inline void SwapBetweenKeepHigh(const Lanes& Low, Lanes& High) {
    High ^= ((Low >> Shift) ^ High) & Mask;
}

// 8x8 bit matrix, row = byte, column = bit in the byte: element (r, c) moves to (c, r).
template <typename Lanes> inline Lanes Transpose8x8(Lanes x) {
    x = SwapWithin<7, 0x00AA00AA00AA00AAull>(x);
    x = SwapWithin<14, 0x0000CCCC0000CCCCull>(x);
    return SwapWithin<28, 0x00000000F0F0F0F0ull>(x);
}

// The same matrix mirrored on the other diagonal: element (r, c) moves to (7 - c, 7 - r).
template <typename Lanes> inline Lanes AntiTranspose8x8(Lanes x) {
    x = SwapWithin<9, 0x0055005500550055ull>(x);
    x = SwapWithin<18, 0x0000333300003333ull>(x);
    return SwapWithin<36, 0x000000000F0F0F0Full>(x);
}

} // namespace packing_network
