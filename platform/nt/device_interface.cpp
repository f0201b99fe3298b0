// Device interfaces (device_interface.h): registrations, link names, states and the
// notifications of arrival and removal.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_internal.h"

namespace kalix::nt::pnp {

namespace {

// Pool tag for the link-name buffers that CopyOut allocates; RtlFreeUnicodeString releases them
// with ExFreePool.
constexpr ULONG kLinkTag = KX_TAG("PpDi");

// One registered interface. Entries are removed only by ResetDeviceInterfaces, so a link stays
// registered after its device leaves. They are held by unique_ptr so that Interface pointers
// survive growth of the vector.
struct Interface {
    std::u16string link;
    GUID guid;
    PDEVICE_OBJECT pdo; // referenced while the device is present; nullptr after its removal
    bool enabled;
};

// A registration for one interface class. Unregistering only clears active; the object is freed
// later, once the change queue is empty or the PnP manager is not running.
struct Notification {
    bool active;
    GUID guid;
    KxDeviceInterfaceCallback callback;
    PVOID context;
};

// A queued arrival or removal. It carries its own copy of the link, so delivery does not touch the
// Interface entry.
struct Change {
    bool arrival;
    GUID guid;
    std::u16string link;
    Notification* only; // nullptr: every registration of the class
};

// Guards the three containers below and every field of their entries. It is released before any
// callback runs.
std::mutex g_lock;
std::vector<std::unique_ptr<Interface>> g_interfaces;
std::vector<std::unique_ptr<Notification>> g_notifications;
std::deque<Change> g_changes;

// Folds ASCII letters only, so "G" and "g" match but other characters must be equal exactly.
char16_t Fold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Compares case-insensitively. UNICODE_STRING lengths are in bytes, so 40 bytes is 20 units. A
// null buffer never matches, not even an empty link.
bool SameLink(const std::u16string& a, PCUNICODE_STRING b) {
    const size_t units = b->Length / sizeof(WCHAR);
    if (b->Buffer == nullptr || a.size() != units) {
        return false;
    }
    for (size_t i = 0; i < units; ++i) {
        if (Fold(a[i]) != Fold(b->Buffer[i])) {
            return false;
        }
    }
    return true;
}

// Linear search that returns the first matching entry. The caller holds g_lock; a null name finds
// nothing.
Interface* FindLocked(PCUNICODE_STRING link) {
    if (link == nullptr) {
        return nullptr;
    }
    for (auto& entry : g_interfaces) {
        if (SameLink(entry->link, link)) {
            return entry.get();
        }
    }
    return nullptr;
}

// Allocates one unit more than the text so the terminator from c_str is copied too. A 10-unit link
// gives 22 bytes, with Length 20 and MaximumLength 22. On failure the destination is left as the
// caller set it.
NTSTATUS CopyOut(const std::u16string& text, PUNICODE_STRING destination) {
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kLinkTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, text.c_str(), bytes);
    destination->Buffer = buffer;
    destination->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Queues a change for every registration of the class (only is nullptr). Nothing is delivered
// until the worker runs DeliverDeviceInterfaceChanges.
void QueueLocked(bool arrival, const Interface& entry) {
    g_changes.push_back(Change{arrival, entry.guid, entry.link, nullptr});
}

} // namespace

// Disables and detaches every interface of the PDO. A removal is queued only for those that were
// enabled. Each attached entry held one reference, so one dereference per entry follows, after
// g_lock is released.
void DetachDeviceInterfaces(PDEVICE_OBJECT pdo) {
    std::vector<PDEVICE_OBJECT> released;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (auto& entry : g_interfaces) {
            if (entry->pdo != pdo) {
                continue;
            }
            if (entry->enabled) {
                entry->enabled = false;
                QueueLocked(false, *entry);
            }
            entry->pdo = nullptr;
            released.push_back(pdo);
        }
    }
    for (PDEVICE_OBJECT device : released) {
        ObDereferenceObject(device);
    }
}

