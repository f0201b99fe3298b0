// The WaveCyclic, WavePci and Topology ports: joining a miniport, its description,
// Notify, master DMA channels and pin instance counts.
#include "platform/nt/version.h"
#include "platform/portcls/portcls_internal.h"

namespace {

bool DescriptionUsable(PPCFILTER_DESCRIPTOR description) {
    if (description == nullptr || description->PinCount > kPcMaxPins) {
        return false;
    }
    if (description->PinCount > 0 &&
        (description->Pins == nullptr || description->PinSize != sizeof(PCPIN_DESCRIPTOR))) {
        return false;
    }
    if (description->NodeCount > 0 &&
        (description->Nodes == nullptr || description->NodeSize != sizeof(PCNODE_DESCRIPTOR))) {
        return false;
    }
    return description->ConnectionCount == 0 || description->Connections != nullptr;
}

} // namespace

// Returns NonPagedPoolNx when RtlGetVersion succeeds and reports version 6.2 or later, and
// NonPagedPool otherwise, including when the query fails. For example, 6.1 gives NonPagedPool,
// while 6.3 and 10.0 give NonPagedPoolNx.
POOL_TYPE PcNonPagedPool() {
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2))) {
        return NonPagedPoolNx;
    }
    return NonPagedPool;
}

// The spin lock guards the miniport, description and instance counters. It is set up here, before
// any other member can take it.
CPort::CPort(PcPortKind kind) : CUnknown(nullptr), kind_(kind) {
    KeInitializeSpinLock(&lock_);
}

// Drops whatever miniport, WavePci and service group references the port still holds.
CPort::~CPort() {
    Disconnect();
}

// The three port interfaces are handed out only to a port of the matching kind. IPortEvents and
// the private port IID are answered for every kind. Each success adds one reference for the
// caller. An unknown IID leaves *object null and returns STATUS_INVALID_PARAMETER.
NTSTATUS CPort::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPort) {
        *object = static_cast<IUnknown*>(AsPort());
        if (iid == IID_IPort) {
            *object = AsPort();
        }
    } else if (iid == IID_IPortWaveCyclic && kind_ == PcPortKind::WaveCyclic) {
        *object = static_cast<IPortWaveCyclic*>(this);
    } else if (iid == IID_IPortWavePci && kind_ == PcPortKind::WavePci) {
        *object = static_cast<IPortWavePci*>(this);
    } else if (iid == IID_IPortTopology && kind_ == PcPortKind::Topology) {
        *object = static_cast<IPortTopology*>(this);
    } else if (iid == IID_IPortEvents) {
        *object = static_cast<IPortEvents*>(this);
    } else if (iid == IID_KxPortClassPort) {
        *object = this;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// Gives back the CPort behind an interface pointer, or null when the pointer is null or does not
// answer the private port IID. On success the QueryInterface has added a reference, which the
// caller must release.
CPort* PcPortFromUnknown(PUNKNOWN unknown) {
    if (unknown == nullptr) {
        return nullptr;
    }
    PVOID object = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_KxPortClassPort, &object))) {
        return nullptr;
    }
    return static_cast<CPort*>(object);
}

