// Unaligned little-endian loads and stores shared by the packing variants. The packet and
// ring slots carry no alignment guarantee, so every access goes through memcpy, which the
// compiler turns into single moves.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t PackingLoad32(const uint8_t* Address) {
    uint32_t value;
    std::memcpy(&value, Address, sizeof(value));
    return value;
}

inline uint64_t PackingLoad64(const uint8_t* Address) {
    uint64_t value;
    std::memcpy(&value, Address, sizeof(value));
    return value;
}

inline void PackingStore32(uint8_t* Address, uint32_t Value) {
    std::memcpy(Address, &Value, sizeof(Value));
}

inline void PackingStore64(uint8_t* Address, uint64_t Value) {
    std::memcpy(Address, &Value, sizeof(Value));
}
