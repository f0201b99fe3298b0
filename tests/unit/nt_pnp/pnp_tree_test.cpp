// Enumeration, start, stop, removal and driver unload through the toy bus and
// function drivers.
#include <algorithm>

#include "tests/unit/nt_pnp/pnp_fixture.h"

namespace kalix::nt::pnp_test {
namespace {

// Returns the index of the first entry equal to `line`, or log.size() when there is none, so
// callers test presence by comparing with the size; for example, {"a","b"} and "c" give 2.
size_t Position(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<size_t>(std::find(log.begin(), log.end(), line) - log.begin());
}

// A line is present exactly when Position finds it before the end of the log.
bool Has(const std::vector<std::string>& log, const std::string& line) {
    return Position(log, line) < log.size();
}

// Both lines are in the log and `first` comes before `second`.
::testing::AssertionResult Before(const std::vector<std::string>& log, const std::string& first,
                                  const std::string& second) {
    // Fails when either line is missing, not only when the order is wrong. Because Position takes
    // the first match, a line logged twice is judged by its earliest entry.
    const size_t a = Position(log, first);
    const size_t b = Position(log, second);
    if (a < log.size() && b < log.size() && a < b) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "'" << first << "' not before '" << second << "'";
}

// Reads the driver key through the I/O manager's registry call rather than the manager's info
// record, so a test can check that both agree. EXPECT rather than ASSERT is used, so a failed open
// still returns, with whatever path was set. The handle is closed before returning.
std::string DriverKeyOf(PDEVICE_OBJECT pdo) {
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    std::string path;
    EXPECT_TRUE(KxRegistryKeyPath(key, &path));
    ZwClose(key);
    return path;
}

// Adds a third child, instance "3", next to the two from TwoChildren. Its only hardware id is
// "TOY\\UNKNOWN" and it has no compatible ids, so it should be enumerated but left without a
// driver while "1" and "2" bind TOYFUNC.
TEST_F(PnpTest, EnumeratesChildrenWithTheirIdsAndStartsTheMatchedOnes) {
    auto children = TwoChildren();
    children.push_back({"TOY\\UNKNOWN", {"TOY\\UNKNOWN"}, {}, "3"});
    PDEVICE_OBJECT bus = PlugBus(children);
    ASSERT_NE(bus, nullptr);
    const KxPnpDeviceInfo busInfo = Info(bus);
    EXPECT_EQ(busInfo.state, KxPnpDeviceState::Started);
    EXPECT_EQ(busInfo.instancePath, "ROOT\\TOYBUS\\0000");
    EXPECT_EQ(busInfo.service, "TOYBUS");
    // All three children are marked present, so the bus reports each one in its relations.
    ASSERT_EQ(busInfo.childPdos.size(), 3u);

    // The expected instance path joins the device id and the instance id, "TOY\\FUNC_01" + "\\" +
    // "1". The capabilities checked here are the ones ChildPnp fills in for
    // IRP_MN_QUERY_CAPABILITIES.
    const KxPnpDeviceInfo byHardware = Info(Child(bus, "1"));
    EXPECT_EQ(byHardware.instancePath, "TOY\\FUNC_01\\1");
    EXPECT_EQ(byHardware.hardwareIds, (std::vector<std::string>{"TOY\\FUNC_01", "TOY\\FUNC"}));
    EXPECT_EQ(byHardware.service, "TOYFUNC");
    EXPECT_EQ(byHardware.state, KxPnpDeviceState::Started);
    EXPECT_TRUE(byHardware.capabilities.SurpriseRemovalOK);
    EXPECT_EQ(byHardware.capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    const KxPnpDeviceInfo byCompatible = Info(Child(bus, "2"));
    EXPECT_EQ(byCompatible.compatibleIds, (std::vector<std::string>{"TOY\\OTHER", "TOY\\COMPAT"}));
    EXPECT_EQ(byCompatible.service, "TOYFUNC");
    EXPECT_EQ(byCompatible.state, KxPnpDeviceState::Started);

    const KxPnpDeviceInfo unmatched = Info(Child(bus, "3"));
    EXPECT_EQ(unmatched.state, KxPnpDeviceState::NoDriver);
    EXPECT_EQ(unmatched.service, "");

    // Each device has its own driver key in its class, recorded on its PDO.
    const std::string classKey =
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\";
    // rfind(classKey, 0) == 0 is a prefix test: the key must lie under the class key and carry a
    // per-device suffix.
    EXPECT_EQ(byHardware.driverKey.rfind(classKey, 0), 0u) << byHardware.driverKey;
    EXPECT_NE(byHardware.driverKey, byCompatible.driverKey);
    EXPECT_EQ(DriverKeyOf(Child(bus, "1")), byHardware.driverKey);
    // The lookup is given a lower-case path, so it must match the child's instance path without
    // regard to case.
    EXPECT_EQ(KxPnpFindDevice("toy\\func_02\\2"), Child(bus, "2"));

    // FuncPnp logs START on entry, before it forwards the request to the PDO and waits. The
    // function line therefore precedes the PDO line, even though the PDO finishes its part first.
    const auto log = World().Log();
    EXPECT_TRUE(Before(log, "bus START", "func:1 START"));
    EXPECT_TRUE(Before(log, "func:1 START", "pdo:1 START")) << "the start goes down the stack";
}

// The store keeps driver keys after removal. Removing the root device unloads TOYBUS, yet plugging
// the same device in again must give it back the key it had before.
TEST_F(PnpTest, DeviceSeenAgainKeepsItsDriverKey) {
    PDEVICE_OBJECT bus = PlugBus({});
    const std::string first = Info(bus).driverKey;
    ASSERT_EQ(KxPnpRemoveRootDevice(bus), STATUS_SUCCESS);
    EXPECT_TRUE(KxPnpRootDevices().empty());
    EXPECT_EQ(KxFindLoadedDriver("TOYBUS"), nullptr);
    bus = PlugBus({});
    EXPECT_EQ(Info(bus).driverKey, first);
}

// With refuseStop set, FuncPnp completes QUERY_STOP as unsuccessful without passing it down, and
// the manager must answer with CANCEL_STOP. Once the stop is accepted, ReleaseResources runs
// exactly once. A stop is then valid only from Started and a restart only from Stopped.
TEST_F(PnpTest, QueryStopRefusedIsCancelledThenAcceptedStopsAndRestarts) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    PDEVICE_OBJECT child = Child(bus, "1");
    World().refuseStop = true;
    World().ClearLog();
    EXPECT_EQ(KxPnpQueryStopAndStop(child), STATUS_UNSUCCESSFUL);
    auto log = World().Log();
    EXPECT_TRUE(Before(log, "func:1 QUERY_STOP", "func:1 CANCEL_STOP"));
    EXPECT_FALSE(Has(log, "func:1 STOP"));
    EXPECT_EQ(Info(child).state, KxPnpDeviceState::Started);

    World().refuseStop = false;
    World().ClearLog();
    EXPECT_EQ(KxPnpQueryStopAndStop(child), STATUS_SUCCESS);
    log = World().Log();
    EXPECT_TRUE(Before(log, "func:1 QUERY_STOP", "func:1 STOP"));
    EXPECT_FALSE(Has(log, "func:1 CANCEL_STOP"));
    EXPECT_EQ(Info(child).state, KxPnpDeviceState::Stopped);
    EXPECT_EQ(World().releases, 1u);
    EXPECT_EQ(KxPnpQueryStopAndStop(child), STATUS_INVALID_DEVICE_STATE);

    EXPECT_EQ(KxPnpRestartAfterStop(child), STATUS_SUCCESS);
    EXPECT_EQ(Info(child).state, KxPnpDeviceState::Started);
    EXPECT_EQ(KxPnpRestartAfterStop(child), STATUS_INVALID_DEVICE_STATE);
}

// Children are queried before their bus, so a refusal from func:1 cancels the request before the
// bus is ever asked. On the accepted pass, both children are removed before the bus and ToyFunc
// unloads before ToyBus. The pool counters for both tags must then reach zero.
TEST_F(PnpTest, QueryRemoveRefusedIsCancelledThenAcceptedRemovesChildrenFirstAndUnloads) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    World().refuseRemove = true;
    World().ClearLog();
    EXPECT_EQ(KxPnpQueryRemoveAndRemove(bus), STATUS_UNSUCCESSFUL);
    auto log = World().Log();
    EXPECT_TRUE(Before(log, "func:1 QUERY_REMOVE", "func:1 CANCEL_REMOVE"));
    EXPECT_FALSE(Has(log, "bus QUERY_REMOVE")) << "children are queried first; the refusal ends it";
    EXPECT_FALSE(Has(log, "func:1 REMOVE"));
    EXPECT_EQ(Info(bus).state, KxPnpDeviceState::Started);

