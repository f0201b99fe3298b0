// The conversation between a client and a device through the bus, as scripts: which
// requests reach the device for each URB, with which bytes, and what comes back.
#include <gtest/gtest.h>

#include "tests/unit/usb/scripted_bus_test.h"

namespace usb_test {
namespace {

// Selecting the default configuration opens no pipes. Selecting alternate 1 of interface 0, with
// room for two pipes, opens an interrupt OUT pipe and a bulk IN pipe. Resetting the bulk pipe
// clears the halt on endpoint 0x81 at the device.
TEST_F(ConversationTest, SelectionOpensTheAlternatesPipesAndResetClearsTheHalt) {
    ExpectDefaultSelection();
    SelectedConfiguration selected;
    // ExpectDefaultSelection scripts the device side of this selection. The default alternate has
    // no endpoints, so no pipe information comes back.
    ASSERT_EQ(SelectDefaultConfiguration(pdo_, selected), STATUS_SUCCESS);
    EXPECT_NE(selected.handle, nullptr);
    EXPECT_TRUE(selected.pipes.empty());

    // A standard SET_INTERFACE to interface 0 (bmRequestType 0x01, bRequest 0x0B) with wValue 1,
    // the alternate being selected.
    device_.Expect({NoData(0x01, 0x0B, 1, 0)});
    std::vector<USBD_PIPE_INFORMATION> pipes;
    // The arguments are interface 0, alternate 1 and room for 2 pipes. The pipe information comes
    // back in the order of the alternate's endpoint descriptors.
    ASSERT_EQ(SelectAlternate(pdo_, selected.handle, 0, 1, 2, pipes), STATUS_SUCCESS);
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[0].EndpointAddress, 0x01);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 64);
    EXPECT_EQ(pipes[1].EndpointAddress, 0x81);
    EXPECT_EQ(pipes[1].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[1].MaximumPacketSize, 512);
    // Each opened pipe gets its own handle. The reset below must reach only the bulk pipe's
    // endpoint.
    EXPECT_NE(pipes[0].PipeHandle, pipes[1].PipeHandle);

    // A standard CLEAR_FEATURE to an endpoint (0x02, 0x01) with wValue 0, the halt feature, and
    // wIndex 0x81, the address of pipes[1].
    device_.Expect({NoData(0x02, 0x01, 0x0000, 0x0081)});
    URB urb;
    UsbBuildPipeRequest(&urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipes[1].PipeHandle);
    EXPECT_EQ(SubmitUrb(pdo_, &urb), STATUS_SUCCESS);

