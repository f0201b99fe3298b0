// A module loaded into a program of kalix16d's machine: its device requests travel the
// program's transport to the daemon (the test process has no machine of its own).
#include <dlfcn.h>

#include "daemon_fixture.h"
#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/win_errors.h"
#include "tests/support/test_module/test_module.h"

namespace kalix::daemon_testing {
namespace {

// FARPROC to the export's own type (through void(*)(), which converts to any).
template <typename Function> Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

TEST_F(DaemonTest, AModuleAsksTheDeviceThroughTheProgramsDaemonTransport) {
    const HMODULE module = LoadLibraryA(KX_TEST_MODULE);
    ASSERT_NE(module, nullptr) << GetLastError();
    TestModuleLog log;
    Export<TestModuleObserveFn>(module, kTestModuleObserve)(&log);
    EXPECT_EQ(log.attaches, 1);

    DWORD major = 0;
    DWORD minor = 0;
    EXPECT_EQ(Export<TestModuleQueryVersionFn>(module, kTestModuleQueryVersion)(&major, &minor),
              static_cast<DWORD>(ERROR_SUCCESS))
        << KernelLog();
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);
    const std::shared_ptr<KxKernelTransport> programs = KxCurrentKernelTransport();
    ASSERT_NE(programs, nullptr);
    EXPECT_EQ(Export<TestModuleTransportFn>(module, kTestModuleTransport)(), programs.get())
        << "the module connected to the daemon on its own";

    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(log.detaches, 1);
    void* still = dlopen(KX_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr);
    if (still != nullptr) {
        dlclose(still);
    }
}

} // namespace
} // namespace kalix::daemon_testing
