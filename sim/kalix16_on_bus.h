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

    // Null once the unit is retired (below).
    PDEVICE_OBJECT Pdo() const { return usb_ != nullptr ? KxUsbDevicePdo(usb_) : nullptr; }
    KxUsbDevice* Usb() const { return usb_; }
    Kalix16Device& Device() { return *device_; }

    // Surprise removal (pending and later transfers fail as the bus describes).
    void Unplug() { KxUsbUnplug(usb_); }
    // Plugs this unplugged unit back into its bus under its old instance number, its
    // device powered up afresh (flash and firmware kept). The old PDO is deleted first:
    // Plug and Play must have removed the stack on it. STATUS_INVALID_DEVICE_STATE while
    // it is still plugged in; the bus's status otherwise.
    NTSTATUS PlugBack();
    bool Connected() const { return usb_ != nullptr && KxUsbIsConnected(usb_); }
    // An unplugged unit that Plug and Play has removed lets its place on the bus go (its
    // worker thread ends, its PDO and transfer state are freed) and the device drops what
    // it only needs while plugged in; its identity (instance number) and flash stay for
    // PlugBack. True when retired (now or before).
    bool Retire();
    bool Retired() const { return usb_ == nullptr; }

    // Stepped pacing: completes the next transfer of the endpoint (KxUsbStepEndpoint).
    NTSTATUS StepOut() { return Step(kAudioOutEndpoint); }
    NTSTATUS StepIn() { return Step(kAudioInEndpoint); }
    NTSTATUS StepMidiIn() { return Step(kMidiInEndpoint); }
    // Transfers the bus completed on the endpoint while plugged in (the last counts once
    // retired).
    ULONGLONG CompletedTransfers(uint8_t endpoint) const;
    ULONG Queued(uint8_t endpoint) const {
        return usb_ != nullptr ? KxUsbQueuedTransfers(usb_, endpoint) : 0;
    }

private:
    Kalix16OnBus() = default;
    NTSTATUS Step(uint8_t endpoint) {
        return usb_ != nullptr ? KxUsbStepEndpoint(usb_, endpoint) : STATUS_INVALID_DEVICE_STATE;
    }

    std::unique_ptr<Kalix16Device> device_;
    KxUsbBus* bus_ = nullptr;
    KxUsbDevice* usb_ = nullptr;
    // Of a retired unit.
    ULONG instance_ = 0;
    ULONGLONG completedOut_ = 0;
    ULONGLONG completedIn_ = 0;
};

} // namespace kalix::sim