// Delivers one change per pass. Under the lock it pops the change and snapshots the matching
// registrations; the callbacks then run without the lock, so they may call back into these
// services.
void DeliverDeviceInterfaceChanges() {
    while (true) {
        Change change;
        std::vector<Notification*> targets;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            // Inactive registrations are freed only here, with the queue empty, so no pointer in
            // targets or in a queued Change.only can refer to a freed one.
            if (g_changes.empty()) {
                std::erase_if(g_notifications,
                              [](const std::unique_ptr<Notification>& n) { return !n->active; });
                return;
            }
            change = std::move(g_changes.front());
            g_changes.pop_front();
            for (auto& notification : g_notifications) {
                // A change queued for includeExisting names its one registration, so other
                // registrations of the class do not see the arrival again.
                if (notification->active && IsEqualGUID(notification->guid, change.guid) &&
                    (change.only == nullptr || change.only == notification.get())) {
                    targets.push_back(notification.get());
                }
            }
        }
        // Wraps the change's own copy of the link, with no terminator counted. The string is valid
        // only for this pass.
        UNICODE_STRING link{static_cast<USHORT>(change.link.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(change.link.size() * sizeof(WCHAR)), change.link.data()};
        const KxDeviceInterfaceChange event{change.arrival, change.guid, &link};
        for (Notification* target : targets) {
            // Registrations are freed only on the worker (here or in a flush), so the
            // pointer stays valid; one ended meanwhile is skipped.
            bool active = false;
            {
                // Re-reading active per call means that a registration ended after the snapshot
                // gets no further calls.
                std::lock_guard<std::mutex> lock(g_lock);
                active = target->active;
            }
            if (active) {
                target->callback(&event, target->context);
            }
        }
    }
}

// Discards all interfaces, registrations and undelivered changes at once.
void ResetDeviceInterfaces() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_interfaces.clear();
    g_notifications.clear();
    g_changes.clear();
}

} // namespace kalix::nt::pnp

