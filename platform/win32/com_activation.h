// COM for in-process servers: class factories, the apartment calls of a thread, and
// creating an object by its class identifier through the registry, as hosts do.
//
// CoCreateInstance reads the class identifier's InprocServer32 entry (the default value
// of HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{...}\InprocServer32, a module path),
// loads that module once per process (later creations reuse it), asks its
// DllGetClassObject for the class factory and the factory for the object. A module stays
// loaded until CoFreeUnusedLibraries (or the last CoUninitialize of the process) finds
// that its DllCanUnloadNow answers S_OK.
//
// Threads: every call from any thread; the creation calls need the thread inside
// CoInitialize/CoUninitialize. Apartments are not modelled: an object is called on any
// thread, as its own rules allow.
#pragma once

#include "platform/win32/file_stream.h"
#include "platform/win32/win_errors.h"
#include "platform/win32/win_types.h"

using CLSID = GUID;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
using LPOLESTR = WCHAR*;

inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

class IClassFactory : public IUnknown {
public:
    // A new object of the factory's class, aggregated in `outer` when given, asked for `riid`.
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppvObject) = 0;
    // Keeps the server loaded while nonzero locks are held (counted).
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The exports of an in-process server module.
using KxDllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using KxDllCanUnloadNow = HRESULT (*)();

// S_OK for the thread's first call, S_FALSE for a nested one; the reserved argument is
// ignored.
HRESULT CoInitialize(LPVOID reserved);
// Ends one CoInitialize of the thread (nothing for a thread without one). The process's
// last one frees the modules that allow it, as CoFreeUnusedLibraries does.
void CoUninitialize();

// E_POINTER for a null ppv (otherwise *ppv is null on failure); CO_E_NOTINITIALIZED;
// REGDB_E_CLASSNOTREG when the context has no in-process server or the class has no
// InprocServer32 entry; CO_E_DLLNOTFOUND when the module cannot be loaded;
// CO_E_ERRORINDLL when it exports no DllGetClassObject; otherwise the module's or the
// factory's result.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* ppv);
// Unloads every module loaded by the calls above whose DllCanUnloadNow answers S_OK
// (or that exports none).
void CoFreeUnusedLibraries();
// Modules the calls above hold loaded (for tests and diagnostics).
int KxComLoadedModuleCount();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in capitals with its terminating zero: the
// characters written (39), or 0 when `max` is below 39 or `text` is null.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int max);
// The identifier written as above (either case); E_INVALIDARG for any other text or a
// null argument.
HRESULT CLSIDFromString(const WCHAR* text, CLSID* clsid);
