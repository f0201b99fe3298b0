// Service groups: a sink that runs the services of its members, as a port's Notify and a
// stream's delayed service ask for them.
#include "platform/portcls/portcls_internal.h"

namespace {

// Capacity of the member table. A ninth AddMember gets STATUS_INSUFFICIENT_RESOURCES and the table
// stays as it was.
constexpr ULONG kMaxMembers = 8;

class CServiceGroup : public CUnknown, public IServiceGroup {
public:
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer) { KeInitializeSpinLock(&lock_); }
    // Releases the one reference that AddMember took for each member still in the table.
    ~CServiceGroup() override {
        for (ULONG i = 0; i < count_; ++i) {
            members_[i]->Release();
        }
    }
    KX_IMP_UNKNOWN()

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *object = nullptr;
        // Both sink interfaces answer from the same object. The IUnknown query is cast through the
        // IServiceGroup base, so every IUnknown query on this object returns the same pointer.
        if (iid == IID_IUnknown || iid == IID_IServiceSink || iid == IID_IServiceGroup) {
            *object = static_cast<IServiceGroup*>(this);
            if (iid == IID_IUnknown) {
                *object = static_cast<IUnknown*>(static_cast<IServiceGroup*>(this));
            } else if (iid == IID_IServiceSink) {
                *object = static_cast<IServiceSink*>(this);
            }
            // Each successful query adds one reference, which the caller must release.
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }

    // Runs every member's service; members added or removed meanwhile take effect at the
    // next request.
    void RequestService() override {
        // The members are copied and AddRef'd while the spin lock is held, then serviced after it
        // is released. As a result, no member's RequestService runs under the lock, and a
        // RemoveMember made meanwhile cannot free a member in the middle of its call.
        PSERVICESINK members[kMaxMembers];
        ULONG count = 0;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (; count < count_; ++count) {
            members[count] = members_[count];
            members[count]->AddRef();
        }
        KeReleaseSpinLock(&lock_, irql);
        for (ULONG i = 0; i < count; ++i) {
            members[i]->RequestService();
            members[i]->Release();
        }
    }

    NTSTATUS AddMember(PSERVICESINK sink) override {
        if (sink == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (count_ < kMaxMembers) {
            sink->AddRef();
            members_[count_++] = sink;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&lock_, irql);
        return status;
    }

    void RemoveMember(PSERVICESINK sink) override {
        PSERVICESINK removed = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        // Only the first match is removed, so a sink that was added twice stays in the table once.
        for (ULONG i = 0; i < count_; ++i) {
            if (members_[i] == sink) {
                removed = members_[i];
                // The last entry moves into the hole, so order is not kept. For example, removing
                // A from A,B,C leaves C,B.
                members_[i] = members_[--count_];
                break;
            }
        }
        KeReleaseSpinLock(&lock_, irql);
        // The release happens after the lock is dropped, because a final release runs the member's
        // destructor.
        if (removed != nullptr) {
            removed->Release();
        }
    }

    // Nothing needs setting up, because RequestDelayedService calls RequestService directly.
    void SupportDelayedService() override {}
    // No timers here: a delayed service runs at once.
    void RequestDelayedService(ULONGLONG delay) override {
        (void)delay;
        RequestService();
    }
    void CancelDelayedService() override {}

private:
    KSPIN_LOCK lock_{};
    ULONG count_ = 0;
    PSERVICESINK members_[kMaxMembers] = {};
};

} // namespace

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown) {
    if (outServiceGroup == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *outServiceGroup = nullptr;
    // CUnknown's operator new is noexcept and returns null on failure. That is why the null check
    // below can happen at all.
    auto* group = new (PcNonPagedPool(), kPcTagService) CServiceGroup(outerUnknown);
    if (group == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is the reference the caller receives through outServiceGroup.
    group->NonDelegatingAddRef();
    *outServiceGroup = group;
    return STATUS_SUCCESS;
}