    World().refuseRemove = false;
    World().ClearLog();
    EXPECT_EQ(KxPnpQueryRemoveAndRemove(bus), STATUS_SUCCESS);
    log = World().Log();
    EXPECT_TRUE(Before(log, "func:2 QUERY_REMOVE", "bus QUERY_REMOVE"));
    EXPECT_TRUE(Before(log, "func:1 REMOVE", "bus REMOVE"));
    EXPECT_TRUE(Before(log, "func:2 REMOVE", "bus REMOVE"));
    EXPECT_TRUE(Before(log, "ToyFunc unload", "ToyBus unload"));
    EXPECT_EQ(Info(bus).state, KxPnpDeviceState::Removed);
    EXPECT_TRUE(Info(bus).childPdos.empty());
    // kToyFuncTag covers the 64-byte block a started function device holds. kToyBusTag covers the
    // relations and id strings the bus hands out.
    EXPECT_EQ(KxPoolOutstanding(kToyFuncTag), 0u);
    EXPECT_EQ(KxPoolOutstanding(kToyBusTag), 0u);
    EXPECT_EQ(KxPoolOutstandingForDriver("ToyFunc"), 0u);
    EXPECT_EQ(KxPnpQueryRemoveAndRemove(bus), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(KxPnpSurpriseRemove(bus), STATUS_INVALID_DEVICE_STATE);
}

// Unplugging index 0 clears that child's present flag and re-enumerates. Its FDO gets SURPRISE,
// then REMOVE, and the PDO gets REMOVE after it. Only one release is counted because
// ReleaseResources does nothing once resources is null.
TEST_F(PnpTest, ChildGoneFromRelationsIsSurpriseRemovedThenRemovedAndReleasesOnce) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    World().ClearLog();
    ToyBusUnplug(bus, 0);
    auto log = World().Log();
    EXPECT_TRUE(Before(log, "func:1 SURPRISE", "func:1 REMOVE"));
    EXPECT_TRUE(Before(log, "func:1 REMOVE", "pdo:1 REMOVE"));
    EXPECT_EQ(World().releases, 1u);
    EXPECT_EQ(Info(bus).childPdos.size(), 1u);
    EXPECT_EQ(Info(Child(bus, "2")).state, KxPnpDeviceState::Started);
    EXPECT_NE(KxFindLoadedDriver("TOYFUNC"), nullptr) << "child 2 still uses it";

