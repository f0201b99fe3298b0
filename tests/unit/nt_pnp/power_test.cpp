// System sleep and wake of the tree; the function driver, as power policy owner,
// requests the device states itself.
#include <algorithm>

#include "tests/unit/nt_pnp/pnp_fixture.h"

namespace kalix::nt::pnp_test {
namespace {

// Works like Position in the tree tests and returns log.size() for a missing line, so
// EXPECT_LT(At(x), log.size()) asserts that x was logged.
size_t At(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<size_t>(std::find(log.begin(), log.end(), line) - log.begin());
}

// FuncPower logs each system request and then asks for a device request. The system request moves
// down only in DevicePowerDone, which is why SET S3 precedes SET D3. The second sleep request is
// refused because the system is already in S3.
TEST_F(PnpTest, SleepGoesLeavesFirstToD3AndWakeRootsFirstToD0) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    PDEVICE_OBJECT child = Child(bus, "1");
    ASSERT_NE(child, nullptr);
    World().ClearLog();
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(KxPoSystemPowerState(), PowerSystemSleeping3);
    auto log = World().Log();
    // Every query before any set; each system request leads to the device request.
    EXPECT_LT(At(log, "func:1 QUERY S3"), At(log, "func:1 SET S3"));
    EXPECT_LT(At(log, "func:2 QUERY S3"), At(log, "func:1 SET S3"));
    EXPECT_LT(At(log, "func:1 SET S3"), At(log, "func:1 SET D3"));
    EXPECT_LT(At(log, "func:1 SET D3"), log.size());
    // IoGetAttachedDevice gives the top of the child's stack, the function FDO. Both the FDO and
    // the PDO record the state through PoSetPowerState.
    EXPECT_EQ(KxPoDevicePowerState(IoGetAttachedDevice(child)), PowerDeviceD3);
    EXPECT_EQ(KxPoDevicePowerState(child), PowerDeviceD3) << "the D request reached the PDO";
    EXPECT_EQ(KxPoSetSystemPowerState(PowerSystemSleeping3), STATUS_INVALID_DEVICE_STATE);

    World().ClearLog();
    ASSERT_EQ(KxPoSetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    log = World().Log();
    EXPECT_LT(At(log, "func:1 SET S0"), At(log, "func:1 SET D0"));
    EXPECT_LT(At(log, "func:1 SET D0"), log.size());
    EXPECT_EQ(KxPoDevicePowerState(IoGetAttachedDevice(child)), PowerDeviceD0);
    EXPECT_EQ(KxPoDevicePowerState(child), PowerDeviceD0);
    EXPECT_EQ(KxPoSystemPowerState(), PowerSystemWorking);
}

// refuseSleep makes FuncPower fail QUERY S3 at once. No SET S3 may follow, and S0 goes back to the
// devices that were queried. PowerSystemMaximum lies outside the valid range.
TEST_F(PnpTest, RefusedSleepQuerySendsWorkingToTheQueriedAndReportsTheRefusal) {
    PDEVICE_OBJECT bus = PlugBus(TwoChildren());
    World().refuseSleep = true;
    World().ClearLog();
    EXPECT_EQ(KxPoSetSystemPowerState(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KxPoSystemPowerState(), PowerSystemWorking);
    const auto log = World().Log();
    EXPECT_EQ(At(log, "func:1 SET S3"), log.size());
    EXPECT_EQ(At(log, "func:2 SET S3"), log.size());
    EXPECT_LT(At(log, "func:2 SET S0"), log.size());
    EXPECT_EQ(KxPoDevicePowerState(IoGetAttachedDevice(Child(bus, "2"))), PowerDeviceD0);
    EXPECT_EQ(KxPoSetSystemPowerState(PowerSystemMaximum), STATUS_INVALID_PARAMETER);
}

// The two status codes show which argument was rejected: the minor code for IRP_MN_POWER_SEQUENCE,
// and the state for PowerDeviceMaximum. A valid D2 request is left pending and reaches the PDO
// through BusPower.
TEST_F(PnpTest, PowerRequestsCheckTheirArguments) {
    PDEVICE_OBJECT bus = PlugBus({});
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    EXPECT_EQ(PoRequestPowerIrp(bus, IRP_MN_POWER_SEQUENCE, state, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER_2);
    state.DeviceState = PowerDeviceMaximum;
    EXPECT_EQ(PoRequestPowerIrp(bus, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER_3);
    state.DeviceState = PowerDeviceD2;
    EXPECT_EQ(PoRequestPowerIrp(bus, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr), STATUS_PENDING);
    EXPECT_EQ(KxPoDevicePowerState(bus), PowerDeviceD2) << "passed down by the bus to its PDO";
}

} // namespace
} // namespace kalix::nt::pnp_test
