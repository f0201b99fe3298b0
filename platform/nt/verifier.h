// Fault injection: switched on by a test at run time (or from KxKernelConfig at
// start) to drive drivers through their failure paths. Pool allocations that are
// chosen to fail return nullptr exactly as when memory runs out. Several modes may be
// on at once; an allocation fails when any of them chooses it.
//
// The random mode is a fixed pseudo-random sequence per seed: the same seed and the
// same order of allocations fail the same allocations on every run and machine.
//
// Any thread, any IRQL. Need a running kernel (the settings end with it).
#pragma once

#include <cstdint>

#include "platform/nt/ntdef.h"

// The n-th pool allocation from now fails (1 = the next one); once. 0 cancels.
void KxVerifierFailNthAllocation(ULONG n);
// Every allocation with `tag` fails while `fail` is set.
void KxVerifierFailTag(ULONG tag, bool fail);
// Each allocation fails with `probability` (0..1; 0 switches the mode off), drawn
// from a sequence seeded with `seed`.
void KxVerifierFailRandomly(double probability, uint64_t seed);
// Switches every allocation-failure mode off.
void KxVerifierClearAllocationFaults();
// Allocation failures injected since the kernel started.
ULONG KxVerifierInjectedFailures();

// When set, the I/O manager makes IoCallDriver return STATUS_PENDING even for
// requests a driver completed at once (the caller must then wait, as it must be
// ready to on Windows). Read by the I/O manager on every call.
void KxVerifierSetForcePending(bool force);
bool KxVerifierForcePending();
