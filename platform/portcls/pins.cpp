// Pins: the stream a WavePci miniport makes for a pin, its states in order, its format.
#include <cstring>

#include "platform/portcls/portcls_internal.h"

CPortPin::CPortPin() : CUnknown(nullptr) {
    KeInitializeEvent(&lock_, SynchronizationEvent, TRUE);
}

CPortPin::~CPortPin() {
    Shutdown();
    if (format_ != nullptr) {
        ExFreePoolWithTag(format_, kPcTagFile);
    }
    if (port_ != nullptr) {
        port_->Release();
    }
}

NTSTATUS CPortPin::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown) {
        *object = static_cast<IUnknown*>(this);
    } else if (iid == IID_IPortWavePciStream) {
        *object = static_cast<IPortWavePciStream*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CPortPin::GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress,
                              PULONG byteCount, PULONG flags) {
    (void)tag;
    (void)physicalAddress;
    if (virtualAddress != nullptr) {
        *virtualAddress = nullptr;
    }
    if (byteCount != nullptr) {
        *byteCount = 0;
    }
    if (flags != nullptr) {
        *flags = 0;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS CPortPin::ReleaseMapping(PVOID tag) {
    (void)tag;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CPortPin::TerminatePacket() {
    return STATUS_SUCCESS;
}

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
    if (description == nullptr || miniport == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (pinId >= description->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR& pin = description->Pins[pinId];
    bool matches = false;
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
    if (!port->TakePinInstance(pinId)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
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
        const BOOLEAN capture = pin.DataFlow == KSPIN_DATAFLOW_OUT ? TRUE : FALSE;
        status = wavePci->NewStream(&stream_, nullptr, PcNonPagedPool(), this, pinId, capture, format_,
                                    &dmaChannel_, &serviceGroup_);
    }
    wavePci->Release();
    return status;
}

NTSTATUS CPortPin::SetState(KSSTATE target) {
    if (target > KSSTATE_RUN) {
        return STATUS_INVALID_PARAMETER;
    }
    if (stream_ == nullptr) {
        return target == KSSTATE_STOP ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
    }
    while (state_ != target) {
        const KSSTATE next = static_cast<KSSTATE>(target > state_ ? state_ + 1 : state_ - 1);
        const NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        state_ = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPortPin::SetFormat(const KSDATAFORMAT* format) {
    if (stream_ == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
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
    Lock();
    if (stream_ != nullptr) {
        (void)SetState(KSSTATE_STOP);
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
    state_ = KSSTATE_STOP;
    if (instanceTaken_) {
        port_->ReturnPinInstance(pinId_);
        instanceTaken_ = false;
    }
    Unlock();
}

// A waiting lock that keeps the caller at PASSIVE_LEVEL, as miniport streams expect.
void CPortPin::Lock() {
    KeWaitForSingleObject(&lock_, Executive, KernelMode, FALSE, nullptr);
}

void CPortPin::Unlock() {
    KeSetEvent(&lock_, IO_NO_INCREMENT, FALSE);
}
