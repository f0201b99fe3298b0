#include "sim/kalix16_on_bus.h"

namespace kalix::sim {

std::unique_ptr<Kalix16OnBus> Kalix16OnBus::Plug(KxUsbBus* bus, NTSTATUS* status) {
    std::unique_ptr<Kalix16OnBus> plugged(new Kalix16OnBus);
    plugged->device_ = std::make_unique<Kalix16Device>();
    const NTSTATUS result = KxUsbPlug(bus, &Kalix16Device::Ops(), plugged->device_.get(), &plugged->usb_);
    if (status != nullptr) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        return nullptr;
    }
    return plugged;
}

Kalix16OnBus::~Kalix16OnBus() {
    if (usb_ != nullptr) {
        KxUsbDelete(usb_);
    }
}

} // namespace kalix::sim
