// Sample packing routines: conversion between engine sample words (signed 32-bit, 24
// significant bits in bits 31..8) and the device's bit-serial USB packets.
//
// Two interchangeable variants exist (packing_variants.h): a vector variant that moves
// bits in the SSE registers, and a scalar variant that uses general-purpose registers
// only. InitializePackingRoutines picks one per driver
// load by processor vendor and writes it into the process-wide routine table; the
// operations below call through that table.
//
// Context: every routine here except InitializePackingRoutines runs at any IRQL up to
// DISPATCH_LEVEL, allocates nothing, takes no lock and keeps its state in registers and in
// the caller's parameter block, so the OUT and IN completions may pack and unpack at the
// same time on different processors, each with its own parameter block and its own vector
// state area.
//
// Calling order per completed transfer and direction: SaveVectorState on that direction's
// area, PackOutputPacket (per OUT packet) or UnpackInputBlock (per 512-byte IN half),
// RestoreVectorState on the same area.
#pragma once

#include <cstdint>

#include "engine/packing/packet_layout.h"

// Parameter block passed by pointer to every packing routine; owned by the caller.
struct PACKING_PARAMETERS {
    void* Source;        // first byte to read; the vector state area for save and restore
    void* Destination;   // first byte to write
    uint64_t Scratch[8]; // working storage a variant may use
};

// Returns the amount consumed or produced (see the operations below).
typedef uint32_t (*PACKING_ROUTINE)(PACKING_PARAMETERS* Parameters);
typedef void (*VECTOR_STATE_ROUTINE)(PACKING_PARAMETERS* Parameters);

struct PACKING_ROUTINE_TABLE {
    PACKING_ROUTINE Pack;
    PACKING_ROUTINE Unpack;
    VECTOR_STATE_ROUTINE Save;
    VECTOR_STATE_ROUTINE Restore;
};

// Fills `Table` for the processor whose CPUID leaf 0 vendor string is `Vendor` (twelve
// characters, EBX EDX ECX order, not necessarily terminated): "AuthenticAMD" gets the
// scalar routines and a save/restore pair that does nothing; every other vendor (and a
// null `Vendor`) gets the vector routines and the FXSAVE/FXRSTOR pair. A null `Table` is
// left alone. Pure; callable anywhere.
void SelectPackingRoutines(const char* Vendor, PACKING_ROUTINE_TABLE* Table);

// Writes the twelve vendor characters of CPUID leaf 0 and a terminating zero.
void ReadProcessorVendor(char Vendor[13]);

// Selects the routine table for the running processor. Called at PASSIVE_LEVEL before any
// stream runs (driver entry or the creation of the first engine context), never
// concurrently with itself or with the operations below; later calls change nothing.
// Until it has run, the table holds the scalar routines and the empty save/restore pair,
// which are correct on every processor.
void InitializePackingRoutines();

// The table in force; never null. Read-only once streaming can run.
const PACKING_ROUTINE_TABLE* GetPackingRoutines();

// Packs 640 source bytes (20 frames x 8 sample words, port order 0..7) into one 964-byte
// OUT packet at Destination. The four control bytes (432, 433, 914, 915) are not written.
// Returns 640, or 0 without writing anything when the parameter block, Source or
// Destination is null.
uint32_t PackOutputPacket(PACKING_PARAMETERS* Parameters);

// Unpacks one 512-byte half of an IN packet at Source into 8 frames x 16 sample words
// (port order 0..15, 512 bytes) at Destination; bits 7..0 of every word are zero.
// Returns 128 (sample words produced). A null Source zero-fills the 512 destination bytes
// and returns 128; a null parameter block or Destination writes nothing and returns 0.
uint32_t UnpackInputBlock(PACKING_PARAMETERS* Parameters);

// Saves the complete x87/SSE/MMX state (a 512-byte FXSAVE image) at the first
// 16-byte-aligned address inside the VECTOR_STATE_AREA_BYTES (528) area at Source, or
// restores it from there. No effect for a null parameter block or a null Source, and none
// at all with the scalar routines selected.
void SaveVectorState(PACKING_PARAMETERS* Parameters);
void RestoreVectorState(PACKING_PARAMETERS* Parameters);
