// The library's table of creatable classes and the class factory that creates them.
#pragma once

#include "asio/com_unknown.h"
#include "platform/win32/com_activation.h"

namespace kalix::asio {

struct ClassTableEntry {
    const char16_t* displayName;
    const CLSID* clsid;
    // A new object aggregated in `outer` (may be null) with its CUnknown part, or null
    // when memory runs out; *result may report a failure of construction.
    CUnknown* (*create)(IUnknown* outer, HRESULT* result);
    // Called with TRUE at library load and FALSE at unload; may be null.
    void (*init)(BOOL loading, const CLSID* clsid);
};

// The entry for `clsid`, or null.
const ClassTableEntry* FindClass(REFCLSID clsid);
// The first entry (the one whose init function the library's entry point calls).
const ClassTableEntry& FirstClass();

// Used by one thread at a time (its count is a plain integer).
class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const ClassTableEntry& entry) : entry_(entry) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

private:
    ~CClassFactory() = default;

    ULONG refCount_ = 0;
    const ClassTableEntry& entry_;
};

} // namespace kalix::asio
