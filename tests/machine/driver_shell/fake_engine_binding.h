// The stand-in engine binding of the driver shell tests: the real engine state object
// over a fake engine (no USB, no streaming), with counters of what the shell asked of it.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "engine/driver/engine_binding.h"

namespace kalix::driver_shell_test {

struct FakeEngine {
    std::mutex lock;
    ULONG creates = 0;                     // EngineBindingCreate calls
    ULONG releases = 0;                    // EngineBindingRelease calls with a state object
    ULONG saves = 0;                       // stop notifications (settings saved)
    ULONG teardowns = 0;                   // engines torn down
    ULONG live = 0;                        // engines started and not yet torn down
    std::vector<ULONG> pnpStatesAtRelease; // the main device's PnP state at each release
    POOL_TYPE poolType = NonPagedPool;     // as given to the last create
    ULONG mappingFlags = 0;
    bool failCreate = false;           // the next creates fail
    std::function<void()> afterCreate; // runs after a successful create (fault injection)
};

FakeEngine& Fake();
void ResetFakeEngine();
// Clears failCreate and afterCreate only.
void ResetFakeEngineFaults();

} // namespace kalix::driver_shell_test
