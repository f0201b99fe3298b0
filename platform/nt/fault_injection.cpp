/*
 * Keeps the allocation fault settings in one lock-guarded record that FaultChoosesFailure consults
 * for each allocation tag. Three independent rules can each fail a call: a countdown, a list of
 * tags and a seeded probability. A count of injected failures is also kept. FaultsStart loads all
 * of these from a KxFaultInjection and resets the count, while the KxVerifier functions change
 * single rules afterwards. The force-pending flag is a separate atomic, read without the lock.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/nt/kernel_internal.h"
#include "platform/nt/verifier.h"

namespace {

struct Faults {
    std::mutex lock;
    // 0 disables the countdown. With n = 3, successive calls take it to 2, 1 and then 0, so only
    // the third call fails, and the countdown stays 0 afterwards.
    ULONG countdown = 0; // fail when it reaches 0 from 1
    std::vector<ULONG> tags;
    double probability = 0.0;
    // Generator state, advanced only while probability is positive.
    uint64_t state = 0;
    ULONG injected = 0;
};

Faults g_faults;
std::atomic<bool> g_forcePending{false};

// splitmix64: a fixed sequence per seed on every platform.
uint64_t NextRandom(uint64_t& state) {
    // Each call advances state by a fixed increment and mixes the result, so one seed always
    // yields the same sequence.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

namespace kalix::nt {

void FaultsStart(const KxFaultInjection& faults) {
    {
        std::lock_guard lock(g_faults.lock);
        g_faults.countdown = faults.failNthAllocation;
        g_faults.tags = faults.failTags;
        g_faults.probability = faults.failProbability;
        g_faults.state = faults.failSeed;
        g_faults.injected = 0;
    }
    g_forcePending.store(faults.forcePending);
}

bool FaultChoosesFailure(ULONG tag) {
    std::lock_guard lock(g_faults.lock);
    bool fail = false;
    // The countdown is decremented on every call, including calls that a tag or a random draw also
    // fails.
    if (g_faults.countdown != 0 && --g_faults.countdown == 0) {
        fail = true;
    }
    if (std::find(g_faults.tags.begin(), g_faults.tags.end(), tag) != g_faults.tags.end()) {
        fail = true;
    }
    // A draw is consumed on every call while probability is positive, even when the call already
    // fails, so the sequence depends only on the seed and the number of calls.
    if (g_faults.probability > 0.0) {
        // 53 random bits as a fraction in [0, 1).
        const double draw = static_cast<double>(NextRandom(g_faults.state) >> 11) * 0x1.0p-53;
        fail = fail || draw < g_faults.probability;
    }
    if (fail) {
        ++g_faults.injected;
    }
    return fail;
}

} // namespace kalix::nt

void KxVerifierFailNthAllocation(ULONG n) {
    kalix::nt::RequireKernel("KxVerifierFailNthAllocation");
    std::lock_guard lock(g_faults.lock);
    g_faults.countdown = n;
}

void KxVerifierFailTag(ULONG tag, bool fail) {
    kalix::nt::RequireKernel("KxVerifierFailTag");
    std::lock_guard lock(g_faults.lock);
    auto& tags = g_faults.tags;
    // Removing before adding keeps at most one copy of a tag; passing fail = false only removes
    // it.
    tags.erase(std::remove(tags.begin(), tags.end(), tag), tags.end());
    if (fail) {
        tags.push_back(tag);
    }
}

void KxVerifierFailRandomly(double probability, uint64_t seed) {
    kalix::nt::RequireKernel("KxVerifierFailRandomly");
    std::lock_guard lock(g_faults.lock);
    // Once clamped, a probability of 1.0 fails every call, since no draw reaches 1. Resetting the
    // state restarts the sequence of the seed.
    g_faults.probability = std::clamp(probability, 0.0, 1.0);
    g_faults.state = seed;
}

// Leaves the injected count, the random state and the force-pending flag untouched.
void KxVerifierClearAllocationFaults() {
    kalix::nt::RequireKernel("KxVerifierClearAllocationFaults");
    std::lock_guard lock(g_faults.lock);
    g_faults.countdown = 0;
    g_faults.tags.clear();
    g_faults.probability = 0.0;
}

ULONG KxVerifierInjectedFailures() {
    std::lock_guard lock(g_faults.lock);
    return g_faults.injected;
}

void KxVerifierSetForcePending(bool force) {
    kalix::nt::RequireKernel("KxVerifierSetForcePending");
    g_forcePending.store(force);
}

bool KxVerifierForcePending() {
    return g_forcePending.load(std::memory_order_relaxed);
}