using namespace kalix::nt::pnp;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
    KxAssertPassive("IoRegisterDeviceInterface");
    if (physicalDeviceObject == nullptr || interfaceClassGuid == nullptr || symbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The output is emptied first, so every failure leaves a string that RtlFreeUnicodeString
    // accepts.
    symbolicLinkName->Buffer = nullptr;
    symbolicLinkName->Length = 0;
    symbolicLinkName->MaximumLength = 0;
    std::u16string reference;
    // An empty reference string counts as none.
    if (referenceString != nullptr && referenceString->Length != 0) {
        if (referenceString->Buffer == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        reference.assign(referenceString->Buffer, referenceString->Length / sizeof(WCHAR));
        // The reference becomes the last component of the link, so separators are refused.
        if (reference.find_first_of(u"\\/") != std::u16string::npos) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    std::string instancePath;
    {
        // The tree lock is released before g_lock is taken; the two are never held together here.
        std::lock_guard<std::mutex> lock(TreeLock());
        DeviceNode* node = FindNode(physicalDeviceObject);
        if (node == nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        instancePath = node->instancePath;
    }
    std::replace(instancePath.begin(), instancePath.end(), '\\', '#');
    std::u16string link =
        u"\\??\\" + Widen(instancePath) + u"#" + Widen(FormatGuid(*interfaceClassGuid, false));
    if (!reference.empty()) {
        link += u"\\" + reference;
    }
    bool attach = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        UNICODE_STRING probe{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                             static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
        Interface* entry = FindLocked(&probe);
        // A new entry starts disabled and detached.
        if (entry == nullptr) {
            g_interfaces.push_back(
                std::make_unique<Interface>(Interface{link, *interfaceClassGuid, nullptr, false}));
            entry = g_interfaces.back().get();
        }
        // Only a detached entry takes the PDO and a new reference. Registering again while
        // attached takes none, which keeps exactly one reference per attached entry.
        if (entry->pdo == nullptr) {
            entry->pdo = physicalDeviceObject;
            attach = true;
        }
    }
    if (attach) {
        ObReferenceObject(physicalDeviceObject);
    }
    // If this allocation fails, the interface stays registered anyway.
    return CopyOut(link, symbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    KxAssertPassive("IoSetDeviceInterfaceState");
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Interface* entry = FindLocked(symbolicLinkName);
        if (entry == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Enabling an enabled interface returns a success code and queues nothing.
        if (enable) {
            if (entry->enabled) {
                return STATUS_OBJECT_NAME_EXISTS;
            }
            // A detached entry, whose device was removed, cannot be enabled until it is registered
            // again.
            if (entry->pdo == nullptr) {
                return STATUS_INVALID_DEVICE_STATE;
            }
        } else if (!entry->enabled) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        entry->enabled = enable != FALSE;
        QueueLocked(entry->enabled, *entry);
    }
    // The worker is woken after g_lock is released.
    WakeWorker();
    return STATUS_SUCCESS;
}

// Pairs with CopyOut and with any other buffer from pool. The string is emptied so a second call
// does nothing.
void RtlFreeUnicodeString(PUNICODE_STRING unicodeString) {
    if (unicodeString == nullptr || unicodeString->Buffer == nullptr) {
        return;
    }
    ExFreePool(unicodeString->Buffer);
    unicodeString->Buffer = nullptr;
    unicodeString->Length = 0;
    unicodeString->MaximumLength = 0;
}

std::vector<std::u16string> KxEnumerateDeviceInterfaces(const GUID& interfaceClassGuid) {
    std::vector<std::u16string> links;
    std::lock_guard<std::mutex> lock(g_lock);
    // Entries are appended, so the result follows registration order.
    for (auto& entry : g_interfaces) {
        if (entry->enabled && IsEqualGUID(entry->guid, interfaceClassGuid)) {
            links.push_back(entry->link);
        }
    }
    return links;
}

PDEVICE_OBJECT KxResolveDeviceInterface(PCUNICODE_STRING symbolicLinkName) {
    KxAssertPassive("KxResolveDeviceInterface");
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Interface* entry = FindLocked(symbolicLinkName);
        if (entry == nullptr || !entry->enabled || entry->pdo == nullptr) {
            return nullptr;
        }
        // The temporary reference keeps the PDO alive if DetachDeviceInterfaces drops its own
        // reference once g_lock is released.
        pdo = entry->pdo;
        ObReferenceObject(pdo);
    }
    // Returns the top of the stack already referenced; the temporary PDO reference is then
    // dropped.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    ObDereferenceObject(pdo);
    return top;
}

NTSTATUS KxRegisterDeviceInterfaceNotification(const GUID& interfaceClassGuid,
                                               KxDeviceInterfaceCallback callback, PVOID context,
                                               bool includeExisting, PVOID* registration) {
    if (callback == nullptr || registration == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *registration = nullptr;
    // Refused on the worker, because the flush below waits for the worker to finish its work.
    if (!KxPnpManagerRunning() || OnWorker()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto owned = std::make_unique<Notification>(Notification{true, interfaceClassGuid, callback, context});
    Notification* notification = owned.get();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_notifications.push_back(std::move(owned));
        if (includeExisting) {
            for (auto& entry : g_interfaces) {
                if (entry->enabled && IsEqualGUID(entry->guid, interfaceClassGuid)) {
                    // Existing interfaces are queued for this registration alone, as arrivals.
                    g_changes.push_back(Change{true, entry->guid, entry->link, notification});
                }
            }
        }
    }
    // The existing interfaces are announced before the caller goes on.
    KxPnpFlush();
    *registration = notification;
    return STATUS_SUCCESS;
}

void KxUnregisterDeviceInterfaceNotification(PVOID registration) {
    if (registration == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Only marks the registration; delivery skips it from now on.
        static_cast<Notification*>(registration)->active = false;
    }
    // Once the worker has finished what it was doing, no call of it is running.
    if (!OnWorker()) {
        KxPnpFlush();
    }
    // With no manager running, no delivery pass will free the registration, so it is freed here.
    if (!KxPnpManagerRunning()) {
        std::lock_guard<std::mutex> lock(g_lock);
        std::erase_if(g_notifications, [](const std::unique_ptr<Notification>& n) { return !n->active; });
    }
}
