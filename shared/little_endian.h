// Every record that crosses a driver, process or file boundary is a little-endian byte
// layout. The records are declared as plain structures in host order, which is only
// correct on a little-endian host; this header makes that a build condition and gives
// the byte-copy loads and stores used where a value sits at an arbitrary address.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the shared records are little-endian and declared in host order");

namespace kalix {

// Reads a T stored little-endian at `at`; `at` needs no particular alignment.
template <typename T> inline T LoadLittleEndian(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Writes `value` little-endian at `at`; `at` needs no particular alignment.
template <typename T> inline void StoreLittleEndian(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

} // namespace kalix
