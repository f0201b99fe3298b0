// The USB conversation as a script: a toy lower device that expects one URB after the
// other, checks each against the script (a mismatch fails the test with a line naming the
// step and what arrived) and answers as scripted. Plus a kernel fixture with the device
// context of the engine's requests and a recording double of the streaming operations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/usb/usb_device.h"

namespace engine_usb_test {

enum class Answer {
    Data,  // success; IN requests get `reply` (its full length, or fewer bytes: a short packet)
    Stall, // USBD_STATUS_STALL_PID
    Gone,  // USBD_STATUS_DEVICE_GONE
};

struct UrbStep {
    UrbStep(std::string what_, USHORT function_, UCHAR request_ = 0, USHORT value_ = 0, USHORT index_ = 0)
        : what(std::move(what_)), function(function_), request(request_), value(value_), index(index_) {}

    std::string what;
    USHORT function;
    // Vendor and class requests: bRequest, wValue, wIndex; descriptors: type in `request`;
    // select interface: number in `value`, alternate in `index`.
    UCHAR request = 0;
    USHORT value = 0;
    USHORT index = 0;
    ULONG length = 0;             // requested transfer length
    std::vector<uint8_t> outData; // expected OUT data (checked when the request sends data)
    Answer answer = Answer::Data;
    std::vector<uint8_t> reply; // IN data returned
    bool pend = false;          // complete inside dispatch but return STATUS_PENDING
    bool deviceToHost = false;  // expected direction of vendor and class requests
};

// Steps for the requests the engine sends.
UrbStep VendorIn(std::string what, UCHAR request, USHORT value, USHORT index, std::vector<uint8_t> reply,
                 ULONG length = 0);
UrbStep VendorOut(std::string what, UCHAR request, USHORT value, USHORT index,
                  std::vector<uint8_t> data = {});
UrbStep DescriptorStep(std::string what, UCHAR type, ULONG length, std::vector<uint8_t> reply);
UrbStep SelectInterfaceStep(UCHAR number, UCHAR alternate, Answer answer = Answer::Data);
UrbStep SelectConfigurationStep();
UrbStep NullConfigurationStep();
UrbStep WithAnswer(UrbStep step, Answer answer);

// A configuration descriptor: one entry per interface descriptor, endpoints numbered from
// `firstEndpoint` up.
struct InterfaceShape {
    UCHAR number;
    UCHAR alternate;
    UCHAR endpoints;
};
std::vector<uint8_t> ConfigurationBytes(const std::vector<InterfaceShape>& interfaces, UCHAR numInterfaces);

struct StreamCalls {
    std::vector<std::string> calls;
    bool streamObjects = false;
    PUSB_DEVICE_CONTEXT device = nullptr;
};

class UsbScriptTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void Expect(std::vector<UrbStep> steps);
    // Every scripted step arrived.
    void ExpectScriptDone();
    // Reads descriptors and selects the configuration of `configuration` (script included).
    void Configure(const std::vector<uint8_t>& configuration);

    std::string folder_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    USB_DEVICE_CONTEXT device_{};
    kalix::SettingsRecord settings_{};
    kalix::StatusBlock status_{};
    StreamCalls streams_;
};

} // namespace engine_usb_test
