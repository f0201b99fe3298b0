// The kernel object every service reaches, and which driver is running on each thread.
#include "platform/nt/kernel.h"

#include <set>

#include "platform/nt/bugcheck.h"
#include "platform/nt/kernel_internal.h"

namespace {

// Per thread, so a driver call on one thread never changes what another thread reports; each new
// thread starts at nullptr, the kernel itself.
thread_local const char* t_runningDriver = nullptr;

} // namespace

namespace kalix::nt {

// Stored with release order only after start has built the Kernel, so a reader whose acquire load
// sees non-null sees a fully set-up kernel.
std::atomic<Kernel*> g_kernel{nullptr};

Kernel& RequireKernel(const char* service) {
    // The acquire load pairs with the release store in KxKernelStart, so the config, log and clock
    // read through the returned reference are the ones start filled in.
    Kernel* kernel = g_kernel.load(std::memory_order_acquire);
    if (kernel == nullptr) {
        KxBugCheckFormat(DRIVER_VERIFIER_DETECTED_VIOLATION, service, "%s called while no kernel is running",
                         service);
    }
    return *kernel;
}

} // namespace kalix::nt

using kalix::nt::g_kernel;
using kalix::nt::Kernel;

bool KxKernelRunning() {
    return g_kernel.load(std::memory_order_acquire) != nullptr;
}

const KxKernelConfig& KxKernelCurrentConfig() {
    return kalix::nt::RequireKernel("KxKernelCurrentConfig").config;
}

void KxKernelSetRegistryStore(kalix::registry::Store* store) {
    kalix::nt::RequireKernel("KxKernelSetRegistryStore").registry = store;
}

kalix::registry::Store* KxKernelRegistryStore() {
    return kalix::nt::RequireKernel("KxKernelRegistryStore").registry;
}

const char* KxInternDriverName(std::string_view name) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> names; // node-based: the strings never move
    // One lock covers both lookup and insert; without it, two threads interning the same new name
    // could both insert, or one could search while another rebalances the set.
    std::lock_guard guard(lock);
    auto it = names.find(name);
    if (it == names.end()) {
        it = names.emplace(name).first;
    }
    // The pointer stays valid for the process because no node is ever erased, and equal names
    // always yield the same pointer.
    return it->c_str();
}

// Returns the old value so the caller can put it back; KxRunningDriverScope does this in its
// destructor, so nested driver calls restore the outer driver as they unwind.
const char* KxSetRunningDriver(const char* internedName) {
    const char* previous = t_runningDriver;
    t_runningDriver = internedName;
    return previous;
}

const char* KxRunningDriver() {
    return t_runningDriver;
}
