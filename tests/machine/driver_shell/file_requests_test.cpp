// Create, close, device control, cleanup and system control on both kinds of device.
#include "tests/machine/driver_shell/driver_shell_fixture.h"

namespace kalix::driver_shell_test {
namespace {

constexpr NTSTATUS kPriorStatus = STATUS_DEVICE_BUSY;

TEST_F(DriverShellTest, HandlesAreCountedAndTheRestGoesWhereItBelongs) {
    PDEVICE_OBJECT pdo = Plug();
    PDEVICE_OBJECT device = MainDevice(pdo);
    MAIN_DEVICE_EXTENSION* main = Main(pdo);
    EXPECT_EQ(Send(device, IRP_MJ_CREATE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(device, IRP_MJ_CREATE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(device, IRP_MJ_CLOSE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(main->openCount, 1);
    EXPECT_EQ(Send(device, IRP_MJ_DEVICE_CONTROL, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(main->removeLock.count, 1) << "the control request let go of the remove lock";
    // Passed down: the root PDO below refuses both.
    EXPECT_EQ(Send(device, IRP_MJ_CLEANUP, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Send(device, IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA).status,
              STATUS_INVALID_DEVICE_REQUEST);

    // The child has no stack below it and no handles of its own to count.
    PDEVICE_OBJECT child = Children(pdo).at(0);
    EXPECT_EQ(Send(child, IRP_MJ_CREATE, 0, {}, kPriorStatus).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(child, IRP_MJ_CLEANUP, 0, {}, kPriorStatus).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(child, IRP_MJ_CLOSE, 0, {}, kPriorStatus).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(child, IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA, {}, kPriorStatus).status,
              kPriorStatus);
    EXPECT_EQ(Send(child, IRP_MJ_DEVICE_CONTROL, 0, {}, kPriorStatus).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(main->openCount, 1);
}

} // namespace
} // namespace kalix::driver_shell_test
