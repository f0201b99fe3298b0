// A 16-byte globally unique identifier in the layout Windows gives it (little-endian
// Data1..Data3, then eight bytes as written). Kernel, user-mode and platform code use
// this one declaration so that identifiers compare and travel byte for byte.
#pragma once

#include <cstdint>

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

static_assert(sizeof(GUID) == 16);

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

constexpr bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a == b;
}
