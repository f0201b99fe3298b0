/*
 * This fixture runs each PnP test inside a fresh kernel. SetUp starts that kernel with a virtual
 * clock and a state folder under a random temporary name. It opens a registry store in the folder
 * for the kernel, resets the shared ToyWorld under its lock, registers the toy bus and function
 * modules with three driver-database entries, and starts the PnP manager. TearDown reverses these
 * steps and checks that no toy driver, device object, kernel handle or pool block is left before
 * the store is closed and the folder removed. PlugBus, Info and Child let a test plug a root bus
 * with chosen children and find a child PDO by its instance ID.
 */
#include "tests/unit/nt_pnp/pnp_fixture.h"

#include <filesystem>
#include <random>

namespace kalix::nt::pnp_test {

void PnpTest::SetUp() {
    std::random_device random;
    // A random number in the folder name keeps separate runs from sharing a state folder.
    folder_ = (std::filesystem::temp_directory_path() / ("kx-nt-pnp-" + std::to_string(random()))).string();
    std::filesystem::create_directories(folder_);
    KxKernelConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    std::string error;
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
    kalix::registry::RegStatus status;
    std::string message;
    store_ = kalix::registry::Store::Open(folder_ + "/registry.db", status, message);
    ASSERT_NE(store_, nullptr) << message;
    KxKernelSetRegistryStore(store_.get());
    {
        // ToyWorld lives on from test to test, so every field the toy drivers use is reset here.
        ToyWorld& world = World();
        std::lock_guard<std::mutex> lock(world.lock);
        world.log.clear();
        world.children.clear();
        world.present.clear();
        world.refuseStop = world.refuseRemove = world.refuseSleep = false;
        world.failStart = world.failBusStart = world.reportTwice = false;
        world.releases = 0;
        world.links.clear();
    }
    KxRegisterDriverModule(&kToyBusModule);
    KxRegisterDriverModule(&kToyFuncModule);
    ASSERT_EQ(KxPnpAddDriverDatabaseEntry("ROOT\\TOYBUS", "TOYBUS", kToyClass), STATUS_SUCCESS);
    ASSERT_EQ(KxPnpAddDriverDatabaseEntry("TOY\\FUNC_01", "TOYFUNC", kToyClass), STATUS_SUCCESS);
    // Only TOY\FUNC_01 and TOY\COMPAT have entries for the function driver, so child "2" can only
    // be matched through TOY\COMPAT.
    ASSERT_EQ(KxPnpAddDriverDatabaseEntry("TOY\\COMPAT", "TOYFUNC", kToyClass), STATUS_SUCCESS);
    ASSERT_EQ(KxPnpManagerStart(), STATUS_SUCCESS);
}

void PnpTest::TearDown() {
    // The manager is stopped before the modules are unregistered. The checks expect both toy
    // drivers to be gone by then.
    KxPnpManagerStop();
    EXPECT_FALSE(KxPnpManagerRunning());
    EXPECT_EQ(KxFindLoadedDriver("TOYBUS"), nullptr);
    EXPECT_EQ(KxFindLoadedDriver("TOYFUNC"), nullptr);
    KxUnregisterDriverModule(&kToyBusModule);
    KxUnregisterDriverModule(&kToyFuncModule);
    EXPECT_EQ(KxDeviceObjectCount(), 0u);
    EXPECT_EQ(KxKernelHandleCount(), 0u);
    // The store is detached before shutdown and closed only afterwards, so the kernel is never
    // left pointing at a closed store.
    KxKernelSetRegistryStore(nullptr);
    EXPECT_EQ(KxKernelShutdown(), 0u) << "pool blocks left at shutdown";
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

PDEVICE_OBJECT PnpTest::PlugBus(const std::vector<ToyChildIds>& children) {
    {
        std::lock_guard<std::mutex> lock(World().lock);
        // The children and their presence flags are in place before KxPnpAddRootDevice adds the
        // bus.
        World().children = children;
        World().present.assign(children.size(), true);
    }
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(KxPnpAddRootDevice("ROOT\\TOYBUS", "0000", &pdo), STATUS_SUCCESS);
    return pdo;
}

KxPnpDeviceInfo PnpTest::Info(PDEVICE_OBJECT pdo) {
    KxPnpDeviceInfo info;
    EXPECT_TRUE(KxPnpQueryDevice(pdo, &info));
    return info;
}

// This searches the bus's child PDOs in order and returns nullptr if no instance ID matches. Each
// Info call also expects the query to succeed.
PDEVICE_OBJECT PnpTest::Child(PDEVICE_OBJECT bus, const std::string& instanceId) {
    for (PDEVICE_OBJECT pdo : Info(bus).childPdos) {
        if (Info(pdo).instanceId == instanceId) {
            return pdo;
        }
    }
    return nullptr;
}

// Child "1" has TOY\FUNC_01 in its first ID list. Neither TOY\FUNC_02 nor TOY\OTHER has a database
// entry, so child "2" matches only through TOY\COMPAT.
std::vector<ToyChildIds> TwoChildren() {
    return {
        {"TOY\\FUNC_01", {"TOY\\FUNC_01", "TOY\\FUNC"}, {}, "1"},
        {"TOY\\FUNC_02", {"TOY\\FUNC_02"}, {"TOY\\OTHER", "TOY\\COMPAT"}, "2"},
    };
}

} // namespace kalix::nt::pnp_test
