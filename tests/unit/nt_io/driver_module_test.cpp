// Loading, unloading and reloading driver modules, with their pool reports.
#include "tests/unit/nt_io/io_fixture.h"

namespace kalix::nt::io_test {
namespace {

// Its tag text is what the unload leak report is checked for in the kernel log.
constexpr ULONG kToyTag = KX_TAG("Toy1");

// What the toy driver saw and did; reset by each test.
struct ToyDriverState {
    int entries = 0;
    int unloads = 0;
    int reinitializations = 0;
    ULONG lastReinitializationCount = 0;
    std::u16string registryPath;
    std::u16string driverName;
    std::string runningDuringEntry;
    // Makes ToyUnload skip freeing the block, so unloading reports it as outstanding.
    bool leakOnUnload = false;
    // A failing status makes ToyEntry return before it allocates anything.
    NTSTATUS entryResult = STATUS_SUCCESS;
    PVOID block = nullptr;
    PDEVICE_OBJECT device = nullptr;
};
ToyDriverState g_toy;

// Length is in bytes, so it is divided by the WCHAR size. No terminator is needed.
std::u16string Text(PCUNICODE_STRING s) {
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

void ToyReinitialize(PDRIVER_OBJECT, PVOID, ULONG count) {
    g_toy.reinitializations++;
    g_toy.lastReinitializationCount = count;
}

void ToyUnload(PDRIVER_OBJECT driver) {
    g_toy.unloads++;
    if (g_toy.device != nullptr) {
        IoDeleteDevice(g_toy.device); // a legacy driver removes its own device
        g_toy.device = nullptr;
    }
    (void)driver;
    if (!g_toy.leakOnUnload && g_toy.block != nullptr) {
        ExFreePoolWithTag(g_toy.block, kToyTag);
        g_toy.block = nullptr;
    }
}

// Records what the loader passed. On success it leaves two pool items, the block and the device,
// and registers a reinitialization that the load runs once, with count 1.
NTSTATUS ToyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    g_toy.entries++;
    g_toy.registryPath = Text(registryPath);
    g_toy.driverName = Text(&driver->DriverName);
    const char* running = KxRunningDriver();
    g_toy.runningDuringEntry = running != nullptr ? running : "";
    if (!NT_SUCCESS(g_toy.entryResult)) {
        return g_toy.entryResult;
    }
    g_toy.block = ExAllocatePoolWithTag(NonPagedPool, 32, kToyTag);
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_toy.device);
    driver->DriverUnload = ToyUnload;
    IoRegisterDriverReinitialization(driver, ToyReinitialize, nullptr);
    return STATUS_SUCCESS;
}

const KxDriverModule kToy{"ToyDriver", "TOYDRV_01", ToyEntry};

class DriverModuleTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // g_toy is global, so counts from an earlier test must not carry over.
        g_toy = ToyDriverState{};
    }
};

TEST_F(DriverModuleTest, LoadRunsDriverEntryAsTheDriverAndUnloadReportsItsPool) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(KxLoadDriver(&kToy, &driver), STATUS_SUCCESS);
    EXPECT_EQ(g_toy.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TOYDRV_01");
    EXPECT_EQ(g_toy.driverName, u"\\Driver\\TOYDRV_01");
    EXPECT_EQ(g_toy.runningDuringEntry, "ToyDriver");
    EXPECT_EQ(g_toy.reinitializations, 1);
    EXPECT_EQ(g_toy.lastReinitializationCount, 1u);
    EXPECT_TRUE(store_->KeyExists("HKLM\\System\\CurrentControlSet\\Services\\TOYDRV_01"));
    // The lookup by service name ignores case.
    EXPECT_EQ(KxFindLoadedDriver("toydrv_01"), driver);
    EXPECT_EQ(KxDriverModuleOf(driver), &kToy);
    // The device and the block are the driver's.
    EXPECT_EQ(KxPoolOutstandingForDriver("ToyDriver"), 2u);
    EXPECT_EQ(KxLoadDriver(&kToy, nullptr), STATUS_IMAGE_ALREADY_LOADED);

    // Preset to 99 to show the unload overwrites it.
    SIZE_T outstanding = 99;
    EXPECT_EQ(KxUnloadDriver(driver, &outstanding), STATUS_SUCCESS);
    EXPECT_EQ(outstanding, 0u);
    EXPECT_EQ(g_toy.unloads, 1);
    EXPECT_EQ(KxFindLoadedDriver("TOYDRV_01"), nullptr);
}

