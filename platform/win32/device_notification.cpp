/*
 * Keeps one process-wide list of window registrations and turns each reported device-interface
 * change into WM_DEVICECHANGE messages. RegisterDeviceNotificationW checks the flags, the window
 * and the filter, then appends an entry under the registry mutex. UnregisterDeviceNotification
 * removes the entry by its id. KxDeliverDeviceInterfaceChange gathers the matching windows under
 * that mutex, builds one broadcast, and sends a copy of it to each window's queue after releasing
 * the mutex.
 */
#include "platform/win32/device_notification.h"

#include "platform/win32/message_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace kalix::win32 {
namespace {

// One registration holds the id handed out as the HDEVNOTIFY and the window. It also holds either
// one class to match, or allClasses to match every class.
struct Registration {
    uintptr_t id;
    HWND window;
    GUID classGuid;
    bool allClasses;
};

struct NotificationRegistry {
    std::mutex mutex;
    std::vector<Registration> registrations;
    // Ids start at this value and each new registration takes the next one, 4 higher. The handle a
    // caller gets back is this id cast to a pointer.
    uintptr_t nextId = 0x4E0010;
};

NotificationRegistry& Registry() {
    // Allocated once and never deleted, so the registry stays usable during static destruction.
    static auto* registry = new NotificationRegistry;
    return *registry;
}

std::vector<BYTE> Broadcast(const GUID& classGuid, const std::u16string& symbolicLink) {
    // The size covers everything up to dbcc_name plus the link and its terminating zero. A
    // 10-character link gives 28 + 11 * 2 = 50 bytes.
    const size_t size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (symbolicLink.size() + 1) * sizeof(WCHAR);
    // The buffer is at least the full struct and is zero-filled, so the terminating zero is
    // already in place. An empty link gives dbcc_size 30 in a 32-byte buffer.
    std::vector<BYTE> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
    auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    broadcast->dbcc_size = static_cast<DWORD>(size);
    broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast->dbcc_reserved = 0;
    broadcast->dbcc_classguid = classGuid;
    std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), symbolicLink.data(),
                symbolicLink.size() * sizeof(WCHAR));
    return bytes;
}

} // namespace
} // namespace kalix::win32

using namespace kalix::win32;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    // After DEVICE_NOTIFY_ALL_INTERFACE_CLASSES is masked off, what remains must be exactly
    // DEVICE_NOTIFY_WINDOW_HANDLE (zero). A service handle or any unknown bit is therefore
    // refused.
    if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_FLAGS);
        return nullptr;
    }
    const auto window = static_cast<HWND>(recipient);
    const std::shared_ptr<Window> target = FindLocalWindow(window);
    if (target == nullptr || target->gone.load(std::memory_order_acquire)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (filter == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    DEV_BROADCAST_HDR header{};
    std::memcpy(&header, filter, sizeof header);
    // dbch_size must reach dbcc_name (28 bytes), so the class GUID copied next lies inside the
    // caller's filter.
    if (header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header.dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    GUID classGuid{};
    std::memcpy(&classGuid,
                static_cast<const BYTE*>(filter) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                sizeof classGuid);

    NotificationRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const uintptr_t id = registry.nextId;
    registry.nextId += 4;
    registry.registrations.push_back(
        Registration{id, window, classGuid, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0});
    return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
    NotificationRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto id = reinterpret_cast<uintptr_t>(notification);
    // erase_if returns how many entries it removed. Zero means the handle matched no live
    // registration.
    if (std::erase_if(registry.registrations, [&](const Registration& entry) { return entry.id == id; }) ==
        0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void KxDeliverDeviceInterfaceChange(const GUID& classGuid, const std::u16string& symbolicLink, bool arrival) {
    std::vector<HWND> recipients;
    {
        NotificationRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (const Registration& entry : registry.registrations) {
            // A window registered twice for the same class gets two messages.
            if (entry.allClasses || entry.classGuid == classGuid) {
                recipients.push_back(entry.window);
            }
        }
    }
    const std::vector<BYTE> broadcast = Broadcast(classGuid, symbolicLink);
    for (HWND recipient : recipients) {
        const std::shared_ptr<Window> window = FindLocalWindow(recipient);
        // A window destroyed after registering keeps its registration but is skipped here.
        if (window == nullptr) {
            continue;
        }
        auto message = std::make_unique<SentMessage>();
        message->window = recipient;
        message->message = WM_DEVICECHANGE;
        message->wParam = arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        message->payloadKind = SentMessage::Payload::Broadcast;
        // Every message carries its own copy of the broadcast bytes.
        message->payload = broadcast;
        window->ownerQueue->Send(std::move(message));
    }
}
