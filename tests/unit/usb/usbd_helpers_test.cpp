// Configuration descriptor parsing and the select-configuration request a client builds.
#include <gtest/gtest.h>

#include "tests/unit/usb/scripted_device.h"
#include "tests/unit/usb/usb_client.h"

namespace usb_test {
namespace {

// The pointer aliases the vector's storage. The vector must outlive it and must not be resized
// while it is in use.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<UCHAR>& bytes) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// The arguments after the start position are interface number, alternate setting, class, subclass
// and protocol. A -1 matches anything.
TEST(UsbdParse, FindsInterfacesByFieldWithWildcards) {
    std::vector<UCHAR> bytes = SmallConfiguration();
    auto* config = AsConfiguration(bytes);
    auto* alt1 = USBD_ParseConfigurationDescriptorEx(config, config, 0, 1, -1, -1, -1);
    ASSERT_NE(alt1, nullptr);
    EXPECT_EQ(alt1->bNumEndpoints, 2);
    // Class 0xFF with everything else open matches first at alternate 0.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 0xFF, -1, -1)->bAlternateSetting,
              0);
    // The search starts at alt1, and alternate 0 lies before it, so nothing is found.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, alt1, -1, 0, -1, -1, -1), nullptr);
    // The configuration has no interface 1.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1), nullptr);
    // Starting at alt1, the first endpoint descriptor found is alternate 1's first endpoint, 0x01.
    auto* endpoint = USBD_ParseDescriptors(config, config->wTotalLength, alt1, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(endpoint)->bEndpointAddress, 0x01);
}

TEST(UsbdParse, MalformedChainsEndTheWalk) {
    struct Case {
        const char* name;
        size_t at;
        UCHAR value;
    };
    // Offset 9 is the bLength of the first descriptor after the 9-byte configuration descriptor.
    // Offset 2 is the low byte of wTotalLength.
    const Case cases[] = {
        {"zero length descriptor", 9, 0},
        {"descriptor running past the total", 9, 200},
        {"total shorter than the chain", 2, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> bytes = SmallConfiguration();
        bytes[c.at] = c.value;
        auto* config = AsConfiguration(bytes);
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 0, 1, -1, -1, -1), nullptr);
    }
}

using UsbdRequestTest = BusTest;

// The URB has one interface block per list entry, sized for that alternate's pipes. The builder
// points each entry's Interface at its block inside the URB.
TEST_F(UsbdRequestTest, ConfigurationRequestHasABlockPerInterfaceSizedForItsPipes) {
    std::vector<UCHAR> bytes = SmallConfiguration();
    auto* config = AsConfiguration(bytes);
    // A list entry with a null descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {USBD_ParseConfigurationDescriptorEx(config, config, 0, 1, -1, -1, -1), nullptr},
        {nullptr, nullptr},
    };
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The size is for one interface with two pipes, the number of endpoints in alternate 1.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    // The entry now points into the URB, so it is valid only until the URB is freed below.
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[0].Interface->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    // The caller owns the returned URB and frees it with ExFreePool.
    ExFreePool(urb);

    // A list with no interfaces yields no request.
    USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, empty), nullptr);
}

} // namespace
} // namespace usb_test
