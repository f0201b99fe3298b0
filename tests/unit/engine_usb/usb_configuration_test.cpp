/*
 * Tests how the engine reads descriptors and selects configurations and interfaces against the
 * scripted device. Get-descriptor answers that are short, wrongly typed or failed are retried.
 * Configuration lengths that disagree are refused. Pipes are collected in interface-number order
 * up to USB_MAX_PIPES. A failed interface selection empties that interface's entry.
 */
#include "tests/unit/engine_usb/scripted_usb_device.h"

namespace engine_usb_test {
namespace {

using UsbDescriptorTest = UsbScriptTest;
using UsbConfigurationTest = UsbScriptTest;

std::vector<uint8_t> DeviceDescriptorBytes(UCHAR type = USB_DEVICE_DESCRIPTOR_TYPE) {
    std::vector<uint8_t> bytes(18, 0);
    bytes[0] = 18;
    bytes[1] = type;
    // Byte 8 is the low byte of idVendor in a device descriptor, which the success check reads
    // back as 0x34.
    bytes[8] = 0x34;
    return bytes;
}

// Each get-descriptor request gets three attempts; only the full length of the right type counts.
TEST_F(UsbDescriptorTest, RetriesShortOrWrongTypedAnswers) {
    const std::vector<uint8_t> configuration = ConfigurationBytes({{0, 0, 0}}, 1);
    const std::vector<uint8_t> fullDevice = DeviceDescriptorBytes();
    // The first 8 bytes of a valid descriptor make a short answer.
    const std::vector<uint8_t> shortDevice(fullDevice.begin(), fullDevice.begin() + 8);
    struct Case {
        const char* name;
        std::vector<UrbStep> deviceAttempts;
        NTSTATUS expected;
    };
    auto device = [](std::vector<uint8_t> reply) {
        return DescriptorStep("device descriptor", USB_DEVICE_DESCRIPTOR_TYPE, 18, std::move(reply));
    };
    // A stall or a vanished device counts as one of the three attempts, just as a wrong answer
    // does.
    const Case cases[] = {
        {"short, then right", {device(shortDevice), device(DeviceDescriptorBytes())}, STATUS_SUCCESS},
        {"wrong type twice, then right",
         {device(DeviceDescriptorBytes(2)), device(DeviceDescriptorBytes(2)),
          device(DeviceDescriptorBytes())},
         STATUS_SUCCESS},
        {"wrong type three times",
         {device(DeviceDescriptorBytes(2)), device(DeviceDescriptorBytes(4)),
          device(DeviceDescriptorBytes(2))},
         STATUS_DEVICE_DATA_ERROR},
        {"short three times",
         {device(shortDevice), device(shortDevice), device(shortDevice)},
         STATUS_DEVICE_DATA_ERROR},
        {"stall, gone, then right",
         {WithAnswer(device({}), Answer::Stall), WithAnswer(device({}), Answer::Gone),
          device(DeviceDescriptorBytes())},
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expect(c.deviceAttempts);
        // The configuration is read only after the device descriptor succeeds. On failure the
        // engine must send nothing more, which ExpectScriptDone confirms.
        if (c.expected == STATUS_SUCCESS) {
            Expect(
                {DescriptorStep("configuration header", USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, configuration),
                 DescriptorStep("configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                static_cast<ULONG>(configuration.size()), configuration)});
        }
        EXPECT_EQ(UsbReadDescriptors(&device_), c.expected);
        ExpectScriptDone();
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(device_.DeviceDescriptor.idVendor & 0xFF, 0x34);
            ASSERT_NE(device_.ConfigurationDescriptor, nullptr);
            EXPECT_EQ(device_.ConfigurationDescriptor->wTotalLength, configuration.size());
        }
    }
}

TEST_F(UsbDescriptorTest, RefusesConfigurationLengthsThatCannotBeTrusted) {
    std::vector<uint8_t> tooShort = ConfigurationBytes({}, 0);
    // The header's total length claims 8 bytes, less than the 9-byte header itself.
    tooShort[2] = 8;
    const std::vector<uint8_t> announced = ConfigurationBytes({{0, 0, 1}}, 1);
    std::vector<uint8_t> changed = announced;
    // announced is 9 + 9 + 7 = 25 bytes, so changed claims 18 while being read at 25.
    changed[2] = static_cast<uint8_t>(changed[2] - 7); // claims less than it was read with

    Expect({DescriptorStep("device", USB_DEVICE_DESCRIPTOR_TYPE, 18, DeviceDescriptorBytes()),
            DescriptorStep("header below 9", USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, tooShort)});
    EXPECT_EQ(UsbReadDescriptors(&device_), STATUS_DEVICE_DATA_ERROR);
    Expect({DescriptorStep("device", USB_DEVICE_DESCRIPTOR_TYPE, 18, DeviceDescriptorBytes()),
            DescriptorStep("header", USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, announced),
            DescriptorStep("whole, with another length", USB_CONFIGURATION_DESCRIPTOR_TYPE,
                           static_cast<ULONG>(announced.size()), changed)});
    EXPECT_EQ(UsbReadDescriptors(&device_), STATUS_DEVICE_DATA_ERROR);
    // After the refusal no configuration descriptor is kept.
    EXPECT_EQ(device_.ConfigurationDescriptor, nullptr);
    ExpectScriptDone();
}

// Interfaces numbered with a gap and listed out of order; 36 pipes in all.
TEST_F(UsbConfigurationTest, KeepsTheFirstThirtyPipesInInterfaceOrder) {
    // The alternate-1 entry of interface 0 is not selected, so interfaces 0, 2 and 5 each give 12
    // pipes, and the count is capped at USB_MAX_PIPES.
    Configure(ConfigurationBytes({{2, 0, 12}, {0, 0, 12}, {0, 1, 3}, {5, 0, 12}}, 3));
    ASSERT_EQ(device_.InterfaceCount, 3u);
    EXPECT_EQ(device_.Interfaces[0]->InterfaceNumber, 0);
    EXPECT_EQ(device_.Interfaces[1]->InterfaceNumber, 2);
    EXPECT_EQ(device_.Interfaces[2]->InterfaceNumber, 5);
    ASSERT_EQ(device_.PipeCount, USB_MAX_PIPES);
    for (ULONG i = 0; i < USB_MAX_PIPES; ++i) {
        // Pipes 0 to 11 come from interface 0, 12 to 23 from interface 2 and the rest from
        // interface 5. For example, pipe 25 is 0x80 | 0x50 | 1 = 0xD1.
        const UCHAR interfaceNumber = i < 12 ? 0 : i < 24 ? 2 : 5;
        EXPECT_EQ(device_.Pipes[i]->EndpointAddress, 0x80 | interfaceNumber << 4 | (i % 12)) << "pipe " << i;
    }
}

TEST_F(UsbConfigurationTest, SelectInterfaceReplacesTheEntryOrEmptiesItOnFailure) {
    // Only interface 2 has an endpoint in its alternate 0, so one pipe is present after
    // configuration.
    Configure(ConfigurationBytes({{0, 0, 0}, {0, 1, 1}, {1, 0, 0}, {1, 1, 1}, {2, 0, 1}}, 3));
    EXPECT_EQ(device_.PipeCount, 1u);

    // Interface 0 moves to alternate 1. Interface 1's alternate 1 stalls, and it is selected back
    // to alternate 0.
    Expect({SelectInterfaceStep(0, 1), SelectInterfaceStep(1, 1, Answer::Stall), SelectInterfaceStep(1, 0)});
    EXPECT_EQ(SelectStreamingAlternates(&device_), STATUS_SUCCESS);
    ExpectScriptDone();
    ASSERT_EQ(device_.PipeCount, 2u);
    EXPECT_EQ(device_.Pipes[0]->EndpointAddress, 0x80);
    // 0x80 is interface 0, pipe 0 and 0xA0 is interface 2, pipe 0. Interface 1 contributes none.
    EXPECT_EQ(device_.Pipes[1]->EndpointAddress, 0xA0);
    EXPECT_EQ(device_.Interfaces[1]->AlternateSetting, 0);

    Expect({SelectInterfaceStep(2, 0, Answer::Gone)});
    // A vanished device gives STATUS_DEVICE_NOT_CONNECTED. The entry keeps its interface number
    // but loses its pipes, dropping the count from 2 to 1.
    EXPECT_EQ(UsbSelectInterface(&device_, 2, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(device_.Interfaces[2]->NumberOfPipes, 0u);
    EXPECT_EQ(device_.Interfaces[2]->InterfaceNumber, 2);
    ASSERT_EQ(device_.PipeCount, 1u);

    // Alternate 7 does not appear in the descriptor and is refused without a URB.
    EXPECT_EQ(UsbSelectInterface(&device_, 2, 7), STATUS_INVALID_PARAMETER);
    streams_.streamObjects = true;
    // With stream objects present, the alternates are not touched and no URB is sent.
    EXPECT_EQ(SelectStreamingAlternates(&device_), STATUS_INVALID_PARAMETER);
    ExpectScriptDone();
}

TEST_F(UsbConfigurationTest, NeedsDescriptorAndHandle) {
    // Both calls are refused with STATUS_DEVICE_DOES_NOT_EXIST before any descriptor has been read
    // and without reaching the device.
    EXPECT_EQ(UsbSelectConfiguration(&device_), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(UsbSelectInterface(&device_, 0, 1), STATUS_DEVICE_DOES_NOT_EXIST);
    ExpectScriptDone();
}

} // namespace
} // namespace engine_usb_test
