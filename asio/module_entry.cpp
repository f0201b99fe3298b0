// The library's exports: the class object, the unload question and the entry point.
// Nothing else is exported (the library is built with hidden visibility).
#include <new>

#include "asio/class_factory.h"
#include "asio/com_unknown.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/win_time.h"

#define KX_ASIO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The system timer resolution the worker's time stamps rely on, for the library's life.
constexpr UINT kTimerResolutionMs = 1;

HMODULE g_module = nullptr;

} // namespace

KX_ASIO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    using namespace kalix::asio;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
        return E_NOINTERFACE;
    }
    if (ppv == nullptr) {
        return E_POINTER;
    }
    const ClassTableEntry* entry = FindClass(clsid);
    if (entry == nullptr) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto* factory = new (std::nothrow) CClassFactory(*entry);
    if (factory == nullptr) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppv = static_cast<IClassFactory*>(factory);
    factory->AddRef();
    return S_OK;
}

KX_ASIO_EXPORT HRESULT DllCanUnloadNow() {
    using namespace kalix::asio;
    return ServerLockCount() > 0 || LiveObjectCount() != 0 ? S_FALSE : S_OK;
}

KX_ASIO_EXPORT BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)reserved;
    const kalix::asio::ClassTableEntry& first = kalix::asio::FirstClass();
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
        g_module = module;
        timeBeginPeriod(kTimerResolutionMs);
        if (first.init != nullptr) {
            first.init(TRUE, first.clsid);
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        if (first.init != nullptr) {
            first.init(FALSE, first.clsid);
        }
        timeEndPeriod(kTimerResolutionMs);
        g_module = nullptr;
    }
    return TRUE;
}
