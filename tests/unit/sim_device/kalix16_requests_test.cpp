// The simulated Kalix16's descriptors and control requests, byte for byte through the bus.
#include <gtest/gtest.h>

#include "tests/unit/sim_device/kalix16_fixture.h"

namespace sim_device_test {
namespace {

using kalix::sim::DeviceRegisters;
using usb_test::VendorRequest;

// Reads the device descriptor, then selects the default configuration, which puts every interface
// on alternate 0 and yields only the MIDI bulk pipe.
TEST_F(Kalix16Test, DescriptorsOfferTheEndpointsTheEngineScansFor) {
    USB_DEVICE_DESCRIPTOR descriptor{};
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, &descriptor, nullptr, sizeof(descriptor), nullptr);
    ASSERT_EQ(usb_test::SubmitUrb(pdo_, &urb), STATUS_SUCCESS);
    // The full device descriptor is 18 bytes, and all of them are returned.
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(descriptor.bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(descriptor.idVendor, kalix::sim::kKalix16VendorId);
    EXPECT_EQ(descriptor.idProduct, kalix::sim::kKalix16ProductId);
    EXPECT_EQ(descriptor.bNumConfigurations, 1);

    usb_test::SelectedConfiguration selected;
    ASSERT_EQ(usb_test::SelectDefaultConfiguration(pdo_, selected), STATUS_SUCCESS);
    EXPECT_EQ(Device().Configuration(), kalix::sim::kConfigurationValue);
    // Alternate 0 everywhere: only the MIDI pipe.
    ASSERT_EQ(selected.pipes.size(), 1u);
    EXPECT_EQ(selected.pipes[0].EndpointAddress, kalix::sim::kMidiInEndpoint);
    EXPECT_EQ(selected.pipes[0].PipeType, UsbdPipeTypeBulk);

    struct Case {
        UCHAR interfaceNumber;
        UCHAR endpoint;
        USHORT packet;
    };
    // Alternate 1 exposes one interrupt pipe per interface. Interface 0 gives OUT endpoint 5 with
    // 964-byte packets (20 frames of 48 bytes plus four slot bytes). Interface 1 gives IN endpoint
    // 6 with 1024-byte packets (16 frames of 64 bytes).
    for (const Case c : {Case{0, 0x05, 964}, Case{1, 0x86, 1024}}) {
        SCOPED_TRACE(c.interfaceNumber);
        std::vector<USBD_PIPE_INFORMATION> pipes;
        ASSERT_EQ(usb_test::SelectAlternate(pdo_, selected.handle, c.interfaceNumber, 1, 1, pipes),
                  STATUS_SUCCESS);
        ASSERT_EQ(pipes.size(), 1u);
        EXPECT_EQ(pipes[0].EndpointAddress, c.endpoint);
        EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeInterrupt);
        EXPECT_EQ(pipes[0].MaximumPacketSize, c.packet);
        EXPECT_EQ(Device().Alternate(c.interfaceNumber), 1);
    }
    std::vector<USBD_PIPE_INFORMATION> pipes;
    // Alternate 2 of interface 1 is refused, and the alternate already selected stays in force.
    EXPECT_FALSE(NT_SUCCESS(usb_test::SelectAlternate(pdo_, selected.handle, 1, 2, 1, pipes)));
    EXPECT_EQ(Device().Alternate(1), 1);
}

// The cases run in order against one device and depend on each other: each read checks the state
// left by the writes before it. Every refused request must stall.
TEST_F(Kalix16Test, VendorRequestsReadAndWriteTheRegisters) {
    struct Case {
        const char* name;
        USHORT function;
        bool in;
        UCHAR request;
        USHORT value;
        USHORT index;
        std::vector<UCHAR> data;
        NTSTATUS status;
        std::vector<UCHAR> answer; // IN only
    };
    // Register 0x49 is written only when wValue carries 0xFF in its high byte, and the low byte is
    // stored, so 0xFF32 stores 0x32. Mode select 0x41 takes wValue 0x0348 + mode with wIndex
    // 0x0101, for modes 0 to 7.
    const Case cases[] = {
        {"write mode register 0x32",
         URB_FUNCTION_VENDOR_DEVICE,
         false,
         0x49,
         0xFF32,
         0,
         {},
         STATUS_SUCCESS,
         {}},
        {"read it back", URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, {0}, STATUS_SUCCESS, {0x32}},
        {"write without the 0xFF00 marker",
         URB_FUNCTION_VENDOR_DEVICE,
         false,
         0x49,
         0x0077,
         0,
         {},
         STATUS_UNSUCCESSFUL,
         {}},
        {"register unchanged", URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, {0}, STATUS_SUCCESS, {0x32}},
        {"select mode 7",
         URB_FUNCTION_VENDOR_DEVICE,
         false,
         0x41,
         0x0348 + 7,
         0x0101,
         {},
         STATUS_SUCCESS,
         {}},
        {"select mode 8",
         URB_FUNCTION_VENDOR_DEVICE,
         false,
         0x41,
         0x0348 + 8,
         0x0101,
         {},
         STATUS_UNSUCCESSFUL,
         {}},
        {"select mode below the base",
         URB_FUNCTION_VENDOR_DEVICE,
         false,
         0x41,
         0x0347,
         0x0101,
         {},
         STATUS_UNSUCCESSFUL,
         {}},
        {"select mode with another wIndex",
         URB_FUNCTION_VENDOR_DEVICE,
         false,
         0x41,
         0x0348,
         0,
         {},
         STATUS_UNSUCCESSFUL,
         {}},
        {"version",
         URB_FUNCTION_VENDOR_DEVICE,
         true,
         0x56,
         0,
         0,
         std::vector<UCHAR>(8),
         STATUS_SUCCESS,
         {'A', 1, 20, 0, 0, 0, 0, 0}},
        {"unknown vendor request",
         URB_FUNCTION_VENDOR_DEVICE,
         true,
         0x42,
         0,
         0,
         {0},
         STATUS_UNSUCCESSFUL,
         {}},
        {"mode register to an interface",
         URB_FUNCTION_VENDOR_INTERFACE,
         true,
         0x49,
         0,
         0,
         {0},
         STATUS_UNSUCCESSFUL,
         {}},
        {"unknown class request",
         URB_FUNCTION_CLASS_INTERFACE,
         true,
         0x82,
         0x0100,
         0,
         {0, 0, 0},
         STATUS_UNSUCCESSFUL,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> data = c.data;
        USBD_STATUS usbd = 0;
        EXPECT_EQ(VendorRequest(pdo_, c.function, c.in, c.request, c.value, c.index, data, &usbd), c.status);
        // Refused requests must stall, and the answer is compared only for successful IN requests.
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
        } else if (c.in) {
            EXPECT_EQ(data, c.answer);
        }
    }
    // Mode 7 is still selected, so none of the refused selects after it changed the mode.
    EXPECT_EQ(Device().Lock().registers.ModeSelector(), 7);
}

// The rate is set by a class request 0x01 with wValue 0x0100 to endpoint 0x05 or 0x86, carrying
// three little-endian bytes. For example, 96000 = 0x017700 is sent as 00 77 01. It is read back
// with class interface request 0x81.
TEST_F(Kalix16Test, SamplingFrequencyIsThreeLittleEndianBytes) {
    struct Case {
        uint32_t rate;
        std::vector<UCHAR> bytes;
        bool accepted;
    };
    const Case cases[] = {
        {96000, {0x00, 0x77, 0x01}, true},  {44100, {0x44, 0xAC, 0x00}, true},
        {48000, {0x80, 0xBB, 0x00}, true},  {88200, {0x88, 0x58, 0x01}, true},
        {32000, {0x00, 0x7D, 0x00}, false}, {0, {0, 0, 0}, false},
    };
    // Tracks the last accepted rate, starting from the device default of 44100.
    uint32_t current = 44100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // Both audio endpoints must accept or refuse each rate alike.
        for (USHORT endpoint : {USHORT{0x05}, USHORT{0x86}}) {
            std::vector<UCHAR> data = c.bytes;
            EXPECT_EQ(NT_SUCCESS(VendorRequest(pdo_, URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100,
                                               endpoint, data)),
                      c.accepted);
        }
        if (c.accepted) {
            current = c.rate;
        }
        std::vector<UCHAR> read(3);
        ASSERT_EQ(VendorRequest(pdo_, URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0100, 0, read),
                  STATUS_SUCCESS);
        // After 32000 and 0 are refused, the read still returns 88200, the last accepted rate.
        EXPECT_EQ(read[0] | (read[1] << 8) | (read[2] << 16), static_cast<int>(current));
        if (c.accepted) {
            EXPECT_EQ(read, c.bytes);
        }
    }
    // Only the sampling frequency control with exactly three bytes, on the audio endpoints.
    std::vector<UCHAR> data = {0x00, 0x77, 0x01};
    // A wValue of 0x0200 selects a different control and is refused.
    EXPECT_FALSE(
        NT_SUCCESS(VendorRequest(pdo_, URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0200, 0x05, data)));
    // Endpoint 0x82 is not one of the two audio endpoints, so the request is refused.
    EXPECT_FALSE(
        NT_SUCCESS(VendorRequest(pdo_, URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, 0x82, data)));
    // The request must carry exactly three bytes, so four are refused.
    std::vector<UCHAR> four = {0x00, 0x77, 0x01, 0x00};
    EXPECT_FALSE(
        NT_SUCCESS(VendorRequest(pdo_, URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, 0x05, four)));
}

