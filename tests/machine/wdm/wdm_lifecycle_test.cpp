// Kalix16Wdm's life on the machine: a start without the engine's interface, the service
// that will not unload while it serves a device, unplug and replug, sleep and wake.
#include "host/standard_drivers.h"
#include "platform/nt/kernel.h"
#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"
#include "platform/nt/verifier.h"
#include "tests/machine/wdm/wdm_fixture.h"
#include "wdm/driver_module.h"

namespace kalix::wdm_test {
namespace {

constexpr const char* kService = "KALIX16WDM_01";
const ULONG kTags[] = {KX_TAG("PcCr"), KX_TAG("PcDv"), KX_TAG("PcPt"), KX_TAG("PcFo"),
                       KX_TAG("PcRq"), KX_TAG("PcSg"), KX_TAG("PcDm")};

// Kalix16Wdm's device on the child of device `index`.
PDEVICE_OBJECT WdmDevice(host::Machine& machine, int index) {
    KxPnpDeviceInfo usb;
    // Returns null when the query fails or the device does not have exactly one child. Callers
    // therefore assert on the result.
    if (!KxPnpQueryDevice(machine.Device(index).Pdo(), &usb) || usb.childPdos.size() != 1) {
        return nullptr;
    }
    // The driver's device is the object attached on top of the child PDO.
    return usb.childPdos[0]->AttachedDevice;
}

TEST_F(WdmTest, StartWithoutTheEngineInterfaceFails) {
    // The same hardware id on a device whose bus offers no direct-call interface.
    PDEVICE_OBJECT pdo = nullptr;
    // Adding a root device with the same hardware id makes PnP load the same service, but with no
    // engine below it to provide the interface.
    ASSERT_EQ(KxPnpAddRootDevice(kKalix16WdmHardwareId, "0077", &pdo), STATUS_SUCCESS);
    KxPnpDeviceInfo info;
    ASSERT_TRUE(KxPnpQueryDevice(pdo, &info));
    EXPECT_EQ(info.service, kService);
    EXPECT_EQ(info.state, KxPnpDeviceState::StartFailed);
    EXPECT_EQ(pdo->AttachedDevice, nullptr) << "the failed start's removal took the adapter device away";
    // Twelve audio interfaces is the count the machine's real child registers; the other tests use
    // it as their baseline.
    EXPECT_EQ(Names(KSCATEGORY_AUDIO).size(), 12u) << "the real child's filters are untouched";
    ASSERT_EQ(KxPnpRemoveRootDevice(pdo), STATUS_SUCCESS);
}

TEST_F(WdmTest, TheServiceStaysLoadedWhileItServesItsDevice) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KALIX16WDM_01");
    // Unloading is refused while the driver still serves a device. The checks that follow show it
    // stayed loaded and still opens filters.
    EXPECT_EQ(ZwUnloadDriver(&path), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_NE(KxFindLoadedDriver(kService), nullptr);
    EXPECT_EQ(Names(KSCATEGORY_AUDIO).size(), 12u);
    ks_client::KsFile wave;
    OpenFilter("QEL_Wave1", wave);
}

TEST_F(WdmTest, UnplugAndReplugUnloadAndReloadTheModule) {
    {
        // A filter open at unplug goes with its device.
        ks_client::KsFile mixer;
        OpenFilter("QEL_Mixer2", mixer);
        mixer.Close();
    }
    // Device 0 is the only device served by this service, so unplugging it is expected to unload
    // the driver.
    machine_->UnplugDevice(0);
    EXPECT_EQ(KxFindLoadedDriver(kService), nullptr) << "unloaded with its last device";
    EXPECT_TRUE(KxKernelLogContains("WDM DriverUnload >>>>>>"));
    EXPECT_TRUE(KxKernelLogContains("PnP: unloaded Kalix16Wdm, 0 pool blocks left"));
    // Every tag in kTags must drop to zero outstanding blocks once the module is gone.
    for (ULONG tag : kTags) {
        EXPECT_EQ(KxPoolOutstanding(tag), 0u);
    }
    EXPECT_TRUE(Names(KSCATEGORY_AUDIO).empty());

    // Replugging must load the module again and register the same twelve filters.
    ASSERT_TRUE(machine_->PlugDeviceBack(0));
    EXPECT_NE(KxFindLoadedDriver(kService), nullptr) << "loaded again";
    EXPECT_EQ(Names(KSCATEGORY_AUDIO).size(), 12u);
    ks_client::KsFile wave;
    OpenFilter("QEL_Wave6", wave);
}

TEST_F(WdmTest, AStartThatRunsOutOfMemoryLeavesNothingBehind) {
    // Adapter device, name buffer and miniports, ports, the DMA channel of a wave miniport.
    for (ULONG tag : {KX_TAG("PcDv"), KX_TAG("PcCr"), KX_TAG("PcPt"), KX_TAG("PcDm")}) {
        char text[5];
        KxTagText(tag, text);
        SCOPED_TRACE(text);
        machine_->UnplugDevice(0);
        // The fault is armed only between unplug and replug, so the failure hits the start itself.
        KxVerifierFailTag(tag, true);
        ASSERT_TRUE(machine_->PlugDeviceBack(0));
        // Faults are cleared before any inspection, so the queries and the next iteration are not
        // affected.
        KxVerifierClearAllocationFaults();
        KxPnpDeviceInfo usb;
        ASSERT_TRUE(KxPnpQueryDevice(machine_->Device(0).Pdo(), &usb));
        ASSERT_EQ(usb.childPdos.size(), 1u);
        KxPnpDeviceInfo child;
        ASSERT_TRUE(KxPnpQueryDevice(usb.childPdos[0], &child));
        // The child exists but never reached Started.
        EXPECT_NE(child.state, KxPnpDeviceState::Started);
        EXPECT_TRUE(Names(KSCATEGORY_AUDIO).empty());
        EXPECT_EQ(KxFindLoadedDriver(kService), nullptr) << "no device left to serve";
        for (ULONG leftover : kTags) {
            EXPECT_EQ(KxPoolOutstanding(leftover), 0u);
        }
    }
    // A last replug with no faults shows that a normal start still works after the failed ones.
    machine_->UnplugDevice(0);
    ASSERT_TRUE(machine_->PlugDeviceBack(0));
    EXPECT_EQ(Names(KSCATEGORY_AUDIO).size(), 12u);
}

TEST_F(WdmTest, SleepReachesTheWaveMiniportsAndStopsTheEngine) {
    PDEVICE_OBJECT wdm = WdmDevice(*machine_, 0);
    ASSERT_NE(wdm, nullptr);
    EngineFigures figures;
    ASSERT_TRUE(host::ReadEngineFigures(machine_->Device(0).Pdo(), &figures));
    // The engine must be streaming before sleep, or the check after D3 would prove nothing.
    ASSERT_TRUE(figures.streaming);

    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    // Sleep must take the driver's own device to D3, not only the bus device.
    EXPECT_EQ(KxPoDevicePowerState(wdm), PowerDeviceD3);
    ASSERT_TRUE(host::ReadEngineFigures(machine_->Device(0).Pdo(), &figures));
    EXPECT_FALSE(figures.streaming) << "D3 told the engine to stop streaming";

    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(KxPoDevicePowerState(wdm), PowerDeviceD0);
    // Waking back to D0 keeps all twelve filters registered.
    EXPECT_EQ(Names(KSCATEGORY_AUDIO).size(), 12u);
}

} // namespace
} // namespace kalix::wdm_test
