// Interrupt request levels. Each thread has its own IRQL (thread-local), starting at
// PASSIVE_LEVEL; it rises with KeRaiseIrql or spin locks and falls back with
// KeLowerIrql or their release. The verifier enforces the ordering rules: raising to
// a lower level and lowering to a higher level are bugchecks, as is lowering below
// DISPATCH_LEVEL while the thread still holds a spin lock.
//
// None of these needs a running kernel.
#pragma once

#include "platform/nt/ntdef.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 15;

KIRQL KeGetCurrentIrql();
// newIrql >= current (IRQL_NOT_GREATER_OR_EQUAL otherwise); *oldIrql receives the
// level before the call.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
// newIrql <= current (IRQL_NOT_LESS_OR_EQUAL otherwise).
void KeLowerIrql(KIRQL newIrql);
// Raises to DISPATCH_LEVEL from at most DISPATCH_LEVEL; returns the old level.
KIRQL KeRaiseIrqlToDpcLevel();

// "IRQL" name of a level for reports: "PASSIVE_LEVEL", "DISPATCH_LEVEL", or "IRQL 7".
const char* KxIrqlName(KIRQL irql);

// Verifier checks for services with an IRQL limit: a bugcheck (IRQL_NOT_LESS_OR_EQUAL)
// naming `service` when the caller's IRQL is above the limit. `service` defaults to
// the calling function's name.
void KxAssertIrqlAtMost(KIRQL maximum, const char* service = __builtin_FUNCTION());
inline void KxAssertPassive(const char* service = __builtin_FUNCTION()) {
    KxAssertIrqlAtMost(PASSIVE_LEVEL, service);
}
