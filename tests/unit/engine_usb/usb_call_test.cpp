/*
 * Tests UsbCallSync against the scripted device. In each refused state no URB reaches the device
 * and only the expected log line is written. A request made through ReadModeRegister returns the
 * lower driver's answer whether that driver completes at once or pends.
 */
#include "tests/unit/engine_usb/scripted_usb_device.h"

namespace engine_usb_test {
namespace {

using UsbCallSyncTest = UsbScriptTest;

// Each refusal keeps the request away from the device (the script stays empty).
TEST_F(UsbCallSyncTest, RefusesWithoutReachingTheDevice) {
    struct Case {
        const char* name;
        BOOLEAN updateRunning;
        BOOLEAN streamingRunning;
        bool nullUrb;
        const char* message; // nullptr: none
    };
    const Case cases[] = {
        {"firmware update running", TRUE, FALSE, false, "UsbCallSync ERROR FIRMWARE UPDATE IS RUNNING !!!!"},
        {"streaming running", FALSE, TRUE, false, nullptr},
        {"null URB", FALSE, FALSE, true, "UsbCallSync pUrb not valid"},
    };
    // A zeroed URB is enough, because every case is refused before anything is sent.
    URB urb{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only log lines added during this call are compared, so earlier output does not count.
        const size_t linesBefore = KxKernelLogLines().size();
        device_.FirmwareUpdateRunning = c.updateRunning;
        device_.StreamingRunning = c.streamingRunning;
        EXPECT_EQ(UsbCallSync(&device_, c.nullUrb ? nullptr : &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, FALSE),
                  STATUS_UNSUCCESSFUL);
        const std::vector<std::string> lines = KxKernelLogLines();
        const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                             lines.end());
        if (c.message != nullptr) {
            EXPECT_EQ(added, std::vector<std::string>{c.message});
        } else {
            // A refusal while streaming runs writes no log line.
            EXPECT_TRUE(added.empty());
        }
    }
    // Both flags are cleared so that tear-down can still send requests.
    device_.FirmwareUpdateRunning = FALSE;
    device_.StreamingRunning = FALSE;
    ExpectScriptDone();
}

// Requests go through the same call in every state the device answers in, including a
// lower driver that pends.
TEST_F(UsbCallSyncTest, ReturnsTheLowerDriversAnswer) {
    struct Case {
        const char* name;
        Answer answer;
        bool pend;
        NTSTATUS expected;
        UCHAR value; // mode register afterwards
    };
    // A stall and a vanished device both come back as STATUS_DEVICE_DATA_ERROR and leave value at
    // its 0xEE sentinel. The pending cases check that the result is taken from the completed
    // request.
    const Case cases[] = {
        {"answered at once", Answer::Data, false, STATUS_SUCCESS, 0x5A},
        {"pending", Answer::Data, true, STATUS_SUCCESS, 0x5A},
        {"stall", Answer::Stall, false, STATUS_DEVICE_DATA_ERROR, 0xEE},
        {"device gone", Answer::Gone, true, STATUS_DEVICE_DATA_ERROR, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case scripts a one-byte IN read, request 0x49, answered with 0x5A.
        UrbStep step = WithAnswer(VendorIn("mode register read", 0x49, 0, 0, {0x5A}), c.answer);
        step.pend = c.pend;
        Expect({step});
        UCHAR value = 0xEE;
        EXPECT_EQ(ReadModeRegister(&device_, &value), c.expected);
        EXPECT_EQ(value, c.value);
    }
    // A short answer delivers no byte: the value stays untouched.
    Expect({VendorIn("short mode register read", 0x49, 0, 0, {}, 1)});
    UCHAR value = 0xEE;
    EXPECT_EQ(ReadModeRegister(&device_, &value), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(value, 0xEE);
}

} // namespace
} // namespace engine_usb_test
