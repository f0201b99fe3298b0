// The individual packing variants behind the routine table (packing_routines.h). Each has
// the contract of the operation it implements: same arguments, same null handling, same
// bytes and sample words. The engine calls them only through the table; tests and
// benchmarks call them directly to compare them.
//
// Reference: plain bit-by-bit loops, the definition the other variants are held to.
// Scalar: general-purpose registers only (shift/xor network in 64-bit words), no vector state.
// Vector: the same network in SSE2 registers, two frames at once; needs the FXSAVE pair
// around it in kernel context.
#pragma once

#include "engine/packing/packing_routines.h"

uint32_t PackOutputPacketReference(PACKING_PARAMETERS* Parameters);
uint32_t UnpackInputBlockReference(PACKING_PARAMETERS* Parameters);

uint32_t PackOutputPacketScalar(PACKING_PARAMETERS* Parameters);
uint32_t UnpackInputBlockScalar(PACKING_PARAMETERS* Parameters);

uint32_t PackOutputPacketVector(PACKING_PARAMETERS* Parameters);
uint32_t UnpackInputBlockVector(PACKING_PARAMETERS* Parameters);

// FXSAVE/FXRSTOR at the first 16-byte-aligned address inside the area at Source.
void SaveVectorStateFxsave(PACKING_PARAMETERS* Parameters);
void RestoreVectorStateFxrstor(PACKING_PARAMETERS* Parameters);

// The pair used with the scalar routines: nothing to save.
void SaveVectorStateNone(PACKING_PARAMETERS* Parameters);
void RestoreVectorStateNone(PACKING_PARAMETERS* Parameters);
