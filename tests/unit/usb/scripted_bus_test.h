// A bus with one scripted device plugged in (its enumeration already expected); the
// script's leftovers and mismatches fail the test at the end.
#pragma once

#include "tests/unit/usb/scripted_device.h"
#include "tests/unit/usb/usb_client.h"

namespace usb_test {

class ConversationTest : public BusTest {
protected:
    explicit ConversationTest(KxUsbPacing pacing = KxUsbPacing::Stepped) : BusTest(pacing) {}
    void SetUp() override {
        BusTest::SetUp();
        device_.Expect({GetDescriptor(1, 18, SmallDeviceDescriptor())});
        ASSERT_EQ(KxUsbPlug(bus_, &ScriptedDevice::Ops(), &device_, &usb_), STATUS_SUCCESS);
        pdo_ = KxUsbDevicePdo(usb_);
    }
    void TearDown() override {
        for (const auto& failure : device_.Failures()) {
            ADD_FAILURE() << failure;
        }
        BusTest::TearDown();
    }

    // The client's two reads and the bus's two reads of the configuration, then
    // SET_CONFIGURATION 1.
    void ExpectDefaultSelection() {
        const auto& config = SmallConfiguration();
        device_.Expect({GetDescriptor(2, 9, config), GetDescriptor(2, 41, config),
                        GetDescriptor(2, 9, config), GetDescriptor(2, 41, config), NoData(0x00, 0x09, 1, 0)});
    }

    // Configures the device and selects interface 0 alternate 1: pipes 0x01 and 0x81.
    void OpenAlternateOne() {
        ExpectDefaultSelection();
        SelectedConfiguration selected;
        ASSERT_EQ(SelectDefaultConfiguration(pdo_, selected), STATUS_SUCCESS);
        configuration_ = selected.handle;
        device_.Expect({NoData(0x01, 0x0B, 1, 0)});
        ASSERT_EQ(SelectAlternate(pdo_, selected.handle, 0, 1, 2, pipes_), STATUS_SUCCESS);
        ASSERT_EQ(pipes_.size(), 2u);
        out_ = pipes_[0].PipeHandle;
        in_ = pipes_[1].PipeHandle;
    }

    ScriptedDevice device_;
    USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
    std::vector<USBD_PIPE_INFORMATION> pipes_;
    USBD_PIPE_HANDLE out_ = nullptr;
    USBD_PIPE_HANDLE in_ = nullptr;
    KxUsbDevice* usb_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

} // namespace usb_test