TEST_F(DriverModuleTest, LeaksShowInTheUnloadReportAndTheModuleLoadsAgain) {
    g_toy.leakOnUnload = true;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(KxLoadDriver(&kToy, &driver), STATUS_SUCCESS);
    SIZE_T outstanding = 0;
    EXPECT_EQ(KxUnloadDriver(driver, &outstanding), STATUS_SUCCESS);
    // Only the block is outstanding, since ToyUnload still deletes the device.
    EXPECT_EQ(outstanding, 1u);
    EXPECT_TRUE(KxKernelLogContains("Toy1"));
    // Frees the leaked block so the pool is whole again before the reload.
    ExFreePoolWithTag(g_toy.block, kToyTag);

    g_toy.leakOnUnload = false;
    ASSERT_EQ(KxLoadDriver(&kToy, &driver), STATUS_SUCCESS);
    EXPECT_EQ(g_toy.entries, 2);
    EXPECT_EQ(KxUnloadDriver(driver, &outstanding), STATUS_SUCCESS);
    EXPECT_EQ(outstanding, 0u);
}

TEST_F(DriverModuleTest, FailedDriverEntryLeavesNothingLoaded) {
    g_toy.entryResult = STATUS_UNSUCCESSFUL;
    // Preset to a non-null value to show a failed load writes nullptr.
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_EQ(KxLoadDriver(&kToy, &driver), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(g_toy.unloads, 0);
    EXPECT_EQ(KxFindLoadedDriver("TOYDRV_01"), nullptr);
    g_toy.entryResult = STATUS_SUCCESS;
    ASSERT_EQ(KxLoadDriver(&kToy, &driver), STATUS_SUCCESS);
    EXPECT_EQ(KxUnloadDriver(driver, nullptr), STATUS_SUCCESS);
}

TEST_F(DriverModuleTest, ServicesLoadAndUnloadByRegistryPath) {
    UNICODE_STRING path =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TOYDRV_01");
    // Loading by registry path needs a registered module with that service name.
    EXPECT_EQ(ZwLoadDriver(&path), STATUS_OBJECT_NAME_NOT_FOUND); // no module registered yet
    KxRegisterDriverModule(&kToy);
    EXPECT_EQ(ZwLoadDriver(&path), STATUS_SUCCESS);
    EXPECT_EQ(ZwUnloadDriver(&path), STATUS_SUCCESS);
    EXPECT_EQ(ZwUnloadDriver(&path), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING elsewhere = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\Software\\TOYDRV_01");
    // A path outside the Services key is refused as an invalid name.
    EXPECT_EQ(ZwLoadDriver(&elsewhere), STATUS_OBJECT_NAME_INVALID);
    KxUnregisterDriverModule(&kToy);
    // Only the load through ZwLoadDriver ran the entry.
    EXPECT_EQ(g_toy.entries, 1);
}

// A Plug and Play driver (AddDevice set) is unloaded only after its devices are gone.
NTSTATUS PnpAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) {
    return STATUS_SUCCESS;
}
NTSTATUS PnpEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = PnpAddDevice;
    driver->DriverUnload = ToyUnload;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_toy.device);
    return STATUS_SUCCESS;
}

// The unload is refused while the device exists, and ToyUnload does not run. After the device is
// deleted, the same unload succeeds.
TEST_F(DriverModuleTest, PlugAndPlayDriverWithDevicesStaysLoaded) {
    const KxDriverModule pnp{"PnpToy", "PNPTOY", PnpEntry};
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(KxLoadDriver(&pnp, &driver), STATUS_SUCCESS);
    EXPECT_EQ(KxUnloadDriver(driver, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(g_toy.unloads, 0);
    IoDeleteDevice(g_toy.device);
    g_toy.device = nullptr;
    EXPECT_EQ(KxUnloadDriver(driver, nullptr), STATUS_SUCCESS);
}

} // namespace
} // namespace kalix::nt::io_test