    // Removing the last device bound to ToyFunc unloads that driver. The PDO is still listed in
    // the bus relations, so it can still be queried, now in the Removed state.
    PDEVICE_OBJECT second = Child(bus, "2");
    EXPECT_EQ(KxPnpQueryRemoveAndRemove(second), STATUS_SUCCESS);
    EXPECT_TRUE(Has(World().Log(), "ToyFunc unload")) << "its last device is gone";
    EXPECT_EQ(KxFindLoadedDriver("TOYFUNC"), nullptr);
    EXPECT_EQ(KxPoolOutstanding(kToyFuncTag), 0u);
    EXPECT_EQ(World().releases, 2u);
    EXPECT_EQ(Info(second).state, KxPnpDeviceState::Removed) << "still reported by its bus";

    // When the bus stops reporting it, its PDO hears once more that it is gone.
    World().ClearLog();
    // Only the PDO is logged here, since the function FDO of child 2 was already deleted by the
    // earlier removal.
    ToyBusUnplug(bus, 1);
    EXPECT_EQ(World().Log(), (std::vector<std::string>{"pdo:2 REMOVE"}));
    EXPECT_TRUE(Info(bus).childPdos.empty());
}

// Every SURPRISE reaches the children before the bus and precedes every REMOVE. Each function
// device releases its resources once, which gives 2.
TEST_F(PnpTest, SurpriseRemovalGoesToChildrenFirstAndEachReleasesOnce) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    World().ClearLog();
    EXPECT_EQ(KxPnpSurpriseRemove(bus), STATUS_SUCCESS);
    const auto log = World().Log();
    EXPECT_TRUE(Before(log, "func:1 SURPRISE", "bus SURPRISE"));
    EXPECT_TRUE(Before(log, "func:2 SURPRISE", "bus SURPRISE"));
    EXPECT_TRUE(Before(log, "bus SURPRISE", "func:1 REMOVE")) << "every surprise removal before any removal";
    EXPECT_TRUE(Before(log, "func:1 REMOVE", "bus REMOVE"));
    EXPECT_EQ(World().releases, 2u);
    EXPECT_EQ(Info(bus).state, KxPnpDeviceState::Removed);
    EXPECT_EQ(KxPnpRemoveRootDevice(bus), STATUS_SUCCESS) << "the removed device is unplugged too";
    EXPECT_TRUE(KxPnpRootDevices().empty());
}

