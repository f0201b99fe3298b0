#include <cstdint>

#include "engine/packing/packing_variants.h"

namespace {

struct FXSAVE_IMAGE {
    uint8_t Bytes[VECTOR_STATE_IMAGE_BYTES];
};

// FXSAVE and FXRSTOR fault on an address that is not 16-byte aligned; the area leaves
// room to move up to the next boundary.
inline FXSAVE_IMAGE* AlignedImage(void* Area) {
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(Area) & 15;
    return reinterpret_cast<FXSAVE_IMAGE*>(static_cast<uint8_t*>(Area) + ((16 - misalignment) & 15));
}

} // namespace

void SaveVectorStateFxsave(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Source == nullptr) {
        return;
    }
    FXSAVE_IMAGE* image = AlignedImage(Parameters->Source);
    __asm__ volatile("fxsave %0" : "=m"(*image));
}

void RestoreVectorStateFxrstor(PACKING_PARAMETERS* Parameters) {
    if (Parameters == nullptr || Parameters->Source == nullptr) {
        return;
    }
    const FXSAVE_IMAGE* image = AlignedImage(Parameters->Source);
    __asm__ volatile("fxrstor %0" : : "m"(*image));
}

void SaveVectorStateNone(PACKING_PARAMETERS*) {}

void RestoreVectorStateNone(PACKING_PARAMETERS*) {}
