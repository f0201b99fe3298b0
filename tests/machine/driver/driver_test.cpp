// Kalix16Drv as the machine runs it: Plug and Play loads it for a simulated Kalix16, the
// engine streams from device start, the test child driver stands in for the WDM audio
// driver on the child device, and the device stops, sleeps and leaves as Windows would
// make it (stepped pacing, virtual clock).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/driver/device_extension.h"
#include "engine/driver/engine_binding.h"
#include "engine/packing/packet_layout.h"
#include "engine/stream/stream_engine.h"
#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_manager.h"
#include "platform/nt/power_manager.h"
#include "shared/device_interface.h"
#include "tests/machine/support/test_child_driver.h"

namespace {

using namespace kalix::test_child;

// Setup class given to the test child driver's entry in the machine's driver list, next to its
// hardware id.
constexpr GUID kMediaClass{0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Boots a machine with the standard drivers plus the test child driver, then works on device 0. A
// test that unplugs device 0 must not use pdo_ afterwards.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so folder_ takes the created directory's
        // real name.
        char pattern[] = "/tmp/kalix16-driver-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        kalix::host::MachineConfig config;
        config.stateFolder = folder_;
        config.pacing = kalix::host::Pacing::Stepped;
        config.clock = KxClockKind::Virtual;
        config.drivers = kalix::host::StandardDrivers();
        // Without this entry no test child driver loads for the child device, so
        // StartedTestChildren, and with it OnlyChild, finds nothing.
        config.drivers.push_back({&kTestChildModule, {kTestChildHardwareId}, kMediaClass});
        std::string error;
        machine_ = kalix::host::Machine::Boot(config, error);
        ASSERT_NE(machine_, nullptr) << error;
        pdo_ = machine_->Device(0).Pdo();
    }

    void TearDown() override {
        if (machine_) {
            // Shutdown returns the count of pool blocks still outstanding. The second check
            // narrows that to blocks charged to Kalix16Drv.
            EXPECT_EQ(machine_->Shutdown(), 0u);
            EXPECT_EQ(KxPoolOutstandingForDriver("Kalix16Drv"), 0u);
        }
        std::filesystem::remove_all(folder_);
    }

    kalix::sim::Kalix16OnBus& Device() { return machine_->Device(0); }
    // A device the PnP manager can no longer look up is reported as Removed, so tests can check a
    // PDO after it is gone.
    KxPnpDeviceState StateOf(PDEVICE_OBJECT pdo) {
        KxPnpDeviceInfo info;
        return KxPnpQueryDevice(pdo, &info) ? info.state : KxPnpDeviceState::Removed;
    }
    // Returns nullptr both for no child and for several children, so a single ASSERT_NE rejects
    // both cases.
    PDEVICE_OBJECT OnlyChild() {
        auto children = StartedTestChildren();
        return children.size() == 1 ? children[0] : nullptr;
    }
    MAIN_DEVICE_EXTENSION* MainExtension() {
        // Assumes the driver's device sits directly on the PDO. Any filter attached in between
        // would change what this reads.
        return static_cast<MAIN_DEVICE_EXTENSION*>(pdo_->AttachedDevice->DeviceExtension);
    }

    std::string folder_;
    std::unique_ptr<kalix::host::Machine> machine_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(DriverTest, DeviceStartStreamsSilenceAndServesTheChild) {
    ASSERT_EQ(StateOf(pdo_), KxPnpDeviceState::Started);
    EXPECT_EQ(KxEnumerateDeviceInterfaces(kalix::kDeviceInterfaceClass).size(), 1u);

    STREAM_ENGINE* se = EngineBindingFindEngine(pdo_);
    ASSERT_NE(se, nullptr);
    // Each audio endpoint holds one request per configured IRP buffer, while MIDI in keeps exactly
    // one request queued.
    const ULONG depth = se->engine->settings.irpBuffers;
    EXPECT_EQ(Device().Queued(kalix::sim::kAudioOutEndpoint), depth);
    EXPECT_EQ(Device().Queued(kalix::sim::kAudioInEndpoint), depth);
    EXPECT_EQ(Device().Queued(kalix::sim::kMidiInEndpoint), 1u);
    // No client yet: every packet in flight is silence with the filler control bytes.
    for (ULONG request = 0; request < depth; ++request) {
        for (ULONG packet = 0; packet < depth; ++packet) {
            // Only the first depth packets of each buffer are checked. For example, with depth 4,
            // request 2 packet 3 starts at outBuffers[2] + 3 * STREAM_OUT_PACKET_BYTES.
            const UCHAR* bytes = se->outBuffers[request] + packet * STREAM_OUT_PACKET_BYTES;
            EXPECT_EQ(bytes[OUT_MIDI_SLOT_FIRST], MIDI_FILLER);
            EXPECT_EQ(bytes[OUT_CODEC_SLOT_FIRST], CODEC_FILLER);
            EXPECT_EQ(bytes[OUT_MIDI_SLOT_SECOND], MIDI_FILLER);
            EXPECT_EQ(bytes[OUT_CODEC_SLOT_SECOND], CODEC_FILLER);
        }
    }

    // The child got both interfaces on its start, and its period callbacks run.
    PDEVICE_OBJECT child = OnlyChild();
    ASSERT_NE(child, nullptr);
    const TestChildInterfaces interfaces = TestChildInterfacesOf(child);
    EXPECT_EQ(interfaces.directCallStatus, STATUS_SUCCESS);
    EXPECT_TRUE(interfaces.holdsDirectCall);
    EXPECT_EQ(interfaces.busStatus, STATUS_SUCCESS);
    EXPECT_EQ(MainExtension()->interfaceReferenceCount, 1);
    RegisterCountingCallback(child, 1, 0, 2);
    RegisterCountingCallback(child, 0, 0, 0);
    // Eight paired IN and OUT completions give the registered callbacks periods to run. The OUT
    // queue count afterwards shows that each completed transfer was resubmitted.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(Device().StepIn(), STATUS_SUCCESS);
        ASSERT_EQ(Device().StepOut(), STATUS_SUCCESS);
    }
    EXPECT_GT(TestChildPeriodCalls(child), 0u);
    // The MIDI slots carry filler, and filler must not be forwarded as MIDI data.
    EXPECT_TRUE(Device().Device().TakeMidiOut().empty()) << "filler bytes reached the MIDI output";
    EXPECT_EQ(Device().Queued(kalix::sim::kAudioOutEndpoint), depth);
}

