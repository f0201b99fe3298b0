/*
 * Ties one Kalix16Device model to its slot on a KxUsbBus. usb_ is non-null while a slot is held
 * and null once retired, and Retire saves the instance number and audio transfer counts that
 * CompletedTransfers and PlugBack read afterwards.
 */
#include "sim/kalix16_on_bus.h"

namespace kalix::sim {

std::unique_ptr<Kalix16OnBus> Kalix16OnBus::Plug(KxUsbBus* bus, NTSTATUS* status) {
    std::unique_ptr<Kalix16OnBus> plugged(new Kalix16OnBus);
    plugged->device_ = std::make_unique<Kalix16Device>();
    plugged->bus_ = bus;
    // device_ stays owned by plugged, so returning nullptr on refusal destroys the model along
    // with the wrapper.
    const NTSTATUS result = KxUsbPlug(bus, &Kalix16Device::Ops(), plugged->device_.get(), &plugged->usb_);
    if (status != nullptr) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        return nullptr;
    }
    return plugged;
}

bool Kalix16OnBus::Retire() {
    if (usb_ == nullptr) {
        return true;
    }
    if (!KxUsbIsRemoved(usb_)) {
        return false;
    }
    instance_ = KxUsbDeviceInstance(usb_);
    // The counts are read before KxUsbDelete frees the slot, since afterwards only these fields
    // keep them.
    completedOut_ = KxUsbCompletedTransfers(usb_, kAudioOutEndpoint);
    completedIn_ = KxUsbCompletedTransfers(usb_, kAudioInEndpoint);
    KxUsbDelete(usb_);
    usb_ = nullptr;
    device_->PowerCycle();
    device_->ReleasePlayingState();
    return true;
}

ULONGLONG Kalix16OnBus::CompletedTransfers(uint8_t endpoint) const {
    if (usb_ != nullptr) {
        return KxUsbCompletedTransfers(usb_, endpoint);
    }
    return endpoint == kAudioOutEndpoint ? completedOut_ : endpoint == kAudioInEndpoint ? completedIn_ : 0;
}

NTSTATUS Kalix16OnBus::PlugBack() {
    if (usb_ != nullptr && KxUsbIsConnected(usb_)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG instance = instance_;
    // A unit that is unplugged but not retired still holds its slot, so its instance number is
    // read from the slot and the slot freed before replugging.
    if (usb_ != nullptr) {
        instance = KxUsbDeviceInstance(usb_);
        KxUsbDelete(usb_);
        usb_ = nullptr;
    }
    device_->PowerCycle();
    return KxUsbPlugInstance(bus_, &Kalix16Device::Ops(), device_.get(), instance, &usb_);
}

Kalix16OnBus::~Kalix16OnBus() {
    if (usb_ != nullptr) {
        KxUsbDelete(usb_);
    }
}

} // namespace kalix::sim
