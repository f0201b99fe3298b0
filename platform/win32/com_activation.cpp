/*
 * Implements in-process COM activation: CoCreateInstance goes through CoGetClassObject, which
 * reads the class's InprocServer32 path from the registry, loads that module through a
 * process-wide list of loaded servers and calls its DllGetClassObject. g_comLock guards that list
 * and the count of initialised threads. A thread-local counter lets CoInitialize and
 * CoUninitialize nest per thread, and the final CoUninitialize of the last initialised thread
 * unloads the modules whose DllCanUnloadNow allows it. StringFromGUID2 and CLSIDFromString convert
 * identifiers to and from the braced text used in the registry key names.
 */
#include "platform/win32/com_activation.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/module_loader.h"
#include "platform/win32/win_registry.h"

namespace {

// Two braces, 32 hex digits and four hyphens make 38 characters.
constexpr int kGuidTextLength = 39; // with the terminating zero

// Looks up a named export and converts it to the caller's function-pointer type; null when the
// module has no such export.
template <typename Function> Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// One entry per distinct module path, keeping the handle LoadLibraryW returned for it.
struct LoadedServer {
    std::u16string path;
    HMODULE module = nullptr;
};

std::mutex g_comLock;
std::vector<LoadedServer> g_servers;
// Threads currently between their first CoInitialize and the matching CoUninitialize; guarded by
// g_comLock.
int g_initialisedThreads = 0;
// This thread's CoInitialize nesting depth; only its own thread touches it, so it needs no lock.
thread_local int t_initialiseCount = 0;

// The module path of the class's InprocServer32 entry; empty when there is none.
std::u16string InprocServerPath(REFCLSID clsid) {
    WCHAR clsidText[kGuidTextLength];
    StringFromGUID2(clsid, clsidText, kGuidTextLength);
    const std::u16string keyPath =
        u"SOFTWARE\\Classes\\CLSID\\" + std::u16string(clsidText) + u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key) != ERROR_SUCCESS) {
        return {};
    }
    DWORD type = 0;
    DWORD bytes = 0;
    std::u16string path;
    // The first query only asks for type and size in bytes; a string of at least one character is
    // then read into a zero-filled buffer one WCHAR longer than reported, so the text ends with a
    // terminator even when the stored value lacks one.
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(WCHAR)) {
        std::vector<WCHAR> text(bytes / sizeof(WCHAR) + 1, u'\0');
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &bytes) ==
            ERROR_SUCCESS) {
            path = text.data();
        }
    }
    RegCloseKey(key);
    return path;
}

// The server module for `path`, loaded on first use; null when it cannot be loaded.
HMODULE ServerModule(const std::u16string& path) {
    // Lookup and load happen under one lock, so concurrent first uses of a path load it once and
    // add a single entry.
    std::lock_guard<std::mutex> guard(g_comLock);
    for (const LoadedServer& server : g_servers) {
        if (server.path == path) {
            return server.module;
        }
    }
    const HMODULE module = LoadLibraryW(path.c_str());
    if (module != nullptr) {
        g_servers.push_back({path, module});
    }
    return module;
}

