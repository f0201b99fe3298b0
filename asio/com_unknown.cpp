/*
 * Implements the counted base of the driver object and the library-wide counts of live objects and
 * server locks that the unload check reads. Construction and destruction move the live count, so
 * any CUnknown still in existence keeps the library from reporting it can unload.
 */
#include "asio/com_unknown.h"

namespace kalix::asio {
namespace {

std::atomic<LONG> g_liveObjects{0};
// Relaxed: a count that only DllCanUnloadNow reads, possibly from another thread.
std::atomic<LONG> g_serverLocks{0};

} // namespace

CUnknown::CUnknown(IUnknown* outer) : owner_(outer != nullptr ? outer : static_cast<IUnknown*>(this)) {
    g_liveObjects.fetch_add(1);
}

CUnknown::~CUnknown() {
    g_liveObjects.fetch_sub(1);
}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
    // fetch_add returns the old count, so adding one gives the new one: a count of 2 becomes 3 and
    // 3 is returned.
    return static_cast<ULONG>(refCount_.fetch_add(1) + 1);
}

ULONG CUnknown::NonDelegatingRelease() {
    const LONG left = refCount_.fetch_sub(1) - 1;
    if (left == 0) {
        refCount_.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(left);
}

LONG LiveObjectCount() {
    return g_liveObjects.load();
}

void ChangeServerLocks(LONG by) {
    g_serverLocks.fetch_add(by, std::memory_order_relaxed);
}

LONG ServerLockCount() {
    return g_serverLocks.load(std::memory_order_relaxed);
}

} // namespace kalix::asio
