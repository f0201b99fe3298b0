/*
 * Holds the process-wide routine table and fills it from the processor's CPUID vendor string, then
 * forwards every packing operation through it. The table starts as the scalar set, so calls made
 * before InitializePackingRoutines still work. That call reads the vendor, lets
 * SelectPackingRoutines choose the scalar or vector set, and sets the flag so later calls return
 * early.
 */
#include <cpuid.h>

#include <cstring>

#include "engine/packing/packing_variants.h"

namespace {

constexpr PACKING_ROUTINE_TABLE SCALAR_ROUTINES = {
    PackOutputPacketScalar,
    UnpackInputBlockScalar,
    SaveVectorStateNone,
    RestoreVectorStateNone,
};

constexpr PACKING_ROUTINE_TABLE VECTOR_ROUTINES = {
    PackOutputPacketVector,
    UnpackInputBlockVector,
    SaveVectorStateFxsave,
    RestoreVectorStateFxrstor,
};

// Written once per driver load, before any stream runs; only read afterwards.
PACKING_ROUTINE_TABLE g_PackingRoutines = SCALAR_ROUTINES;
// Set only after the table is written, so a second InitializePackingRoutines call leaves the table
// as it is.
bool g_PackingRoutinesSelected = false;

} // namespace

void SelectPackingRoutines(const char* Vendor, PACKING_ROUTINE_TABLE* Table) {
    if (Table == nullptr) {
        return;
    }
    // Comparing 12 bytes with memcmp needs no terminator, and a null Vendor takes the vector set.
    const bool amd = Vendor != nullptr && std::memcmp(Vendor, "AuthenticAMD", 12) == 0;
    *Table = amd ? SCALAR_ROUTINES : VECTOR_ROUTINES;
}

void ReadProcessorVendor(char Vendor[13]) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the vendor in EBX, EDX, ECX, which is why the copies below use that order.
    __cpuid(0, eax, ebx, ecx, edx);
    std::memcpy(Vendor, &ebx, 4);
    std::memcpy(Vendor + 4, &edx, 4);
    std::memcpy(Vendor + 8, &ecx, 4);
    Vendor[12] = '\0';
}

void InitializePackingRoutines() {
    if (g_PackingRoutinesSelected) {
        return;
    }
    char vendor[13];
    ReadProcessorVendor(vendor);
    SelectPackingRoutines(vendor, &g_PackingRoutines);
    g_PackingRoutinesSelected = true;
}

const PACKING_ROUTINE_TABLE* GetPackingRoutines() {
    return &g_PackingRoutines;
}

uint32_t PackOutputPacket(PACKING_PARAMETERS* Parameters) {
    return g_PackingRoutines.Pack(Parameters);
}

uint32_t UnpackInputBlock(PACKING_PARAMETERS* Parameters) {
    return g_PackingRoutines.Unpack(Parameters);
}

void SaveVectorState(PACKING_PARAMETERS* Parameters) {
    g_PackingRoutines.Save(Parameters);
}

void RestoreVectorState(PACKING_PARAMETERS* Parameters) {
    g_PackingRoutines.Restore(Parameters);
}
