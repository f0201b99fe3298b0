// Pins: the stream a WavePci miniport makes for a pin, its states in order, its format.
#include <cstring>

#include "platform/portcls/portcls_internal.h"

// The lock event is a SynchronizationEvent that starts signalled, so the first Lock passes at once
// and each Unlock lets exactly one waiter through; the request queue starts empty.
CPortPin::CPortPin() : CUnknown(nullptr) {
    KeInitializeEvent(&lock_, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&queueLock_);
    InitializeListHead(&requests_);
}

// Shutdown runs first, while port_ is still referenced, so it can return the pin instance; the
// format copy and the port reference are let go only afterwards.
CPortPin::~CPortPin() {
    Shutdown();
    if (format_ != nullptr) {
        ExFreePoolWithTag(format_, kPcTagFile);
    }
    if (port_ != nullptr) {
        port_->Release();
    }
}

// IUnknown is answered through the IPortWavePciStream base, so each identity query yields the same
// pointer; an unknown iid leaves *object nullptr and takes no reference.
NTSTATUS CPortPin::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown) {
        *object = static_cast<IUnknown*>(static_cast<IPortWavePciStream*>(this));
    } else if (iid == IID_IPortWavePciStream) {
        *object = static_cast<IPortWavePciStream*>(this);
    } else if (iid == IID_IServiceSink) {
        *object = static_cast<IServiceSink*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// Snapshot hands over the description and a referenced miniport together; that reference is
// released here whatever NewStream returns, since NewStream takes its own interface reference.
NTSTATUS CPortPin::Create(CPort* port, ULONG pinId, const KSDATAFORMAT* format) {
    PPCFILTER_DESCRIPTOR description = nullptr;
    PMINIPORT miniport = nullptr;
    port->Snapshot(&description, &miniport);
    NTSTATUS status = NewStream(port, description, miniport, pinId, format);
    if (miniport != nullptr) {
        miniport->Release();
    }
    return status;
}

NTSTATUS CPortPin::NewStream(CPort* port, PPCFILTER_DESCRIPTOR description, PMINIPORT miniport, ULONG pinId,
                             const KSDATAFORMAT* format) {
    // Both are nullptr once the subdevice has been disconnected.
    if (description == nullptr || miniport == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (pinId >= description->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR& pin = description->Pins[pinId];
    bool matches = false;
    // Stops at the first matching range and skips nullptr entries: with three ranges where the
    // second matches, the third is never checked.
    for (ULONG i = 0; i < pin.DataRangesCount && !matches; ++i) {
        matches = pin.DataRanges[i] != nullptr && PcRangeMatches(*pin.DataRanges[i], *format);
    }
    if (!matches) {
        return STATUS_NO_MATCH;
    }
    PVOID object = nullptr;
    if (port->Kind() != PcPortKind::WavePci ||
        !NT_SUCCESS(miniport->QueryInterface(IID_IMiniportWavePci, &object))) {
        // Only WavePci filters stream in this system.
        return STATUS_NOT_SUPPORTED;
    }
    auto* wavePci = static_cast<PMINIPORTWAVEPCI>(object);
    NTSTATUS status = STATUS_SUCCESS;
    // On failure nothing is recorded, so Shutdown will not return an instance this pin never took.
    if (!port->TakePinInstance(pinId)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // The port reference and instanceTaken_ are stored before any later step can fail, so a
        // failed creation still leaves them for Shutdown, via the destructor, to give back.
        port->AddRef();
        port_ = port;
        pinId_ = pinId;
        instanceTaken_ = true;
        format_ = static_cast<PKSDATAFORMAT>(
            ExAllocatePoolWithTag(PcNonPagedPool(), format->FormatSize, kPcTagFile));
        status = format_ != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        std::memcpy(format_, format, format->FormatSize);
        // A pin whose data flows out of the filter is a capture pin.
        capture_ = pin.DataFlow == KSPIN_DATAFLOW_OUT;
        status = wavePci->NewStream(&stream_, nullptr, PcNonPagedPool(), this, pinId, capture_ ? TRUE : FALSE,
                                    format_, &dmaChannel_, &serviceGroup_);
    }
    // A stream that names no service group leaves the pin outside any group; a failed AddMember is
    // reported as a shortage of resources.
    if (NT_SUCCESS(status) && serviceGroup_ != nullptr) {
        servicesOpen_ = true;
        memberOfGroup_ = NT_SUCCESS(serviceGroup_->AddMember(this));
        status = memberOfGroup_ ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    // The reference from QueryInterface is released on every path that reaches this point.
    wavePci->Release();
    return status;
}

NTSTATUS CPortPin::SetState(KSSTATE target) {
    // KS states are ordered STOP, ACQUIRE, PAUSE, RUN; any value above RUN is refused.
    if (target > KSSTATE_RUN) {
        return STATUS_INVALID_PARAMETER;
    }
    // A pin without a stream counts as stopped, so only STOP succeeds.
    if (stream_ == nullptr) {
        return target == KSSTATE_STOP ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
    }
    while (state_ != target) {
        // One step at a time: STOP to RUN passes ACQUIRE, PAUSE, RUN; RUN to STOP passes PAUSE,
        // ACQUIRE, STOP. A failed step leaves state_ at the last state reached.
        const KSSTATE next = static_cast<KSSTATE>(target > state_ ? state_ + 1 : state_ - 1);
        const NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        state_ = next;
        if (state_ == KSSTATE_STOP) {
            FlushStreamRequests();
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPortPin::SetFormat(const KSDATAFORMAT* format) {
    if (stream_ == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    // The stream gets its own copy, and format_ is replaced only once the stream accepts it; on
    // failure the old format stays and the copy is freed.
    auto* copy =
        static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(PcNonPagedPool(), format->FormatSize, kPcTagFile));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, format, format->FormatSize);
    const NTSTATUS status = stream_->SetFormat(copy);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, kPcTagFile);
        return status;
    }
    if (format_ != nullptr) {
        ExFreePoolWithTag(format_, kPcTagFile);
    }
    format_ = copy;
    return STATUS_SUCCESS;
}

void CPortPin::Shutdown() {
    // Held through the stop so that no state or format change can interleave with it.
    Lock();
    if (stream_ != nullptr) {
        (void)SetState(KSSTATE_STOP);
        FlushStreamRequests();
    }
    if (serviceGroup_ != nullptr && memberOfGroup_) {
        serviceGroup_->RemoveMember(this);
        memberOfGroup_ = false;
    }
    // Services and cancel routines still running may need the lock.
    Unlock();
    // Waits with the lock released; the stream, group and DMA channel are released only after
    // this, once no service is still running.
    WaitForServices();
    Lock();
    if (stream_ != nullptr) {
        stream_->Release();
        stream_ = nullptr;
    }
    if (serviceGroup_ != nullptr) {
        serviceGroup_->Release();
        serviceGroup_ = nullptr;
    }
    if (dmaChannel_ != nullptr) {
        dmaChannel_->Release();
        dmaChannel_ = nullptr;
    }
    // state_ is forced to STOP even if a SetState step failed; instanceTaken_ makes sure the
    // instance is returned at most once.
    state_ = KSSTATE_STOP;
    if (instanceTaken_) {
        port_->ReturnPinInstance(pinId_);
        instanceTaken_ = false;
    }
    Unlock();
}

// A waiting lock that keeps the caller at PASSIVE_LEVEL, as miniport streams expect.
void CPortPin::Lock() {
    // The lock is not recursive: a holder that calls Lock again waits forever, so each Lock needs
    // exactly one Unlock.
    KeWaitForSingleObject(&lock_, Executive, KernelMode, FALSE, nullptr);
}

void CPortPin::Unlock() {
    KeSetEvent(&lock_, IO_NO_INCREMENT, FALSE);
}
