// A module that links the user-mode layer, loaded into a host with an embedded machine:
// the module shares the host's layer (one transport), its device requests reach the
// host's machine, its entry point sees the attach and the detach, FreeLibrary unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/embedded_transport.h"
#include "host/machine.h"
#include "platform/win32/kernel_transport.h"
#include "platform/win32/last_error.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/win_errors.h"
#include "platform/wire/state_folder.h"
#include "tests/machine/support/machine_test_setup.h"
#include "tests/support/test_module/test_module.h"

namespace {

using kalix::host::EmbeddedTransportScope;
using kalix::host::Machine;

// Whether the dynamic linker still has the module mapped (without loading it).
bool Mapped(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// FARPROC to the export's own type (through void(*)(), which converts to any).
template <typename Function> Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class ModuleInMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = kalix::machine_test::MakeStateFolder("module-loader");
        ASSERT_FALSE(folder_.empty());
        std::string error;
        machine_ = Machine::Boot(kalix::machine_test::SteppedMachineConfig(folder_), error);
        ASSERT_NE(machine_, nullptr) << error;
        KxSetStateFolder(folder_);
        transport_ = std::make_unique<EmbeddedTransportScope>(nullptr, "module host");
    }
    void TearDown() override {
        transport_.reset();
        if (machine_ != nullptr) {
            EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
        }
        KxSetStateFolder("");
        kalix::machine_test::RemoveStateFolder(folder_);
    }

    std::string folder_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<EmbeddedTransportScope> transport_;
};

TEST_F(ModuleInMachineTest, AModuleAsksTheDeviceThroughTheHostsEmbeddedTransport) {
    const HMODULE module = LoadLibraryA(KX_TEST_MODULE);
    ASSERT_NE(module, nullptr) << GetLastError();
    TestModuleLog log;
    Export<TestModuleObserveFn>(module, kTestModuleObserve)(&log);
    EXPECT_EQ(log.attaches, 1);
    EXPECT_TRUE(log.threadCallsOff);

    EXPECT_EQ(Export<TestModuleTransportFn>(module, kTestModuleTransport)(), &transport_->Transport());
    DWORD major = 0;
    DWORD minor = 0;
    EXPECT_EQ(Export<TestModuleQueryVersionFn>(module, kTestModuleQueryVersion)(&major, &minor),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);

    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(log.detaches, 1);
    EXPECT_FALSE(Mapped(KX_TEST_MODULE));
}

} // namespace
