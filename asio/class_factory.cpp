/*
 * Holds the table of creatable classes, looked up by class id, and the class factory made for one
 * entry. A factory starts at a count of zero, so its creator takes the first reference, and it
 * deletes itself when released to zero. CreateInstance builds an object through the entry's create
 * function and hands out the requested interface through the object's non-delegating unknown.
 */
#include "asio/class_factory.h"

#include "asio/asio_direct_sound.h"
#include "asio/asio_identity.h"

namespace kalix::asio {
namespace {

const ClassTableEntry kClassTable[] = {
    {kClassDisplayName, &kDriverClsid, &AsioDirectSound::CreateInstance, nullptr},
};

} // namespace

const ClassTableEntry* FindClass(REFCLSID clsid) {
    for (const ClassTableEntry& entry : kClassTable) {
        if (*entry.clsid == clsid) {
            return &entry;
        }
    }
    return nullptr;
}

const ClassTableEntry& FirstClass() {
    return kClassTable[0];
}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() {
    return ++refCount_;
}

ULONG CClassFactory::Release() {
    if (--refCount_ == 0) {
        delete this;
        return 0;
    }
    return refCount_;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Aggregation gives the outer object only the inner IUnknown, so any other interface requested
    // with an outer is refused before anything is built.
    if (outer != nullptr && riid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    HRESULT result = S_OK;
    CUnknown* object = entry_.create(outer, &result);
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(result)) {
        delete object;
        return result;
    }
    // The object survives only when the query took a reference of its own.
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(riid, ppv);
    // Counts: 0 after create, 1 after the add, 2 if the query succeeded, so this release leaves 1
    // for the caller; after a failed query it drops to 0 and deletes the object.
    object->NonDelegatingRelease();
    return result;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    ChangeServerLocks(lock != FALSE ? 1 : -1);
    return S_OK;
}

} // namespace kalix::asio
