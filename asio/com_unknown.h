// The COM base of the driver object: reference counting, aggregation and interface
// look-up, and the library's counters that DllCanUnloadNow reads.
//
// A CUnknown is the object's non-delegating unknown: its IUnknown face always acts on
// the object itself (what an outer object holds when it aggregates this one), while
// the object's other interfaces forward to Owner(): the outer unknown when aggregated,
// otherwise this CUnknown.
#pragma once

#include <atomic>

#include "platform/win32/file_stream.h"

namespace kalix::asio {

class CUnknown : public IUnknown {
public:
    // Counts the object among the library's live objects.
    explicit CUnknown(IUnknown* outer);
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) final { return NonDelegatingQueryInterface(riid, ppv); }
    ULONG AddRef() final { return NonDelegatingAddRef(); }
    ULONG Release() final { return NonDelegatingRelease(); }

    // E_POINTER for a null ppv; IUnknown: this CUnknown with one more reference;
    // anything else: E_NOINTERFACE and null.
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv);
    // The new count.
    virtual ULONG NonDelegatingAddRef();
    // The new count; at 0 the count is set to 1 (releases made during destruction do
    // not destroy twice) and the object is deleted: 0.
    virtual ULONG NonDelegatingRelease();
    // Uncounts the object.
    virtual ~CUnknown();

    IUnknown* Owner() const { return owner_; }

private:
    IUnknown* owner_;
    std::atomic<LONG> refCount_{0};
};

// Live objects of the library (constructed and not yet destroyed).
LONG LiveObjectCount();
// LockServer's count.
void ChangeServerLocks(LONG by);
LONG ServerLockCount();

} // namespace kalix::asio
