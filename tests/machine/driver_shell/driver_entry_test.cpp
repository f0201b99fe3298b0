// Driver entry, AddDevice and unload: the pool choice per Windows version, the WDM
// check, AddDevice failures and what the driver leaves behind.
#include "engine/driver/driver_module.h"
#include "engine/driver/driver_pool.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/mdl.h"
#include "platform/nt/power_manager.h"
#include "shared/device_interface.h"
#include "tests/machine/driver_shell/driver_shell_fixture.h"
#include "tests/machine/driver_shell/fake_engine_binding.h"
#include "tests/machine/support/test_child_driver.h"

namespace kalix::driver_shell_test {
namespace {

// One row per Windows version reported to the driver, with the pool type and MDL mapping flags it
// must choose, or no load at all below WDM 6.0.
struct VersionCase {
    ULONG major;
    ULONG minor;
    bool loads; // WDM 6.0 available
    POOL_TYPE poolType;
    ULONG mappingFlags;
};

class DriverVersionTest : public DriverShellTest, public ::testing::WithParamInterface<VersionCase> {
protected:
    // Boots the platform reporting this version before any device is plugged, so DriverEntry sees
    // it on its first run.
    void SetUp() override { Boot(GetParam().major, GetParam().minor); }
};

TEST_P(DriverVersionTest, ChoosesThePoolOnceFromTheWindowsVersion) {
    const VersionCase& version = GetParam();
    PDEVICE_OBJECT pdo = Plug();
    // DriverEntry runs and logs even on a version too old to host the device.
    EXPECT_TRUE(KxKernelLogContains("DriverEntry CTR"));
    // Without WDM 6.0 the driver creates no main device, and the fake engine never sees a create.
    if (!version.loads) {
        EXPECT_EQ(Info(pdo).state, KxPnpDeviceState::NoDriver);
        EXPECT_EQ(MainDevice(pdo), nullptr);
        EXPECT_EQ(Fake().creates, 0u);
        return;
    }
    ASSERT_EQ(Info(pdo).state, KxPnpDeviceState::Started);
    // From 6.2 on, the driver uses NonPagedPoolNx and MdlMappingNoExecute; before that it uses
    // NonPagedPool and no flags. The fake engine must receive the same values.
    EXPECT_EQ(KalixPoolType(), version.poolType);
    EXPECT_EQ(KalixMappingFlags(), version.mappingFlags);
    EXPECT_EQ(Fake().poolType, version.poolType) << "the engine gets the driver's choice";
    EXPECT_EQ(Fake().mappingFlags, version.mappingFlags);
    KxPoolBlockInfo block{};
    // The engine state block is allocated in the pool type the driver chose.
    ASSERT_TRUE(KxPoolQuery(Main(pdo)->engineState, &block));
    EXPECT_EQ(block.type, version.poolType);
    // A power request's context comes from the same pool (the verifier refuses
    // NonPagedPoolNx before 6.2).
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    EXPECT_EQ(RequestPower(MainDevice(pdo), IRP_MN_SET_POWER, d2), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Versions, DriverVersionTest,
                         ::testing::Values(VersionCase{5, 1, false, NonPagedPool, 0},
                                           VersionCase{6, 0, true, NonPagedPool, 0},
                                           VersionCase{6, 1, true, NonPagedPool, 0},
                                           VersionCase{6, 2, true, NonPagedPoolNx, MdlMappingNoExecute},
                                           VersionCase{10, 0, true, NonPagedPoolNx, MdlMappingNoExecute}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return "Windows" + std::to_string(info.param.major) + "_" +
                                    std::to_string(info.param.minor);
                         });

TEST_F(DriverShellTest, AddDeviceSetsUpTheMainDeviceOnTopOfThePdo) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT device = MainDevice(pdo);
    ASSERT_NE(device, nullptr);
    MAIN_DEVICE_EXTENSION* main = Main(pdo);
    // A zero flag marks the main device, as opposed to a child.
    EXPECT_EQ(main->childFlag, 0u);
    EXPECT_EQ(main->self, device);
    // Lower and physical device are the same PDO because nothing is attached between them.
    EXPECT_EQ(main->lowerDevice, pdo);
    EXPECT_EQ(main->physicalDevice, pdo);
    EXPECT_EQ(main->driver, device->DriverObject);
    EXPECT_EQ(device->DeviceType, FILE_DEVICE_UNKNOWN);
    EXPECT_NE(device->Flags & DO_POWER_PAGABLE, 0u);
    // Initializing is cleared, so the PnP manager can send requests, and the device is not
    // exclusive.
    EXPECT_EQ(device->Flags & (DO_DEVICE_INITIALIZING | DO_EXCLUSIVE), 0u);
    EXPECT_EQ(main->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(main->systemPowerState, static_cast<ULONG>(PowerSystemWorking));
    EXPECT_EQ(main->removeLock.count, 1);
    EXPECT_EQ(KxEnumerateDeviceInterfaces(kalix::kDeviceInterfaceClass).size(), 1u) << "enabled at start";
}

TEST_F(DriverShellTest, AddDeviceThatCannotRegisterTheInterfaceLeavesNothing) {
    // Failing allocations under this tag makes interface registration fail inside AddDevice, while
    // the PDO itself is still created.
    KxVerifierFailTag(KX_TAG("PpDi"), true);
    PDEVICE_OBJECT pdo = Plug();
    KxVerifierFailTag(KX_TAG("PpDi"), false);
    EXPECT_EQ(Info(pdo).state, KxPnpDeviceState::NoDriver);
    EXPECT_TRUE(KxKernelLogContains("AddDevice of KALIX16DRV failed"));
    EXPECT_EQ(KxFindLoadedDriver(kKalix16DrvModule.serviceName), nullptr) << "unloaded with no device left";
    EXPECT_EQ(KxPoolOutstandingForDriver(kKalix16DrvModule.name), 0u);
    // Only the PDO remains: the driver deleted its own device before unloading.
    EXPECT_EQ(KxDeviceObjectCount(), 1u) << "only the PDO";

    ASSERT_EQ(KxPnpRemoveRootDevice(pdo), STATUS_SUCCESS);
    // Plugging again must start normally, which shows the failed attempt left no driver, device or
    // interface registration behind.
    EXPECT_EQ(Info(Plug()).state, KxPnpDeviceState::Started) << "nothing stale stands in the way";
}

// Every allocation of a plug-in fails once in turn: whatever the outcome, unplugging
// leaves no device, no engine and no pool of the driver behind.
TEST_F(DriverShellTest, EveryAllocationFailureWhilePluggingInLeavesNothingBehind) {
    // Fails allocation n of a plug-in, for n = 1, 2, and so on. The loop ends at the first n that
    // injects nothing, which means n has passed the plug-in's allocation count. For example, with
    // 25 allocations the loop stops at n = 26.
    for (ULONG n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const ULONG injectedBefore = KxVerifierInjectedFailures();
        KxVerifierFailNthAllocation(n);
        PDEVICE_OBJECT pdo = nullptr;
        const NTSTATUS plugged = KxPnpAddRootDevice(kRootHardwareId, "0000", &pdo);
        // Injection is switched off before the checks and the removal, so cleanup allocations
        // succeed.
        KxVerifierFailNthAllocation(0);
        const bool injected = KxVerifierInjectedFailures() != injectedBefore;
        // Only a successful plug leaves a device to remove. A failed plug must clean up after
        // itself, which the assertions below verify.
        if (NT_SUCCESS(plugged)) {
            ASSERT_EQ(KxPnpRemoveRootDevice(pdo), STATUS_SUCCESS);
        }
        ASSERT_EQ(KxFindLoadedDriver(kKalix16DrvModule.serviceName), nullptr);
        ASSERT_EQ(KxPoolOutstandingForDriver(kKalix16DrvModule.name), 0u);
        ASSERT_EQ(Fake().live, 0u);
        // Zero objects means even the PDO is gone, unlike the single PDO left after a failed
        // AddDevice above.
        ASSERT_EQ(KxDeviceObjectCount(), 0u);
        if (!injected) {
            ASSERT_GT(n, 20u) << "a plug-in allocates more than this";
            break;
        }
    }
}

TEST_F(DriverShellTest, UnloadWritesItsTraceAndLeavesNoPool) {
    PDEVICE_OBJECT pdo = Plug();
    ASSERT_EQ(test_child::StartedTestChildren().size(), 1u);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // Takes the main device to D3, then runs a system sleep and wake, so the unload below follows
    // power activity.
    ASSERT_EQ(RequestPower(MainDevice(pdo), IRP_MN_SET_POWER, d3), STATUS_SUCCESS);
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    // Qel9 blocks exist before the removal, so the zero checks afterwards show that the removal
    // freed them.
    ASSERT_GT(KxPoolOutstanding(KX_TAG("Qel9")), 0u);

    ASSERT_EQ(KxPnpRemoveRootDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(KxFindLoadedDriver(kKalix16DrvModule.serviceName), nullptr);
    EXPECT_TRUE(KxKernelLogContains("DRV DriverUnload >>>>>>"));
    EXPECT_EQ(KxPoolOutstandingForDriver(kKalix16DrvModule.name), 0u);
    for (ULONG tag : {KX_TAG("Qel3"), KX_TAG("Qel9")}) {
        char text[5];
        // Renders the tag as text so that a failing check names the tag in its message.
        KxTagText(tag, text);
        EXPECT_EQ(KxPoolOutstanding(tag), 0u) << text;
    }
}

} // namespace
} // namespace kalix::driver_shell_test
