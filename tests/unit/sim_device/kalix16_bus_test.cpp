// Several simulated Kalix16s on one bus: identities as Plug and Play asks for them,
// and an unplug that affects only its own device.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/sim_device/kalix16_fixture.h"

namespace sim_device_test {
namespace {

// Sends IRP_MN_QUERY_ID and waits for it. On success the driver returns a pool-allocated string in
// IoStatus.Information, which the caller must free. Any failure yields an empty string.
std::u16string QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
    PIRP irp = KxBuildPnpIrp(pdo, IRP_MN_QUERY_ID);
    EXPECT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.QueryId.IdType = type;
    std::u16string text;
    if (NT_SUCCESS(KxCallDriverAndWait(pdo, irp))) {
        auto* id = reinterpret_cast<PWSTR>(irp->IoStatus.Information);
        text = id;
        ExFreePool(id);
    }
    IoFreeIrp(irp);
    return text;
}

using Kalix16BusTest = usb_test::BusTest;

TEST_F(Kalix16BusTest, DevicesHaveOneIdentityEachAndUnplugAlone) {
    auto first = kalix::sim::Kalix16OnBus::Plug(bus_);
    auto second = kalix::sim::Kalix16OnBus::Plug(bus_);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->Pdo(), second->Pdo());
    // Both devices report the same device ID, so only their instance IDs can tell them apart.
    EXPECT_EQ(QueryId(first->Pdo(), BusQueryDeviceID), u"USB\\VID_4B58&PID_0016");
    EXPECT_EQ(QueryId(second->Pdo(), BusQueryDeviceID), u"USB\\VID_4B58&PID_0016");
    EXPECT_NE(QueryId(first->Pdo(), BusQueryInstanceID), QueryId(second->Pdo(), BusQueryInstanceID));

    PIRP irp = KxBuildPnpIrp(first->Pdo(), IRP_MN_QUERY_CAPABILITIES);
    DEVICE_CAPABILITIES caps{};
    // Size and Version are filled in before the query, as that request requires.
    caps.Size = sizeof(caps);
    caps.Version = 1;
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = &caps;
    EXPECT_EQ(KxCallDriverAndWait(first->Pdo(), irp), STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_TRUE(caps.Removable);
    EXPECT_TRUE(caps.SurpriseRemovalOK);

    first->Unplug();
    EXPECT_FALSE(first->Connected());
    EXPECT_TRUE(second->Connected());
    std::vector<UCHAR> version(8);
    USBD_STATUS usbd = 0;
    // Request 0x56 reads the version. After unplugging, the first device fails with not-connected
    // and device-gone.
    EXPECT_EQ(
        usb_test::VendorRequest(first->Pdo(), URB_FUNCTION_VENDOR_DEVICE, true, 0x56, 0, 0, version, &usbd),
        STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
    // The buffer is zeroed again so that 'A' can only have come from the second device.
    version.assign(8, 0);
    EXPECT_EQ(usb_test::VendorRequest(second->Pdo(), URB_FUNCTION_VENDOR_DEVICE, true, 0x56, 0, 0, version),
              STATUS_SUCCESS);
    EXPECT_EQ(version[0], 'A');
}

} // namespace
} // namespace sim_device_test