// Request 0x55 writes or reads the 64-byte flash block given in wIndex. Byte i of block b is b * 7
// + i.
TEST_F(Kalix16Test, FirmwareBlocksReadBackAndBlock95EndsTheUpdate) {
    for (unsigned block = 0; block < DeviceRegisters::kFlashBlocks; ++block) {
        std::vector<UCHAR> data(64);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<UCHAR>(block * 7 + i);
        }
        ASSERT_EQ(
            VendorRequest(pdo_, URB_FUNCTION_VENDOR_DEVICE, false, 0x55, 0, static_cast<USHORT>(block), data),
            STATUS_SUCCESS);
        // The update runs from the first write until block 95 is written.
        EXPECT_EQ(Device().Lock().registers.FirmwareUpdateRunning(), block != 95) << block;
        std::vector<UCHAR> back(64);
        ASSERT_EQ(
            VendorRequest(pdo_, URB_FUNCTION_VENDOR_DEVICE, true, 0x55, 0, static_cast<USHORT>(block), back),
            STATUS_SUCCESS);
        ASSERT_EQ(back, data) << block;
    }
    EXPECT_EQ(Device().Lock().registers.FirmwareUpdatesCompleted(), 1u);

    struct Case {
        const char* name;
        bool in;
        USHORT index;
        size_t length;
    };
    // Blocks beyond 95 and lengths other than 64 are refused.
    const Case refused[] = {
        {"write block 96", false, 96, 64},
        {"read block 96", true, 96, 64},
        {"write 63 bytes", false, 3, 63},
        {"read 65 bytes", true, 3, 65},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> data(c.length, 0xEE);
        EXPECT_EQ(VendorRequest(pdo_, URB_FUNCTION_VENDOR_DEVICE, c.in, 0x55, 0, c.index, data),
                  STATUS_UNSUCCESSFUL);
    }
    std::vector<UCHAR> back(64);
    ASSERT_EQ(VendorRequest(pdo_, URB_FUNCTION_VENDOR_DEVICE, true, 0x55, 0, 3, back), STATUS_SUCCESS);
    // Block 3 still holds its own pattern, 3 * 7 + 0 = 21, rather than the 0xEE that the refused
    // requests carried.
    EXPECT_EQ(back[0], 21);
}

