// Fixture of the driver shell tests: a started kernel (virtual clock) with a registry
// store and the Plug and Play manager, Kalix16Drv in the driver catalogue for a root
// hardware id (the root device stands in for the USB device), the test child driver for
// the child's id, and the stand-in engine binding. Teardown stops the manager and must
// find no device, handle or pool block left.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/driver/device_extension.h"
#include "platform/nt/pnp_manager.h"
#include "platform/registry/registry_store.h"
#include "tests/machine/driver_shell/upper_filter.h"

namespace kalix::driver_shell_test {

inline constexpr const char* kRootHardwareId = "ROOT\\KALIX16TEST";

struct IrpAnswer {
    NTSTATUS status;
    ULONG_PTR information;
};

class DriverShellTest : public ::testing::Test {
protected:
    void SetUp() override { Boot(10, 0); }
    void TearDown() override;

    // Starts the kernel reporting Windows `major`.`minor` and everything on it.
    void Boot(ULONG major, ULONG minor);
    // Plugs in a root device for Kalix16Drv; returns its PDO.
    PDEVICE_OBJECT Plug(const char* instanceId = "0000");
    KxPnpDeviceInfo Info(PDEVICE_OBJECT pdo);

    // Kalix16Drv's main device on the stack of `pdo` (null when there is none).
    static PDEVICE_OBJECT MainDevice(PDEVICE_OBJECT pdo);
    static MAIN_DEVICE_EXTENSION* Main(PDEVICE_OBJECT pdo);
    // The PDOs the PnP manager holds as children of `pdo`.
    std::vector<PDEVICE_OBJECT> Children(PDEVICE_OBJECT pdo);

    // Sends a request built as the PnP manager builds them (Status STATUS_NOT_SUPPORTED
    // unless `status` says otherwise) to `target`, waits for it and frees it.
    static IrpAnswer Send(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                          const std::function<void(PIO_STACK_LOCATION)>& fill = {},
                          NTSTATUS status = STATUS_NOT_SUPPORTED, ULONG_PTR information = 0);
    // Requests a power request with PoRequestPowerIrp and waits for its status.
    static NTSTATUS RequestPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state);

    std::string folder_;
    std::unique_ptr<kalix::registry::Store> store_;
    UpperFilter filter_;
};

} // namespace kalix::driver_shell_test
