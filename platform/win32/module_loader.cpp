/*
 * Loads and unloads shared libraries as Win32 modules over dlopen, keeping its own list of loaded
 * modules, each with a reference count and its DllMain. All of this is guarded by one recursive
 * loader lock. Load adds a reference when dlopen returns a handle already listed; otherwise it
 * lists the module and calls DllMain with the attach, undoing both when the attach is refused.
 * FreeLibrary calls the detach and closes the library on the last reference. The dlopen handle
 * doubles as the HMODULE, so every lookup compares handles.
 */
#include "platform/win32/module_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "platform/text/utf.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win_errors.h"

namespace {

struct LoadedModule {
    void* handle = nullptr; // dlopen's handle, which is also the HMODULE
    std::string fileName;   // last path component, as loaded
    unsigned references = 0;
    KxDllEntry entry = nullptr;
};

// The loader lock: held across entry points, which may load and free modules themselves.
struct Loader {
    // Recursive because DllMain runs with it held and may call LoadLibrary or FreeLibrary on the
    // same thread.
    std::recursive_mutex lock;
    std::list<LoadedModule> modules;
};

Loader& TheLoader() {
    static Loader loader;
    return loader;
}

void* ProgramHandle() {
    // dlopen with a null path gives the program's own handle; it is opened once and never closed,
    // returned by GetModuleHandleW(nullptr) and accepted by GetProcAddress though never listed.
    static void* const program = dlopen(nullptr, RTLD_NOW);
    return program;
}

HMODULE ModuleOf(void* handle) {
    return static_cast<HMODULE>(handle);
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Only ASCII A to Z are folded, so any other letters must match exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// With the loader lock held.
LoadedModule* Find(Loader& loader, HMODULE module) {
    for (LoadedModule& loaded : loader.modules) {
        if (ModuleOf(loaded.handle) == module) {
            return &loaded;
        }
    }
    return nullptr;
}

// The module's own DllMain: dlsym also searches the libraries the module depends on,
// whose entry points are not this module's.
KxDllEntry EntryOf(void* handle) {
    // dlsym on a module handle also searches the module's dependencies, so the DllMain found here
    // may belong to another library.
    void* symbol = dlsym(handle, "DllMain");
    if (symbol == nullptr) {
        return nullptr;
    }
    Dl_info info{};
    link_map* map = nullptr;
    // The symbol counts only when dladdr places it in the same file that the handle's link map
    // names; a failure of either query also gives no entry point.
    if (dladdr(symbol, &info) == 0 || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        info.dli_fname == nullptr || std::strcmp(info.dli_fname, map->l_name) != 0) {
        return nullptr;
    }
    return reinterpret_cast<KxDllEntry>(symbol);
}

HMODULE Load(const std::string& fileName) {
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.lock);
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so two modules may export the
    // same names.
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // dlopen returns the same handle for a library that is already open, so a listed handle means
    // this call is one more reference.
    if (LoadedModule* loaded = Find(loader, ModuleOf(handle)); loaded != nullptr) {
        ++loaded->references;
        dlclose(handle); // the dynamic linker counted this load too
        return ModuleOf(handle);
    }
    // Listed before the attach, so that DllMain finds its own module.
    const KxDllEntry entry = EntryOf(handle);
    loader.modules.push_back({handle, LastComponent(fileName), 1, entry});
    if (entry != nullptr && !entry(ModuleOf(handle), DLL_PROCESS_ATTACH, nullptr)) {
        // After a refused attach, DllMain still gets the detach; then the record is dropped and
        // the library closed, so a failed load leaves nothing listed.
        entry(ModuleOf(handle), DLL_PROCESS_DETACH, nullptr);
        loader.modules.remove_if([&](const LoadedModule& loaded) { return loaded.handle == handle; });
        dlclose(handle);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return ModuleOf(handle);
}

} // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    std::string name;
    // Converted to UTF-8 for dlopen; a failed conversion is treated like an empty name.
    if (fileName == nullptr || *fileName == 0 || !KxUtf16ToUtf8(std::u16string_view(fileName), name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(name);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(fileName);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.lock);
    // The program handle is accepted without being listed; any other handle must be a listed
    // module.
    if (module == nullptr || (ModuleOf(ProgramHandle()) != module && Find(loader, module) == nullptr)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Values below 0x10000 are ordinals rather than string pointers and are refused before dlsym
    // would read them as names.
    if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(module, procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.lock);
    LoadedModule* loaded = Find(loader, module);
    if (loaded == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Every earlier release only lowers the count; only the last one detaches and closes.
    if (--loaded->references > 0) {
        return TRUE;
    }
    // Read before DllMain runs, because the removal and dlclose below go by handle, not by the
    // record.
    void* const handle = loaded->handle;
    if (loaded->entry != nullptr) {
        loaded->entry(module, DLL_PROCESS_DETACH, nullptr);
    }
    loader.modules.remove_if([&](const LoadedModule& gone) { return gone.handle == handle; });
    dlclose(handle);
    return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) {
        return ModuleOf(ProgramHandle());
    }
    std::string name;
    if (!KxUtf16ToUtf8(std::u16string_view(moduleName), name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only the last path component is compared, so a full path finds the module by its file name.
    name = LastComponent(name);
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.lock);
    for (const LoadedModule& loaded : loader.modules) {
        if (SameNameIgnoringCase(loaded.fileName, name)) {
            return ModuleOf(loaded.handle);
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.lock);
    // Only checks that the module is listed; nothing else changes.
    if (Find(loader, module) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
