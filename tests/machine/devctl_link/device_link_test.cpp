// The device link against Kalix16Drv on the machine: which devices Open keeps, which
// device a request reaches after Select, and requests that change the device.
#include <cstring>

#include "devctl/controller_model.h"
#include "devctl/device_link.h"
#include "host/standard_drivers.h"
#include "shared/device_interface.h"
#include "tests/machine/devctl_link/link_fixture.h"
#include "tests/machine/devctl_link/version_one_one_driver.h"

namespace kalix::devctl::test {
namespace {

using DeviceLinkMachineTest = LinkMachineTest;

// Opens with an expected version of 1.0 and keeps the single device. It then reads the driver
// version, settings and firmware text, applies new settings and latency, and maps and unmaps
// status block B. Finally it shows that a closed link fails.
TEST_F(DeviceLinkMachineTest, RequestsReadAndChangeTheDevice) {
    DeviceLink link;
    ASSERT_EQ(link.Open(kDeviceInterfaceClass, 1, 0), 1);
    // Open leaves current equal to the number of kept devices until Select is called.
    EXPECT_EQ(link.current, 1);
    link.Select(0);

    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_TRUE(link.QueryDriverVersion(major, minor));
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 6u);
    EXPECT_TRUE(link.ReadModeRegister());

    SettingsRecord record{};
    ASSERT_TRUE(link.GetSettings(&record));
    EXPECT_EQ(record.sampleRate, 44100u);
    EXPECT_EQ(record.firmwareRevision, 'A');
    EXPECT_EQ(record.firmwareMajor, 1);
    EXPECT_EQ(record.firmwareMinor, 20);
    VersionRecord firmware{};
    EXPECT_TRUE(GetFirmwareVersion(link, firmware));
    // Major 1, minor 20 and revision 'A' from the record give "1.20  (A)", with two spaces before
    // the parenthesis.
    EXPECT_STREQ(firmware.detailText, "1.20  (A)");

    record.sampleRate = 48000;
    record.outputSource[0] = 5;
    ASSERT_TRUE(link.ApplySettings(&record));
    SettingsRecord after{};
    ASSERT_TRUE(link.GetSettings(&after));
    EXPECT_EQ(after.sampleRate, 48000u);
    EXPECT_EQ(after.outputSource[0], 5);
    // The new sample rate reaches the simulated device's registers, not only the engine's copy.
    EXPECT_EQ(Device(0).Lock().registers.SamplingFrequency(), 48000u);

    EXPECT_EQ(link.GetLatency(), 256u);
    EXPECT_TRUE(link.SetLatency(128, 0));
    EXPECT_EQ(link.GetLatency(), 128u);

    uint64_t address = 0;
    uint64_t mapping = 0;
    ASSERT_TRUE(link.MapStatusBlockB(1, address, mapping));
    EXPECT_NE(address, 0u);
    EXPECT_NE(mapping, 0u);
    EXPECT_TRUE(link.MapStatusBlockB(0, address, mapping));

    link.CloseAll();
    EXPECT_FALSE(link.GetSettings(&record)) << "a closed link reaches no device";
}

// Applies a normalized record through the controller and the link, then waits until the device's
// output gains match. It also writes a firmware block and reads it back from the device's flash.
TEST_F(DeviceLinkMachineTest, VolumesReachTheDeviceAsCodecFrames) {
    DeviceLink link;
    ASSERT_TRUE(link.EnsureOpen());
    link.Select(0);
    QELController controller;
    controller.SetSink(SendToDeviceLink, &link);

    SettingsRecord record{};
    ASSERT_TRUE(link.GetSettings(&record));
    record.channels[2] = {40, 0};
    record.channels[6] = {90, 1};
    record.latency = 512;
    NormalizeRecord(record);
    ApplyRecord(link, controller, record);
    EXPECT_EQ(link.GetLatency(), 512u);
    const auto gains = [&] {
        auto access = Device(0).Lock();
        return std::make_pair(access.registers.OutputGain(2), access.registers.OutputGain(6));
    };
    // StepOutUntil advances device 0 until the predicate holds. Channel 2 reaches gain 40, and
    // channel 6, whose second field is 1, reaches 0 despite its volume of 90.
    EXPECT_TRUE(StepOutUntil(0, [&] { return gains() == std::make_pair<uint8_t, uint8_t>(40, 0); }))
        << "gains " << int(gains().first) << ", " << int(gains().second);
    // Channel 0 was not changed and keeps gain 127.
    EXPECT_EQ(Device(0).Lock().registers.OutputGain(0), 127);

    uint8_t block[64];
    for (int i = 0; i < 64; ++i) {
        block[i] = static_cast<uint8_t>(0xC0 ^ i);
    }
    EXPECT_TRUE(link.WriteFirmwareBlock(64, block, 95));
    sim::DeviceRegisters::FlashBlock flash{};
    ASSERT_TRUE(Device(0).Lock().registers.ReadFlashBlock(95, flash));
    EXPECT_EQ(std::memcmp(flash.data(), block, sizeof block), 0);

    // The sink is cleared before the link closes, so the controller holds no pointer to it.
    controller.SetSink(nullptr, nullptr);
    link.CloseAll();
}

class TwoDeviceLinkTest : public LinkMachineTest {
protected:
    int DeviceCount() const override { return 2; }
};

// With two devices, Open sets current to 2. Select(0) gives 1 and Select(1) gives 0, while an
// out-of-range Select(5) gives 1, the same as Select(0). A latency set on one device is not seen
// on the other.
TEST_F(TwoDeviceLinkTest, SelectAddressesEachDevice) {
    DeviceLink link;
    ASSERT_EQ(link.Open(kDeviceInterfaceClass, 1, 0), 2);
    EXPECT_EQ(link.current, 2);
    link.Select(0);
    EXPECT_EQ(link.current, 1);
    ASSERT_TRUE(link.SetLatency(64, 1));
    link.Select(1);
    EXPECT_EQ(link.current, 0);
    EXPECT_EQ(link.GetLatency(), 256u) << "the first device kept its latency";
    link.Select(5);
    EXPECT_EQ(link.current, 1);
    EXPECT_EQ(link.GetLatency(), 64u);
    link.CloseAll();
    EXPECT_EQ(link.count, 0);
}

class NewerDriverTest : public LinkMachineTest {
protected:
    // Every standard driver is swapped for the version 1.1 module and its setup class, so each
    // device answers 1.1.
    std::vector<host::MachineDriver> Drivers() const override {
        std::vector<host::MachineDriver> drivers = host::StandardDrivers();
        for (host::MachineDriver& driver : drivers) {
            driver.module = &kVersionOneOneModule;
            driver.classGuid = kVersionOneOneSetupClass;
        }
        return drivers;
    }
};

TEST_F(NewerDriverTest, ADeviceAnsweringVersionOneOneIsClosedAndNotCounted) {
    const VersionOneOneCounts before = VersionOneOneOpens();
    DeviceLink link;
    EXPECT_EQ(link.Open(kDeviceInterfaceClass, 1, 0), 0);
    EXPECT_FALSE(link.EnsureOpen());
    const VersionOneOneCounts after = VersionOneOneOpens();
    EXPECT_EQ(after.creates - before.creates, 2) << "Open and EnsureOpen each tried the device";
    EXPECT_EQ(after.closes - before.closes, 2) << "and closed it again";
    EXPECT_EQ(link.handles[0], nullptr);

    EXPECT_EQ(link.Open(kDeviceInterfaceClass, 1, 1), 1) << "a caller expecting 1.1 keeps it";
    link.CloseAll();
}

} // namespace
} // namespace kalix::devctl::test
