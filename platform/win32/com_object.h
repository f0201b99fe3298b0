// The IUnknown part of our COM-style objects: one reference at creation, Release
// deleting at zero (any thread), and QueryInterface answering IUnknown and `Iids`,
// each with the object seen as `Interface`.
#pragma once

#include <atomic>

#include "platform/win32/file_stream.h"

template <class Interface, const IID&... Iids> class KxComObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || ((riid == Iids) || ...)) {
            AddRef();
            *ppvObject = static_cast<Interface*>(this);
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }

    ULONG AddRef() override { return ++references_; }

    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    KxComObject() = default;
    virtual ~KxComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};
