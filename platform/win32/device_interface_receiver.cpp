/*
 * Registers a receiver for device-interface changes with the current transport. The receiver is
 * wrapped so that each kernel link is turned into a Win32 device path before the receiver sees it.
 */
#include "platform/win32/device_interface_receiver.h"

#include "platform/win32/device_path.h"
#include "platform/win32/nt_status_errors.h"

namespace {

class InertSubscription final : public KxInterfaceSubscription {};

} // namespace

std::unique_ptr<KxInterfaceSubscription>
KxRegisterDeviceInterfaceReceiver(const GUID& interfaceClass, KxDeviceInterfaceReceiver receiver) {
    std::shared_ptr<KxKernelTransport> transport = KxCurrentKernelTransport();
    // Without a transport the caller still gets a non-null registration. It never receives
    // anything, and destroying it does nothing.
    if (transport == nullptr) {
        return std::make_unique<InertSubscription>();
    }
    auto toDevicePath = [receiver = std::move(receiver)](const GUID& guid, const std::u16string& link,
                                                         bool arrival) {
        receiver(guid, KxDevicePathOfKernelLink(link), arrival);
    };
    std::unique_ptr<KxInterfaceSubscription> subscription;
    const NTSTATUS status = transport->SubscribeInterfaceChanges(interfaceClass, toDevicePath, &subscription);
    if (!NT_SUCCESS(status)) {
        // A failed subscription is reported the Win32 way: GetLastError is set from the status and
        // null is returned.
        KxSetLastErrorFromStatus(status);
        return nullptr;
    }
    return subscription;
}