    // The null configuration closes every pipe: the old handle is refused afterwards.
    device_.Expect({NoData(0x00, 0x09, 0, 0)});
    URB unconfigure{};
    // A null configuration descriptor in the select-configuration URB means unconfigure. The
    // device sees SET_CONFIGURATION with value 0.
    UsbBuildSelectConfigurationRequest(&unconfigure, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_EQ(SubmitUrb(pdo_, &unconfigure), STATUS_SUCCESS);
    // This is the same request that succeeded before the unconfigure. It is now refused both in
    // the returned NTSTATUS and in the URB's own status.
    UsbBuildPipeRequest(&urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipes[1].PipeHandle);
    EXPECT_EQ(SubmitUrb(pdo_, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Each case checks the bmRequestType the bus derives from the URB function and direction, and that
// data goes one way only: OUT cases send the case's bytes, IN cases receive the device's.
TEST_F(ConversationTest, VendorAndClassRequestsCarryTheirSetupBytes) {
    struct Case {
        const char* name;
        USHORT function;
        bool in;
        UCHAR request;
        USHORT value;
        USHORT index;
        std::vector<UCHAR> data;
        UCHAR bmRequestType;
    };
    // The bmRequestType is direction (0x80 for IN) OR type (0x40 vendor, 0x20 class) OR recipient
    // (0 device, 1 interface, 2 endpoint). For example, class interface IN is 0x80 | 0x20 | 0x01 =
    // 0xA1, and vendor endpoint IN is 0x80 | 0x40 | 0x02 = 0xC2.
    const Case cases[] = {
        {"vendor device IN", URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, {0}, 0xC0},
        {"vendor device OUT", URB_FUNCTION_VENDOR_DEVICE, false, 0x49, 0xFF32, 0, {}, 0x40},
        {"vendor interface OUT", URB_FUNCTION_VENDOR_INTERFACE, false, 0x10, 1, 2, {9}, 0x41},
        {"vendor endpoint IN", URB_FUNCTION_VENDOR_ENDPOINT, true, 0x11, 0, 0x81, {0, 0}, 0xC2},
        {"class endpoint OUT",
         URB_FUNCTION_CLASS_ENDPOINT,
         false,
         0x01,
         0x0100,
         0x05,
         {0x00, 0x77, 0x01},
         0x22},
        {"class interface IN", URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0100, 0, {0, 0, 0}, 0xA1},
        {"class device OUT", URB_FUNCTION_CLASS_DEVICE, false, 0x0A, 0, 0, {}, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // wLength is the data size. The empty OUT cases therefore send a setup with wLength 0 and
        // no data stage.
        const USHORT length = static_cast<USHORT>(c.data.size());
        // The reply is filled with 0xA5, unlike any case's bytes, so an IN case proves that the
        // buffer now holds the device's bytes.
        std::vector<UCHAR> reply(c.data.size(), 0xA5);
        // The expectation is setup, bytes the device must receive, and bytes it answers with. An
        // OUT case must deliver c.data and gets nothing back. An IN case sends nothing and gets
        // the reply.
        device_.Expect({{{c.bmRequestType, c.request, c.value, c.index, length},
                         c.in ? std::vector<UCHAR>{} : c.data,
                         c.in ? reply : std::vector<UCHAR>{}}});
        // This is a copy because an IN request overwrites data with the reply.
        std::vector<UCHAR> data = c.data;
        EXPECT_EQ(VendorRequest(pdo_, c.function, c.in, c.request, c.value, c.index, data), STATUS_SUCCESS);
        if (c.in) {
            EXPECT_EQ(data, reply);
        }
    }
}

// An 8-byte vendor IN request is answered with a whole, short or stalled reply. The flags decide
// whether a short reply counts as success. The URB's TransferBufferLength reports what actually
// arrived either way.
TEST_F(ConversationTest, ShortAnswersAndStallsReachTheClient) {
    struct Case {
        const char* name;
        std::vector<UCHAR> reply;
        USBD_STATUS deviceStatus;
        ULONG flags;
        NTSTATUS status;
        USBD_STATUS urbStatus;
        ULONG length;
    };
    const ULONG in = USBD_TRANSFER_DIRECTION_IN;
    const Case cases[] = {
        {"whole answer",
         {1, 2, 3, 4, 5, 6, 7, 8},
         USBD_STATUS_SUCCESS,
         in,
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         8},
        {"short answer allowed",
         {1, 2},
         USBD_STATUS_SUCCESS,
         in | USBD_SHORT_TRANSFER_OK,
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         2},
        {"short answer refused",
         {1, 2},
         USBD_STATUS_SUCCESS,
         in,
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_ERROR_SHORT_TRANSFER,
         2},
        {"stall",
         {},
         USBD_STATUS_STALL_PID,
         in | USBD_SHORT_TRANSFER_OK,
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_STALL_PID,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fourth member is the status the device ends the control transfer with. Here only the
        // stall case ends with a failure.
        device_.Expect({{{0xC0, 0x56, 0, 0, 8}, {}, c.reply, c.deviceStatus}});
        UCHAR buffer[8] = {};
        URB urb;
        // The buffer is 8 bytes, matching the scripted wLength of 8. c.flags carry the direction
        // and, in some cases, permission for a short transfer.
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              c.flags, 0, 0x56, 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
        EXPECT_EQ(SubmitUrb(pdo_, &urb), c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.urbStatus);
        // A refused short answer still reports its 2 bytes, while a stall reports 0. For example,
        // "short answer refused" gets STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER and a
        // length of 2.
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, c.length);
    }
}

TEST_F(ConversationTest, MalformedUrbsAreRefusedWithoutReachingTheDevice) {
    UCHAR buffer[8] = {};
    // This pointer is not built as an MDL. The case that uses it only checks that a URB carrying
    // any MDL is refused.
    MDL* fakeMdl = reinterpret_cast<MDL*>(buffer);
    struct Case {
        const char* name;
        // Each builder writes one malformed URB into the storage the loop provides.
        void (*build)(PURB, UCHAR*, MDL*);
        USBD_STATUS urbStatus;
    };
    const Case cases[] = {
        {"unknown function",
         [](PURB u, UCHAR*, MDL*) {
             // The URB is zeroed first so that only the function code and length make it
             // malformed.
             std::memset(u, 0, sizeof(URB));
             u->UrbHeader.Function = 0x0099;
             u->UrbHeader.Length = sizeof(URB);
         },
         USBD_STATUS_INVALID_URB_FUNCTION},
        {"length too small",
         [](PURB u, UCHAR* b, MDL*) {
             // The header's Length is just the header size, smaller than the vendor request
             // structure the function needs.
             UsbBuildVendorRequest(u, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_HEADER), 0, 0, 1, 0, 0, b,
                                   nullptr, 1, nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"no buffer for its length",
         [](PURB u, UCHAR*, MDL*) {
             // The URB gives a length of 4 with neither a buffer nor an MDL to hold it.
             UsbBuildVendorRequest(u, URB_FUNCTION_VENDOR_DEVICE,
                                   sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 1, 0, 0, nullptr,
                                   nullptr, 4, nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"an MDL",
         [](PURB u, UCHAR* b, MDL* m) {
             UsbBuildVendorRequest(u, URB_FUNCTION_VENDOR_DEVICE,
                                   sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 1, 0, 0, b, m, 4,
                                   nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"longer than wLength can say",
         [](PURB u, UCHAR* b, MDL*) {
             // Descriptor type 2 is the configuration descriptor. A length of 0x10000 is one more
             // than the 16-bit wLength of the setup can carry.
             UsbBuildGetDescriptorRequest(u, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 2, 0, 0, b, nullptr,
                                          0x10000, nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"select interface while unconfigured",
         [](PURB u, UCHAR*, MDL*) {
             // The configuration handle is null, and this test selects no configuration before it.
             UsbBuildSelectInterfaceRequest(u, GET_SELECT_INTERFACE_REQUEST_SIZE(2), nullptr, 0, 1);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"transfer on an unknown pipe",
         [](PURB u, UCHAR* b, MDL*) {
             // A data buffer address is passed as the pipe handle. No pipe is open in this test,
             // so no handle can match.
             UsbBuildInterruptOrBulkTransferRequest(u, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), b, b, nullptr,
                                                    8, 0, nullptr);
         },
         USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The storage is aligned for URB, zeroed, and has 64 spare bytes. Requests sized past
        // sizeof(URB), such as the select-interface request sized for two pipes, still fit.
        alignas(URB) unsigned char storage[sizeof(URB) + 64] = {};
        auto* urb = reinterpret_cast<PURB>(storage);
        c.build(urb, buffer, fakeMdl);
        // Every malformed URB gets the same NTSTATUS. Only the URB status tells the reasons apart.
        EXPECT_EQ(SubmitUrb(pdo_, urb), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, c.urbStatus);
    }
}

// Each failed selection here leaves interface 0 on alternate 0.
TEST_F(ConversationTest, SelectingAMissingAlternateOrWithoutRoomChangesNothing) {
    ExpectDefaultSelection();
    SelectedConfiguration selected;
    ASSERT_EQ(SelectDefaultConfiguration(pdo_, selected), STATUS_SUCCESS);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    // There is no alternate 7, so the selection fails. No device request is scripted for it.
    EXPECT_EQ(SelectAlternate(pdo_, selected.handle, 0, 7, 2, pipes), STATUS_UNSUCCESSFUL);
    // Alternate 1 has two endpoints but room for only one pipe is given.
    EXPECT_EQ(SelectAlternate(pdo_, selected.handle, 0, 1, 1, pipes), STATUS_BUFFER_TOO_SMALL);
    // The alternate the device stalls leaves the interface as it was.
    device_.Expect({{{0x01, 0x0B, 1, 0, 0}, {}, {}, USBD_STATUS_STALL_PID}});
    // The SET_INTERFACE is sent and stalls. The selection fails with no pipe information.
    EXPECT_EQ(SelectAlternate(pdo_, selected.handle, 0, 1, 2, pipes), STATUS_UNSUCCESSFUL);
}

// The first pass runs with the device attached and the second after KxUsbUnplug. Both pass through
// GET_PORT_STATUS and RESET_PORT.
TEST_F(ConversationTest, PortRequestsFollowTheConnection) {
    ULONG portStatus = 0;
    KEVENT event;
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "unplugged");
        if (!connected) {
            KxUsbUnplug(usb_);
        }
        for (ULONG code : {IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_RESET_PORT}) {
            // The notification event is reset for each IRP, since the previous one may have left
            // it signalled.
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            // TRUE builds an internal device control IRP, the kind these USB IOCTLs use.
            PIRP irp = IoBuildDeviceIoControlRequest(code, pdo_, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
            ASSERT_NE(irp, nullptr);
            // Argument1 points the IOCTL at portStatus, which GET_PORT_STATUS fills. RESET_PORT
            // gets the same pointer.
            IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &portStatus;
            const NTSTATUS status = IoCallDriver(pdo_, irp);
            if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                // GET_PORT_STATUS still succeeds after the unplug but reports neither enabled nor
                // connected.
                EXPECT_EQ(portStatus, connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0u);
            } else {
                EXPECT_EQ(status, connected ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
            }
        }
    }
    // Control requests after the unplug fail without reaching the device.
    std::vector<UCHAR> data(1);
    // VendorRequest's last argument receives the URB status of the request.
    USBD_STATUS usbd = 0;
    EXPECT_EQ(VendorRequest(pdo_, URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, data, &usbd),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
}

} // namespace
} // namespace usb_test