void FreeUnused() {
    std::vector<HMODULE> unload;
    {
        std::lock_guard<std::mutex> guard(g_comLock);
        // A module without DllCanUnloadNow is unloaded too; erase returns the next entry, so the
        // iteration stays valid.
        for (auto it = g_servers.begin(); it != g_servers.end();) {
            auto canUnload = Export<KxDllCanUnloadNow>(it->module, "DllCanUnloadNow");
            if (canUnload == nullptr || canUnload() == S_OK) {
                unload.push_back(it->module);
                it = g_servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: a module's detach may create or free objects of its own.
    for (HMODULE module : unload) {
        FreeLibrary(module);
    }
}

} // namespace

HRESULT CoInitialize(LPVOID reserved) {
    (void)reserved;
    // Only the outermost call of a thread counts toward g_initialisedThreads; nested calls return
    // S_FALSE.
    if (t_initialiseCount++ > 0) {
        return S_FALSE;
    }
    std::lock_guard<std::mutex> guard(g_comLock);
    ++g_initialisedThreads;
    return S_OK;
}

void CoUninitialize() {
    // A thread that is not initialised does nothing here; only the call that brings its depth to
    // zero lowers the process count.
    if (t_initialiseCount == 0 || --t_initialiseCount > 0) {
        return;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(g_comLock);
        last = --g_initialisedThreads == 0;
    }
    // FreeUnused takes g_comLock itself, so it runs only after the guard above is released.
    if (last) {
        FreeUnused();
    }
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID riid, LPVOID* ppv) {
    (void)reserved;
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (t_initialiseCount == 0) {
        return CO_E_NOTINITIALIZED;
    }
    // Only in-process servers are supported; a context without that bit is reported as
    // unregistered.
    if ((context & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    const std::u16string path = InprocServerPath(clsid);
    if (path.empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    const HMODULE module = ServerModule(path);
    if (module == nullptr) {
        return CO_E_DLLNOTFOUND;
    }
    auto getClassObject = Export<KxDllGetClassObject>(module, "DllGetClassObject");
    if (getClassObject == nullptr) {
        return CO_E_ERRORINDLL;
    }
    return getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT result =
        CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(result)) {
        return result;
    }
    // The factory reference from CoGetClassObject is released after CreateInstance whether or not
    // that call succeeds.
    result = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    return result;
}

void CoFreeUnusedLibraries() {
    FreeUnused();
}

int KxComLoadedModuleCount() {
    std::lock_guard<std::mutex> guard(g_comLock);
    return static_cast<int>(g_servers.size());
}

// Writes 39 WCHARs including the terminator; every formatted character is a hex digit, hyphen or
// brace, so widening it keeps its value.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int max) {
    if (text == nullptr || max < kGuidTextLength) {
        return 0;
    }
    char narrow[kGuidTextLength + 1];
    std::snprintf(narrow, sizeof narrow, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    for (int i = 0; i < kGuidTextLength; ++i) {
        text[i] = static_cast<WCHAR>(narrow[i]);
    }
    return kGuidTextLength;
}

HRESULT CLSIDFromString(const WCHAR* text, CLSID* clsid) {
    if (text == nullptr || clsid == nullptr) {
        return E_INVALIDARG;
    }
    // Positions of the hex digits of each byte, in the order of the fields.
    constexpr int kLength = kGuidTextLength - 1;
    auto digit = [](WCHAR c) -> int {
        if (c >= u'0' && c <= u'9') {
            return c - u'0';
        }
        if (c >= u'a' && c <= u'f') {
            return c - u'a' + 10;
        }
        return c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    };
    // Looks for an early terminator before reading further, so a short string is never read beyond
    // its end.
    for (int i = 0; i < kLength; ++i) {
        if (text[i] == u'\0') {
            return E_INVALIDARG;
        }
    }
    if (text[kLength] != u'\0' || text[0] != u'{' || text[kLength - 1] != u'}') {
        return E_INVALIDARG;
    }
    uint8_t bytes[16];
    int count = 0;
    for (int i = 1; i < kLength - 1;) {
        // Hyphens sit at fixed positions 9, 14, 19 and 24, between the groups of 8, 4, 4, 4 and 12
        // hex digits.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != u'-') {
                return E_INVALIDARG;
            }
            ++i;
            continue;
        }
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        // The count check keeps a seventeenth byte from being written past the array.
        if (high < 0 || low < 0 || count == 16) {
            return E_INVALIDARG;
        }
        bytes[count++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    if (count != 16) {
        return E_INVALIDARG;
    }
    // The bytes are in text order, so Data1, Data2 and Data3 are rebuilt most significant byte
    // first, while Data4 keeps the text's order; text starting {12345678- gives Data1 0x12345678.
    clsid->Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    clsid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    clsid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        clsid->Data4[i] = bytes[8 + i];
    }
    return S_OK;
}
