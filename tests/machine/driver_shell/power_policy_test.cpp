// The main device as power policy owner: a system sleep and wake become device
// requests, recorded in the extension and told to the power manager.
#include "platform/nt/power_manager.h"
#include "tests/machine/driver_shell/driver_shell_fixture.h"

namespace kalix::driver_shell_test {
namespace {

// A sleep to S3 records the system state and D3 in the extension, and the power manager sees D3 on
// both the main device and the PDO below it. Waking returns both to D0.
TEST_F(DriverShellTest, SleepAndWakeRecordTheStatesAndTellThePowerManager) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT device = MainDevice(pdo);
    MAIN_DEVICE_EXTENSION* main = Main(pdo);

    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(main->systemPowerState, static_cast<ULONG>(PowerSystemSleeping3));
    EXPECT_EQ(main->devicePowerState, static_cast<ULONG>(PowerDeviceD3));
    EXPECT_EQ(KxPoDevicePowerState(device), PowerDeviceD3);
    EXPECT_EQ(KxPoDevicePowerState(pdo), PowerDeviceD3) << "the device request went down the stack";

    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(main->systemPowerState, static_cast<ULONG>(PowerSystemWorking));
    EXPECT_EQ(main->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(KxPoDevicePowerState(device), PowerDeviceD0);
    EXPECT_EQ(KxPoDevicePowerState(pdo), PowerDeviceD0);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel3")), 0u) << "every power context freed";

    // Under an upper driver the device requests start at the top of the stack.
    ASSERT_EQ(AttachUpperFilter(pdo, &filter_), STATUS_SUCCESS);
    // Hibernate with a filter attached still records the system state and drives the main device
    // to D3.
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemHibernate), STATUS_SUCCESS);
    EXPECT_EQ(main->systemPowerState, static_cast<ULONG>(PowerSystemHibernate));
    EXPECT_EQ(KxPoDevicePowerState(device), PowerDeviceD3);
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(KxPoDevicePowerState(device), PowerDeviceD0);
}

TEST_F(DriverShellTest, PowerRequestsWithoutAContextFailAndChangeNothing) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT device = MainDevice(pdo);
    // With Qel3 allocations failing, both a direct device set-power request and a system sleep
    // fail with STATUS_INSUFFICIENT_RESOURCES.
    KxVerifierFailTag(KX_TAG("Qel3"), true);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(RequestPower(device, IRP_MN_SET_POWER, d3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(KxPoSetSystemPowerState(PowerSystemSleeping3), STATUS_INSUFFICIENT_RESOURCES);
    KxVerifierFailTag(KX_TAG("Qel3"), false);
    // Neither the extension nor the power manager records a change: the device stays at D0 and the
    // system stays working.
    EXPECT_EQ(Main(pdo)->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(Main(pdo)->systemPowerState, static_cast<ULONG>(PowerSystemWorking));
    EXPECT_EQ(KxPoDevicePowerState(device), PowerDeviceD0);
    EXPECT_EQ(KxPoSystemPowerState(), PowerSystemWorking);
}

} // namespace
} // namespace kalix::driver_shell_test
