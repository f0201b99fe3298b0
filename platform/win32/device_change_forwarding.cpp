#include "platform/win32/device_change_forwarding.h"

#include <mutex>
#include <vector>

#include "platform/win32/device_notification.h"
#include "platform/win32/device_path.h"
#include "shared/device_interface.h"

namespace {

// Notification callbacks never take this lock, so ending a subscription under it
// (which waits for a callback in progress) cannot deadlock.
struct Watches {
    std::mutex lock;
    std::vector<GUID> classes{kalix::kDeviceInterfaceClass};
    std::shared_ptr<KxKernelTransport> transport;
    std::vector<std::unique_ptr<KxInterfaceSubscription>> subscriptions;
};

Watches& TheWatches() {
    static Watches watches;
    return watches;
}

// The watches follow the installed transport from the layer's load on, before any
// program code can install one.
[[maybe_unused]] const bool g_followingTransport =
    (KxObserveKernelTransport(KxMoveDeviceInterfaceWatches), true);

void Forward(const GUID& interfaceClass, const std::u16string& link, bool arrival) {
    KxDeliverDeviceInterfaceChange(interfaceClass, KxDevicePathOfKernelLink(link), arrival);
}

// With the lock held.
NTSTATUS SubscribeLocked(Watches& watches, const GUID& interfaceClass) {
    if (watches.transport == nullptr) {
        return STATUS_SUCCESS;
    }
    std::unique_ptr<KxInterfaceSubscription> subscription;
    const NTSTATUS status =
        watches.transport->SubscribeInterfaceChanges(interfaceClass, Forward, &subscription);
    if (NT_SUCCESS(status)) {
        watches.subscriptions.push_back(std::move(subscription));
    }
    return status;
}

} // namespace

NTSTATUS KxWatchDeviceInterfaceClass(const GUID& interfaceClass) {
    Watches& watches = TheWatches();
    std::lock_guard lock(watches.lock);
    for (const GUID& watched : watches.classes) {
        if (IsEqualGUID(watched, interfaceClass)) {
            return STATUS_SUCCESS;
        }
    }
    watches.classes.push_back(interfaceClass);
    return SubscribeLocked(watches, interfaceClass);
}

void KxMoveDeviceInterfaceWatches(const std::shared_ptr<KxKernelTransport>& transport) {
    Watches& watches = TheWatches();
    std::lock_guard lock(watches.lock);
    watches.subscriptions.clear();
    watches.transport = transport;
    for (const GUID& interfaceClass : watches.classes) {
        SubscribeLocked(watches, interfaceClass);
    }
}
