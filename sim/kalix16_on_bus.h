// A simulated Kalix16 plugged into a USB bus: what the machine creates per device and
// what tests hold on to. It owns the device model and its place on the bus.
//
// Plug, Unplug and the destructor run at PASSIVE_LEVEL on the controlling thread (the
// machine or a test), never from a completion routine. The destructor deletes the PDO:
// the driver stack on it must have been removed first, and the bus must still exist
// (destroy every Kalix16OnBus before KxUsbBusDestroy).
#pragma once

#include <memory>

#include "platform/usb/usb_bus.h"
#include "sim/kalix16_descriptors.h"
#include "sim/kalix16_device.h"

namespace kalix::sim {

class Kalix16OnBus {
public:
    // Plugs a new Kalix16 into `bus`. nullptr with *status set when the bus refuses it.
    static std::unique_ptr<Kalix16OnBus> Plug(KxUsbBus* bus, NTSTATUS* status = nullptr);
    ~Kalix16OnBus();
    Kalix16OnBus(const Kalix16OnBus&) = delete;
    Kalix16OnBus& operator=(const Kalix16OnBus&) = delete;

    PDEVICE_OBJECT Pdo() const { return KxUsbDevicePdo(usb_); }
    KxUsbDevice* Usb() const { return usb_; }
    Kalix16Device& Device() { return *device_; }

    // Surprise removal (pending and later transfers fail as the bus describes).
    void Unplug() { KxUsbUnplug(usb_); }
    // Plugs this unplugged unit back into its bus under its old instance number, its
    // device powered up afresh (flash and firmware kept). The old PDO is deleted first:
    // Plug and Play must have removed the stack on it. STATUS_INVALID_DEVICE_STATE while
    // it is still plugged in; the bus's status otherwise.
    NTSTATUS PlugBack();
    bool Connected() const { return KxUsbIsConnected(usb_); }

    // Stepped pacing: completes the next transfer of the endpoint (KxUsbStepEndpoint).
    NTSTATUS StepOut() { return KxUsbStepEndpoint(usb_, kAudioOutEndpoint); }
    NTSTATUS StepIn() { return KxUsbStepEndpoint(usb_, kAudioInEndpoint); }
    NTSTATUS StepMidiIn() { return KxUsbStepEndpoint(usb_, kMidiInEndpoint); }
    ULONG Queued(uint8_t endpoint) const { return KxUsbQueuedTransfers(usb_, endpoint); }

private:
    Kalix16OnBus() = default;

    std::unique_ptr<Kalix16Device> device_;
    KxUsbBus* bus_ = nullptr;
    KxUsbDevice* usb_ = nullptr;
};

} // namespace kalix::sim