// Joins a miniport to this port once; a second call while one is joined fails with
// STATUS_INVALID_DEVICE_REQUEST. The port keeps the miniport and its description only after the
// description has passed DescriptionUsable. Every failure leaves no miniport joined.
NTSTATUS CPort::Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                     PRESOURCELIST resourceList) {
    (void)irp;
    if (deviceObject == nullptr || unknownMiniport == nullptr || PcDeviceContext(deviceObject) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (miniport_ != nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    device_ = deviceObject;
    PVOID object = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    switch (kind_) {
    case PcPortKind::WavePci: {
        status = unknownMiniport->QueryInterface(IID_IMiniportWavePci, &object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // For WavePci, the reference from QueryInterface is kept in wavePci_. The AddRef below
        // gives miniport_ its own reference, and Disconnect releases each of the two.
        auto* miniport = static_cast<PMINIPORTWAVEPCI>(object);
        status = miniport->Init(unknownAdapter, resourceList, this, &miniportServiceGroup_);
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        wavePci_ = miniport;
        miniport_ = miniport;
        miniport_->AddRef();
        break;
    }
    case PcPortKind::Topology: {
        status = unknownMiniport->QueryInterface(IID_IMiniportTopology, &object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto* miniport = static_cast<PMINIPORTTOPOLOGY>(object);
        status = miniport->Init(unknownAdapter, resourceList, this);
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        // Topology keeps just the single QueryInterface reference, in miniport_.
        miniport_ = miniport;
        break;
    }
    case PcPortKind::WaveCyclic:
        // Only its version role is served: no cyclic miniport runs in this system.
        return STATUS_NOT_SUPPORTED;
    }
    // A failed or unusable description undoes the join by releasing everything taken above.
    PPCFILTER_DESCRIPTOR description = nullptr;
    status = miniport_->GetDescription(&description);
    if (NT_SUCCESS(status) && !DescriptionUsable(description)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        Disconnect();
        return status;
    }
    description_ = description;
    return STATUS_SUCCESS;
}

// The fields are cleared under the lock, so Snapshot sees either the old miniport or none. The
// releases run after the lock is dropped, so no final Release runs while the spin lock is held at
// raised IRQL.
void CPort::Disconnect() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    PMINIPORT miniport = miniport_;
    PMINIPORTWAVEPCI wavePci = wavePci_;
    PSERVICEGROUP group = miniportServiceGroup_;
    miniport_ = nullptr;
    wavePci_ = nullptr;
    miniportServiceGroup_ = nullptr;
    description_ = nullptr;
    KeReleaseSpinLock(&lock_, irql);
    if (group != nullptr) {
        group->Release();
    }
    if (wavePci != nullptr) {
        wavePci->Release();
    }
    if (miniport != nullptr) {
        miniport->Release();
    }
}

// The AddRef happens under the lock, so the caller's miniport stays alive even if Disconnect runs
// at once. The caller must Release a non-null miniport. The description pointer is valid as long
// as that reference is held.
void CPort::Snapshot(PPCFILTER_DESCRIPTOR* description, PMINIPORT* miniport) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    *description = description_;
    *miniport = miniport_;
    if (miniport_ != nullptr) {
        miniport_->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);
}

// The snapshot reference is dropped once QueryInterface returns; the caller owns the returned
// reference. The result is null when no miniport is joined or it has no IPowerNotify.
PPOWERNOTIFY CPort::PowerNotify() {
    PPCFILTER_DESCRIPTOR description = nullptr;
    PMINIPORT miniport = nullptr;
    Snapshot(&description, &miniport);
    if (miniport == nullptr) {
        return nullptr;
    }
    PVOID object = nullptr;
    const NTSTATUS status = miniport->QueryInterface(IID_IPowerNotify, &object);
    miniport->Release();
    return NT_SUCCESS(status) ? static_cast<PPOWERNOTIFY>(object) : nullptr;
}

// The group's members are serviced at once, at DISPATCH_LEVEL, on the caller's processor.
void CPort::Notify(PSERVICEGROUP serviceGroup) {
    // A null group is ignored.
    if (serviceGroup == nullptr) {
        return;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    serviceGroup->RequestService();
    KeLowerIrql(irql);
}

void CPort::AddEventToEventList(PVOID eventEntry) {
    (void)eventEntry;
}

void CPort::GenerateEventList(const GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId,
                              BOOLEAN nodeEvent, ULONG nodeId) {
    (void)set;
    (void)eventId;
    (void)pinEvent;
    (void)pinId;
    (void)nodeEvent;
    (void)nodeId;
}

// One counter per pin is checked against both the global and the per-filter limit. For example,
// with MaxGlobal 2 and MaxFilter 1, the first call moves the count from 0 to 1 and the second
// fails. The call fails when no description is held or the pin id is out of range.
bool CPort::TakePinInstance(ULONG pin) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    bool room = false;
    if (description_ != nullptr && pin < description_->PinCount && pin < kPcMaxPins) {
        const PCPIN_DESCRIPTOR& descriptor = description_->Pins[pin];
        room = instances_[pin] < descriptor.MaxGlobalInstanceCount &&
               instances_[pin] < descriptor.MaxFilterInstanceCount;
        if (room) {
            instances_[pin]++;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    return room;
}

// The count stops at zero, so an extra return does nothing. This works with or without a
// description.
void CPort::ReturnPinInstance(ULONG pin) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (pin < kPcMaxPins && instances_[pin] > 0) {
        instances_[pin]--;
    }
    KeReleaseSpinLock(&lock_, irql);
}

// An id past kPcMaxPins reads as zero instances.
ULONG CPort::PinInstances(ULONG pin) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG count = pin < kPcMaxPins ? instances_[pin] : 0;
    KeReleaseSpinLock(&lock_, irql);
    return count;
}

// Maps the three port class ids to a kind; any other id fails with *outPort left null.
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
    if (outPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *outPort = nullptr;
    PcPortKind kind;
    if (classId == CLSID_PortWaveCyclic) {
        kind = PcPortKind::WaveCyclic;
    } else if (classId == CLSID_PortWavePci) {
        kind = PcPortKind::WavePci;
    } else if (classId == CLSID_PortTopology) {
        kind = PcPortKind::Topology;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    auto* port = new (PcNonPagedPool(), kPcTagPort) CPort(kind);
    if (port == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Takes the reference that *outPort carries to the caller.
    port->NonDelegatingAddRef();
    *outPort = port->AsPort();
    return STATUS_SUCCESS;
}