// Calls the device model without a bus. The setup packet fields are request type, request, value,
// index and length.
TEST(Kalix16Model, UnknownOrMisdirectedRequestsStall) {
    kalix::sim::Kalix16Device device;
    struct Case {
        const char* name;
        KxUsbSetupPacket setup;
    };
    // The cases cover a second configuration that does not exist, a configuration value other than
    // the single one, an interface selected before configuration, an endpoint the device lacks,
    // and a request with the GET_DESCRIPTOR code but a non-standard request type.
    const Case cases[] = {
        {"string descriptor", {0x80, 0x06, 0x0300, 0, 4}},
        {"second configuration descriptor", {0x80, 0x06, 0x0201, 0, 9}},
        {"configuration value 2", {0x00, 0x09, 2, 0, 0}},
        {"set interface while unconfigured", {0x01, 0x0B, 1, 0, 0}},
        {"clear halt of a missing endpoint", {0x02, 0x01, 0, 0x07, 0}},
        {"set feature", {0x00, 0x03, 1, 0, 0}},
        {"standard request of another type bit", {0x60, 0x06, 0x0100, 0, 18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UCHAR buffer[32] = {};
        // Preset to a nonzero value so the test can see a stall reset it to 0.
        ULONG actual = 99;
        EXPECT_EQ(device.Control(c.setup, {buffer, sizeof(buffer)}, actual), USBD_STATUS_STALL_PID);
        EXPECT_EQ(actual, 0u);
    }
}

} // namespace
} // namespace sim_device_test
