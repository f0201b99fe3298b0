/*
 * Keeps each thread's IRQL and held spin-lock count in thread-local variables and turns
 * out-of-order IRQL changes into bugchecks. KeRaiseIrql and KeLowerIrql check the requested level
 * against the current one before storing it, and KeRaiseIrqlToDpcLevel reuses KeRaiseIrql's check.
 * KxIrqlName supplies the level names used in every bugcheck message here.
 */
#include "platform/nt/irql.h"

#include <unistd.h>

#include "platform/nt/bugcheck.h"
#include "platform/nt/kernel_internal.h"

namespace kalix::nt {

constinit thread_local KIRQL t_irql = PASSIVE_LEVEL;
constinit thread_local ULONG t_spinLocksHeld = 0;
// Its address identifies the thread.
constinit thread_local char t_identityMarker = 0;

ULONG_PTR CurrentThreadIdentity() {
    return FastThreadIdentity();
}

long CurrentOsThreadId() {
    return static_cast<long>(gettid());
}

} // namespace kalix::nt

using kalix::nt::t_irql;
using kalix::nt::t_spinLocksHeld;

ULONG KxSpinLocksHeld() {
    return t_spinLocksHeld;
}

KIRQL KeGetCurrentIrql() {
    return t_irql;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    // Raising to the current level is allowed and leaves the IRQL unchanged.
    if (newIrql < t_irql) {
        KxBugCheckFormat(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql", "raising the IRQL from %s to the lower %s",
                         KxIrqlName(t_irql), KxIrqlName(newIrql));
    }
    *oldIrql = t_irql;
    t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > t_irql) {
        KxBugCheckFormat(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql", "lowering the IRQL from %s to the higher %s",
                         KxIrqlName(t_irql), KxIrqlName(newIrql));
    }
    // Checked after the direction check, so lowering to PASSIVE_LEVEL while holding one spin lock
    // reports the lock, not the direction.
    if (newIrql < DISPATCH_LEVEL && t_spinLocksHeld != 0) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, "KeLowerIrql",
                         "lowering the IRQL to %s while holding %u spin lock(s)", KxIrqlName(newIrql),
                         t_spinLocksHeld);
    }
    t_irql = newIrql;
}

// Called above DISPATCH_LEVEL, KeRaiseIrql bugchecks, since that would be a lower target.
KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

const char* KxIrqlName(KIRQL irql) {
    static const char* const names[] = {"PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL"};
    static const char* const numbered[] = {"IRQL 3",  "IRQL 4",  "IRQL 5",    "IRQL 6",  "IRQL 7",
                                           "IRQL 8",  "IRQL 9",  "IRQL 10",   "IRQL 11", "IRQL 12",
                                           "IRQL 13", "IRQL 14", "HIGH_LEVEL"};
    if (irql <= DISPATCH_LEVEL) {
        return names[irql];
    }
    // Levels 3..15 index from 3: IRQL 7 gives numbered[4], "IRQL 7", and 15 gives numbered[12],
    // "HIGH_LEVEL".
    if (irql <= HIGH_LEVEL) {
        return numbered[irql - 3];
    }
    return "IRQL above HIGH_LEVEL";
}

void KxAssertIrqlAtMost(KIRQL maximum, const char* service) {
    // The limit is inclusive: a caller exactly at `maximum` passes.
    if (t_irql > maximum) {
        KxBugCheckFormat(IRQL_NOT_LESS_OR_EQUAL, service, "%s called at %s; it needs %s or lower", service,
                         KxIrqlName(t_irql), KxIrqlName(maximum));
    }
}
