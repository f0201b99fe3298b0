// The module loader: references per module, the entry point's attach and detach,
// unloading, and the errors of every refusal.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/win32/last_error.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/win_errors.h"
#include "tests/support/test_module/test_module.h"

namespace {

// Whether the dynamic linker still has the module mapped (without loading it).
bool Mapped(const char* path) {
    // RTLD_NOLOAD makes dlopen return a handle only when the library is already mapped, and in
    // that case it adds a reference, so the dlclose right after balances it and the probe leaves
    // the count as it was.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// FARPROC to the export's own type (through void(*)(), which converts to any).
template <typename Function> Function Export(HMODULE module, const char* name) {
    // GetProcAddress yields a FARPROC; going through a plain void(*)() keeps both casts
    // function-pointer-to-function-pointer conversions, which reinterpret_cast allows.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

TEST(ModuleLoaderTest, ReferencesAreCountedAndTheLastFreeDetachesAndUnloads) {
    // Concatenating u"" with the macro's narrow literal makes the whole path a char16_t string, so
    // the wide and narrow loaders receive the same path.
    const HMODULE module = LoadLibraryW(u"" KX_TEST_MODULE);
    ASSERT_NE(module, nullptr) << GetLastError();
    // A second load of the same path must hand back the very same handle, not a second mapping.
    EXPECT_EQ(LoadLibraryA(KX_TEST_MODULE), module);
    TestModuleLog log;
    // The observe export is given a log that the module's entry point updates; attaches stays at 1
    // after two loads.
    Export<TestModuleObserveFn>(module, kTestModuleObserve)(&log);
    EXPECT_EQ(log.attaches, 1) << "a second load only adds a reference";
    // Lookup by bare file name in upper case still finds the loaded module, so the name match here
    // ignores case.
    EXPECT_EQ(GetModuleHandleW(u"LIBKALIX_TEST_MODULE.SO"), module);

    // The first free only takes the count from 2 to 1: no detach yet, and exports are still
    // reachable.
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(log.detaches, 0);
    EXPECT_NE(GetProcAddress(module, kTestModuleTransport), nullptr);

    // The second free takes the count to zero, so the entry point's detach runs once and the
    // dynamic linker unmaps the library.
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(log.detaches, 1);
    EXPECT_FALSE(Mapped(KX_TEST_MODULE));
    // After the last free the handle no longer names a module, so freeing it again fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Once unloaded, lookup by name fails with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleHandleW(u"libkalix_test_module.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(ModuleLoaderTest, FailuresNameTheirCause) {
    // A high surrogate followed directly by the terminator, with no low surrogate, makes the
    // UTF-16 name malformed.
    const WCHAR loneSurrogate[] = {u'a', 0xD800, 0};
    struct LoadCase {
        const char* what;
        // Captureless lambdas convert to plain function pointers, so each case can hold its load
        // attempt in this field.
        HMODULE (*load)();
        DWORD error;
    };
    // A readable file that is not a shared object is reported like a missing one,
    // ERROR_MOD_NOT_FOUND; only a module whose entry point refuses attach gets
    // ERROR_DLL_INIT_FAILED.
    const LoadCase loads[] = {
        {"no name", [] { return LoadLibraryA(nullptr); }, ERROR_INVALID_PARAMETER},
        {"empty name", [] { return LoadLibraryW(u""); }, ERROR_INVALID_PARAMETER},
        {"missing file", [] { return LoadLibraryA("/nonexistent/libnothing.so"); }, ERROR_MOD_NOT_FOUND},
        {"not a module", [] { return LoadLibraryA("/etc/passwd"); }, ERROR_MOD_NOT_FOUND},
        {"refused attach", [] { return LoadLibraryA(KX_TEST_MODULE_REFUSING); }, ERROR_DLL_INIT_FAILED},
    };
    for (const LoadCase& c : loads) {
        // Clearing the error first shows that each failing load sets its own code rather than
        // leaving one from an earlier case.
        SetLastError(0);
        EXPECT_EQ(c.load(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(LoadLibraryW(loneSurrogate), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // After the refusing module's attach fails, the loader must release it as well, so the dynamic
    // linker no longer has it mapped.
    EXPECT_FALSE(Mapped(KX_TEST_MODULE_REFUSING)) << "a refused module is unloaded again";

    const HMODULE module = LoadLibraryA(KX_TEST_MODULE);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // A small integer cast to a name pointer is the Win32 ordinal form; the loader refuses it with
    // ERROR_PROC_NOT_FOUND instead of reading it as a string.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(1))), nullptr)
        << "ordinals are not offered";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    int notAModuleObject = 0;
    // The address of a local int is a pointer the loader never handed out; both GetProcAddress and
    // DisableThreadLibraryCalls must reject it with ERROR_INVALID_HANDLE.
    auto* notAModule = reinterpret_cast<HMODULE>(&notAModuleObject);
    EXPECT_EQ(GetProcAddress(notAModule, kTestModuleTransport), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DisableThreadLibraryCalls(notAModule));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // This load held the only reference, so one free unmaps the module.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(Mapped(KX_TEST_MODULE));
}

} // namespace
