// The simulated Kalix16 on a stepped bus, configured as the engine leaves it: the
// default configuration, then interface 0 and 1 on alternate 1.
#pragma once

#include "sim/kalix16_descriptors.h"
#include "sim/kalix16_device.h"
#include "sim/kalix16_on_bus.h"
#include "tests/unit/usb/usb_client.h"

namespace sim_device_test {

// Each test gets a freshly plugged device on a bus that BusTest provides. The pipe handles stay
// null until StartStreamingAlternates runs.
class Kalix16Test : public usb_test::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        plugged_ = kalix::sim::Kalix16OnBus::Plug(bus_);
        // A fatal failure in SetUp skips the test body.
        ASSERT_NE(plugged_, nullptr);
        usb_ = plugged_->Usb();
        pdo_ = plugged_->Pdo();
    }
    void TearDown() override {
        // The device is released before the bus it sits on is torn down.
        plugged_.reset();
        BusTest::TearDown();
    }

    // Selects the configuration and the streaming alternates; fills the pipes.
    void StartStreamingAlternates() {
        usb_test::SelectedConfiguration selected;
        ASSERT_EQ(usb_test::SelectDefaultConfiguration(pdo_, selected), STATUS_SUCCESS);
        // Stays null if the default configuration offers no MIDI IN pipe.
        midi_ = usb_test::FindPipe(selected.pipes, kalix::sim::kMidiInEndpoint) != nullptr
                    ? usb_test::FindPipe(selected.pipes, kalix::sim::kMidiInEndpoint)->PipeHandle
                    : nullptr;
        std::vector<USBD_PIPE_INFORMATION> pipes;
        // Alternate 1 of interface 0 supplies the single OUT streaming pipe.
        ASSERT_EQ(usb_test::SelectAlternate(pdo_, selected.handle, 0, 1, 1, pipes), STATUS_SUCCESS);
        ASSERT_EQ(pipes.size(), 1u);
        out_ = pipes[0].PipeHandle;
        // Alternate 1 of interface 1 supplies the single IN streaming pipe.
        ASSERT_EQ(usb_test::SelectAlternate(pdo_, selected.handle, 1, 1, 1, pipes), STATUS_SUCCESS);
        ASSERT_EQ(pipes.size(), 1u);
        in_ = pipes[0].PipeHandle;
    }

    std::unique_ptr<kalix::sim::Kalix16OnBus> plugged_;
    // Reaches the device model directly to check or set its state beside the bus traffic.
    kalix::sim::Kalix16Device& Device() { return plugged_->Device(); }
    KxUsbDevice* usb_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    USBD_PIPE_HANDLE out_ = nullptr;
    USBD_PIPE_HANDLE in_ = nullptr;
    USBD_PIPE_HANDLE midi_ = nullptr;
};

} // namespace sim_device_test