// failStart lets the PDO start and then turns the result into a configuration error. Each child is
// expected to get REMOVE and end in StartFailed. TOYFUNC then has no device left and unloads. A
// stop request is refused in StartFailed.
TEST_F(PnpTest, FailedStartRemovesTheDeviceAndUnloadsItsDriver) {
    World().failStart = true;
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    const auto log = World().Log();
    EXPECT_TRUE(Before(log, "func:1 START", "func:1 REMOVE"));
    EXPECT_EQ(Info(Child(bus, "1")).state, KxPnpDeviceState::StartFailed);
    EXPECT_EQ(Info(Child(bus, "2")).state, KxPnpDeviceState::StartFailed);
    EXPECT_EQ(KxFindLoadedDriver("TOYFUNC"), nullptr);
    EXPECT_EQ(KxPnpQueryStopAndStop(Child(bus, "1")), STATUS_INVALID_DEVICE_STATE);
}

// The bus keeps its PDOs across the stop because it creates children only when childCount is 0.
// failBusStart makes the restart fail, and those children must be removed before the bus itself.
TEST_F(PnpTest, FailedRestartOfABusRemovesItsChildrenFirst) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    ASSERT_EQ(KxPnpQueryStopAndStop(bus), STATUS_SUCCESS);
    World().failBusStart = true;
    World().ClearLog();
    EXPECT_EQ(KxPnpRestartAfterStop(bus), STATUS_UNSUCCESSFUL);
    const auto log = World().Log();
    EXPECT_TRUE(Before(log, "func:1 REMOVE", "bus REMOVE"));
    EXPECT_TRUE(Before(log, "func:2 REMOVE", "bus REMOVE"));
    EXPECT_TRUE(Before(log, "ToyFunc unload", "ToyBus unload"));
    EXPECT_EQ(Info(bus).state, KxPnpDeviceState::StartFailed);
    EXPECT_TRUE(Info(bus).childPdos.empty());
}

// All requests run while the array is being initialised, before any check, in declaration order.
// `stranger` is the address of an int, not a device, and must be reported as unknown. "same root
// twice" collides with the ROOT\\TOYBUS\\0000 device that PlugBus already added.
TEST_F(PnpTest, RequestsCheckTheirArguments) {
    PDEVICE_OBJECT bus = PlugBus({});
    int notAPdo = 0;
    auto* stranger = reinterpret_cast<PDEVICE_OBJECT>(&notAPdo);
    struct Case {
        const char* what;
        NTSTATUS status;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"stop unknown", KxPnpQueryStopAndStop(stranger), STATUS_NO_SUCH_DEVICE},
        {"restart unknown", KxPnpRestartAfterStop(nullptr), STATUS_NO_SUCH_DEVICE},
        {"remove unknown", KxPnpQueryRemoveAndRemove(stranger), STATUS_NO_SUCH_DEVICE},
        {"surprise unknown", KxPnpSurpriseRemove(stranger), STATUS_NO_SUCH_DEVICE},
        {"unplug unknown", KxPnpRemoveRootDevice(stranger), STATUS_NO_SUCH_DEVICE},
        {"same root twice", KxPnpAddRootDevice("ROOT\\TOYBUS", "0000", nullptr),
         STATUS_OBJECT_NAME_COLLISION},
        {"empty root id", KxPnpAddRootDevice("", "0000", nullptr), STATUS_INVALID_PARAMETER},
        {"no instance", KxPnpAddRootDevice("ROOT\\X", nullptr, nullptr), STATUS_INVALID_PARAMETER},
        {"restart started", KxPnpRestartAfterStop(bus), STATUS_INVALID_DEVICE_STATE},
        {"empty database id", KxPnpAddDriverDatabaseEntry("", "TOYFUNC", kToyClass),
         STATUS_INVALID_PARAMETER},
    };
    // The `what` text names the failing case, because every case shares a single EXPECT_EQ.
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.what;
    }
    EXPECT_FALSE(KxPnpQueryDevice(stranger, nullptr));
}

using PnpDeathTest = PnpTest;

// The threadsafe style re-runs the test binary for the death check. reportTwice makes the bus
// append its first child a second time, which the manager must treat as fatal, with a message
// matching the pattern.
TEST_F(PnpDeathTest, BusReportingAChildTwiceIsAFatalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    World().reportTwice = true;
    EXPECT_DEATH(PlugBus(TwoChildren()), "PNP_DETECTED_FATAL_ERROR.*twice");
}

// No driver database entry matches ROOT\\NOBODY, so the device stays in NoDriver and the manager
// writes the instance path to the kernel log.
TEST_F(PnpTest, RootDeviceWithoutDatabaseEntryStaysWithoutDriver) {
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(KxPnpAddRootDevice("ROOT\\NOBODY", "0000", &pdo), STATUS_SUCCESS);
    EXPECT_EQ(Info(pdo).state, KxPnpDeviceState::NoDriver);
    EXPECT_TRUE(KxKernelLogContains("PnP: no driver for ROOT\\NOBODY\\0000"));
}

} // namespace
} // namespace kalix::nt::pnp_test