TEST_F(DriverTest, QueryStopWaitsForTheChildAndARestartLoadsTheSavedSettings) {
    PDEVICE_OBJECT child = OnlyChild();
    ASSERT_NE(child, nullptr);
    // The first query-stop fails because the child still holds its interface reference. The device
    // stays Started until ReleaseTestChildInterface drops it.
    EXPECT_EQ(KxPnpQueryStopAndStop(pdo_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StateOf(pdo_), KxPnpDeviceState::Started);

    STREAM_ENGINE* se = EngineBindingFindEngine(pdo_);
    ASSERT_NE(se, nullptr);
    // The latency is set while the device is running and read back after the restart below. This
    // shows it was saved across the stop, not just kept in memory.
    EngineSetLatency(se, 256);
    ReleaseTestChildInterface(child);
    ASSERT_EQ(KxPnpQueryStopAndStop(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(pdo_), KxPnpDeviceState::Stopped);
    EXPECT_EQ(EngineBindingFindEngine(pdo_), nullptr);
    EXPECT_EQ(Device().Queued(kalix::sim::kAudioOutEndpoint), 0u);
    // A completed stop leaves nothing under these three tags. The engine and its transfers are
    // freed, not parked.
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel9")), 0u);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel6")), 0u);
    EXPECT_EQ(KxPoolOutstanding(KX_TAG("Qel5")), 0u);

    ASSERT_EQ(KxPnpRestartAfterStop(pdo_), STATUS_SUCCESS);
    // The restart builds a new engine, so the pointer is looked up again rather than reused.
    se = EngineBindingFindEngine(pdo_);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->engine->settings.latency, 256u);
    EXPECT_GT(Device().Queued(kalix::sim::kAudioOutEndpoint), 0u);
    EXPECT_EQ(StartedTestChildren().size(), 1u);
}

TEST_F(DriverTest, UnplugWhileStreamingRetiresEveryTransferAndReleasesOnce) {
    PDEVICE_OBJECT child = OnlyChild();
    ASSERT_NE(child, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Device().StepOut(), STATUS_SUCCESS);
        ASSERT_EQ(Device().StepIn(), STATUS_SUCCESS);
    }
    // Returns at all on the virtual clock only if the stop found every transfer retired
    // and did not sit out its timeouts.
    machine_->UnplugDevice(0);
    // Only the root bus device remains. Its list of child PDOs must be empty, because the Kalix16
    // was its only child.
    EXPECT_TRUE(KxPnpRootDevices().size() == 1);
    KxPnpDeviceInfo bus;
    ASSERT_TRUE(KxPnpQueryDevice(KxPnpRootDevices()[0], &bus));
    EXPECT_TRUE(bus.childPdos.empty());
    EXPECT_TRUE(StartedTestChildren().empty());
    EXPECT_TRUE(KxEnumerateDeviceInterfaces(kalix::kDeviceInterfaceClass).empty());
    for (ULONG tag : {KX_TAG("Qel9"), KX_TAG("Qel6"), KX_TAG("Qel5"), KX_TAG("Qel3")}) {
        EXPECT_EQ(KxPoolOutstanding(tag), 0u);
    }
    // The driver must unload once its last device leaves, or the plug below would reuse a stale
    // instance.
    EXPECT_EQ(KxFindLoadedDriver("KALIX16DRV"), nullptr) << "the driver stays loaded without devices";

    // A new device brings the driver back.
    ASSERT_EQ(machine_->PlugDevice(), 1);
    EXPECT_NE(EngineBindingFindEngine(machine_->Device(1).Pdo()), nullptr);
}

TEST_F(DriverTest, SleepAndWakeGoThroughD3AndBackToD0) {
    PDEVICE_OBJECT fdo = pdo_->AttachedDevice;
    // A system sleep must take the driver's device to D3 and record the system state in the
    // extension. Wake must restore D0 in both places.
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(KxPoDevicePowerState(fdo), PowerDeviceD3);
    EXPECT_EQ(MainExtension()->systemPowerState, static_cast<ULONG>(PowerSystemSleeping3));
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(KxPoDevicePowerState(fdo), PowerDeviceD0);
    EXPECT_EQ(MainExtension()->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
    // The engine was not told: it streams on.
    ASSERT_EQ(Device().StepOut(), STATUS_SUCCESS);
    EXPECT_NE(EngineBindingFindEngine(pdo_), nullptr);
}

} // namespace
