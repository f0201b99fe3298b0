/*
 * Builds and tears down the machine for each driver shell test. Boot starts the emulated kernel in
 * a fresh temporary state folder and gives it a registry store opened in that folder. It then
 * resets the fake engine, registers Kalix16Drv and the test child driver under one class GUID, and
 * only then starts the Plug and Play manager. TearDown works in reverse and checks that no device
 * object, handle, live engine or pool block is left. The other helpers plug root devices, walk a
 * PDO's attached stack up to the driver's own device, and send hand-built requests or power
 * requests and wait for their answers.
 */
#include "tests/machine/driver_shell/driver_shell_fixture.h"

#include <filesystem>
#include <random>

#include "engine/driver/driver_module.h"
#include "platform/nt/power_manager.h"
#include "tests/machine/driver_shell/fake_engine_binding.h"
#include "tests/machine/support/test_child_driver.h"

namespace kalix::driver_shell_test {

namespace {

// Class GUID given both to Kalix16Drv's driver database entry and to the test child driver install
// in Boot.
constexpr GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Completion record for RequestPower: the callback stores the final status and then signals the
// event the requester waits on. It lives on the requester's stack, so the wait has to finish
// before RequestPower returns.
struct PowerAnswer {
    KEVENT done;
    NTSTATUS status;
};

// Power completion callback; context is the PowerAnswer passed to PoRequestPowerIrp. The status is
// written before the event is set, so the waiter only reads it once it is final.
void PowerAnswered(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    auto* answer = static_cast<PowerAnswer*>(context);
    answer->status = ioStatus->Status;
    KeSetEvent(&answer->done, IO_NO_INCREMENT, FALSE);
}

} // namespace

void DriverShellTest::Boot(ULONG major, ULONG minor) {
    std::random_device random;
    // A random suffix gives each test its own folder, for example kx-driver-shell-2840193 under
    // the temp directory, so one test's registry and state are never seen by another.
    folder_ =
        (std::filesystem::temp_directory_path() / ("kx-driver-shell-" + std::to_string(random()))).string();
    std::filesystem::create_directories(folder_);
    KxKernelConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    config.osMajor = major;
    config.osMinor = minor;
    std::string error;
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
    kalix::registry::RegStatus status;
    std::string message;
    // The store is kept in the test's folder, so the remove_all in TearDown deletes it along with
    // everything else.
    store_ = kalix::registry::Store::Open(folder_ + "/registry.db", status, message);
    ASSERT_NE(store_, nullptr) << message;
    KxKernelSetRegistryStore(store_.get());
    // Counters are zeroed before any device is plugged, so each test counts only its own creates,
    // releases and saves.
    ResetFakeEngine();
    KxRegisterDriverModule(&kKalix16DrvModule);
    ASSERT_EQ(KxPnpAddDriverDatabaseEntry(kRootHardwareId, kKalix16DrvModule.serviceName, kMediaClass),
              STATUS_SUCCESS);
    ASSERT_EQ(test_child::InstallTestChildDriver(kMediaClass), STATUS_SUCCESS);
    // Started after every driver and database entry is in place, so devices plugged afterwards
    // find their drivers.
    ASSERT_EQ(KxPnpManagerStart(), STATUS_SUCCESS);
}

void DriverShellTest::TearDown() {
    // If Boot failed before the kernel was running, there is nothing to stop and no checks to
    // make.
    if (!KxKernelRunning()) {
        return;
    }
    // Allocation faults a test left set are cleared first, so the teardown's own allocations
    // succeed.
    KxVerifierClearAllocationFaults();
    // Stopping the manager removes the devices; the two checks that follow then expect both
    // drivers to be unloaded.
    KxPnpManagerStop();
    UnloadUpperFilter(&filter_);
    EXPECT_EQ(KxFindLoadedDriver(kKalix16DrvModule.serviceName), nullptr);
    EXPECT_EQ(KxFindLoadedDriver(test_child::kTestChildService), nullptr);
    KxUnregisterDriverModule(&kKalix16DrvModule);
    test_child::UninstallTestChildDriver();
    EXPECT_EQ(Fake().live, 0u) << "an engine was left running";
    EXPECT_EQ(KxDeviceObjectCount(), 0u);
    EXPECT_EQ(KxKernelHandleCount(), 0u);
    // The store is detached before shutdown and destroyed only afterwards, so the kernel never
    // points at a freed store.
    KxKernelSetRegistryStore(nullptr);
    EXPECT_EQ(KxKernelShutdown(), 0u) << "pool blocks left at shutdown";
    store_.reset();
    std::error_code ignored;
    // Errors are ignored, so a file that cannot be deleted does not fail the test.
    std::filesystem::remove_all(folder_, ignored);
}

PDEVICE_OBJECT DriverShellTest::Plug(const char* instanceId) {
    PDEVICE_OBJECT pdo = nullptr;
    // The PDO stays null if the add fails, and MainDevice and Main then return null for it.
    EXPECT_EQ(KxPnpAddRootDevice(kRootHardwareId, instanceId, &pdo), STATUS_SUCCESS);
    return pdo;
}

KxPnpDeviceInfo DriverShellTest::Info(PDEVICE_OBJECT pdo) {
    KxPnpDeviceInfo info;
    EXPECT_TRUE(KxPnpQueryDevice(pdo, &info));
    return info;
}

PDEVICE_OBJECT DriverShellTest::MainDevice(PDEVICE_OBJECT pdo) {
    // Walks upward from the PDO through AttachedDevice, so an upper filter above the driver's
    // device is passed over. The first device whose driver object belongs to Kalix16Drv's module
    // is returned.
    for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice) {
        if (KxDriverModuleOf(device->DriverObject) == &kKalix16DrvModule) {
            return device;
        }
    }
    return nullptr;
}

MAIN_DEVICE_EXTENSION* DriverShellTest::Main(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = MainDevice(pdo);
    return device != nullptr ? static_cast<MAIN_DEVICE_EXTENSION*>(device->DeviceExtension) : nullptr;
}

std::vector<PDEVICE_OBJECT> DriverShellTest::Children(PDEVICE_OBJECT pdo) {
    return Info(pdo).childPdos;
}

IrpAnswer DriverShellTest::Send(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                                const std::function<void(PIO_STACK_LOCATION)>& fill, NTSTATUS status,
                                ULONG_PTR information) {
    // Gets one stack location per device in target's stack; the next location is the one target
    // reads.
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) {
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    // Prefilled the way the PnP manager does it, so a request that no driver handles comes back
    // with STATUS_NOT_SUPPORTED by default.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (fill) {
        fill(next);
    }
    IrpAnswer answer{};
    // Information is read only after the wait, because a driver may return a pointer there, as the
    // bus relations answer does.
    answer.status = KxCallDriverAndWait(target, irp);
    answer.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return answer;
}

NTSTATUS DriverShellTest::RequestPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state) {
    PowerAnswer answer{};
    KeInitializeEvent(&answer.done, NotificationEvent, FALSE);
    // Any status other than STATUS_PENDING is returned at once without waiting for the callback,
    // for example STATUS_INSUFFICIENT_RESOURCES when the power context cannot be allocated.
    const NTSTATUS status = PoRequestPowerIrp(device, minor, state, PowerAnswered, &answer, nullptr);
    if (status != STATUS_PENDING) {
        return status;
    }
    KeWaitForSingleObject(&answer.done, Executive, KernelMode, FALSE, nullptr);
    return answer.status;
}

} // namespace kalix::driver_shell_test
