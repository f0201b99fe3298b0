// The wave miniport: stream index and engine entry from the adapter's interface copy, the
// port's events, a master DMA channel, the description, the data intersection, the stream
// slots, the notify table the engine's period callback reads, and power.
#include "wdm/wave_miniport.h"

#include "wdm/wave_description.h"
#include "wdm/wave_format.h"

namespace {

namespace dc = kalix::direct_call;

} // namespace

// The lock guards the slots, notify table, in-flight counts and running streams, so it must exist
// before Init or any callback.
CMiniportWavePci::CMiniportWavePci() : CUnknown(nullptr) {
    KeInitializeSpinLock(&lock_);
}

// Releases the references Init took, in the reverse order of acquisition.
CMiniportWavePci::~CMiniportWavePci() {
    WdmReleaseInterface(dmaChannel_);
    WdmReleaseInterface(portEvents_);
    WdmReleaseInterface(port_);
}

NTSTATUS CMiniportWavePci::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown) {
        *object = static_cast<IUnknown*>(static_cast<IMiniportWavePci*>(this));
    } else if (iid == IID_IMiniport) {
        *object = static_cast<IMiniport*>(this);
    } else if (iid == IID_IMiniportWavePci) {
        *object = static_cast<IMiniportWavePci*>(this);
    } else if (iid == IID_IPowerNotify) {
        *object = static_cast<IPowerNotify*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// A failure before the DMA channel keeps nothing. The returned status is that of
// NewMasterDmaChannel, so a failed channel fails Init with port_ still referenced until the
// destructor.
NTSTATUS CMiniportWavePci::Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVEPCI port,
                                PSERVICEGROUP* serviceGroup) {
    (void)resourceList;
    const kalix::DirectCallInterface* engine = WdmInterfaceOf(unknownAdapter);
    if (engine == nullptr || port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (serviceGroup != nullptr) {
        *serviceGroup = nullptr;
    }
    // The engine's interface is copied by value, so CallEngine uses this miniport's own copy;
    // ChildIndex selects the description and the format rules.
    engine_ = *engine;
    streamIndex_ = engine->ChildIndex;
    port_ = port;
    port_->AddRef();
    PVOID events = nullptr;
    // Port events are optional: if the query fails, portEvents_ stays nullptr.
    if (NT_SUCCESS(port->QueryInterface(IID_IPortEvents, &events))) {
        portEvents_ = static_cast<PPORTEVENTS>(events);
    }
    // Only the slots and notify entries are reset here; the in-flight counts and running streams
    // rely on their zero initializers.
    for (ULONG d = 0; d < kWaveDirections; ++d) {
        for (ULONG p = 0; p < kWavePins; ++p) {
            slotOpen_[d][p] = false;
            notify_[d][p] = nullptr;
        }
    }
    devicePower_ = PowerDeviceD0;
    return port->NewMasterDmaChannel(&dmaChannel_, nullptr, WdmPoolType(), nullptr, TRUE, TRUE, FALSE, FALSE,
                                     static_cast<DMA_WIDTH>(-1), static_cast<DMA_SPEED>(-1), 0, 0);
}

NTSTATUS CMiniportWavePci::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    if (description == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *description = WdmWaveDescription(streamIndex_);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWavePci::DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                                 PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                                 PVOID resultantFormat, PULONG resultantFormatLength) {
    // The parameters start zeroed, with kFallbackRate at 0. Whatever the engine leaves in
    // kCurrentRate becomes the proposed rate, and the call's outcome is not checked.
    kalix::DirectCallParameters parameters{};
    parameters.Set(dc::kFallbackRate, 0);
    CallEngine(kalix::DirectCallCommand::QueryCurrentRate, &parameters);
    return WdmWaveIntersection(streamIndex_, pinId, dataRange, matchingDataRange,
                               parameters.Get(dc::kCurrentRate), outputBufferLength, resultantFormat,
                               resultantFormatLength);
}

NTSTATUS CMiniportWavePci::NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown,
                                     POOL_TYPE poolType, PPORTWAVEPCISTREAM portStream, ULONG pin,
                                     BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                     PSERVICEGROUP* serviceGroup) {
    (void)outerUnknown;
    (void)poolType;
    if (stream == nullptr || dmaChannel == nullptr || serviceGroup == nullptr || portStream == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *stream = nullptr;
    *dmaChannel = nullptr;
    *serviceGroup = nullptr;
    // Capture maps to row 1 and render to row 0 of each per-slot table.
    const ULONG direction = capture ? 1 : 0;
    if (pin >= kWavePins) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    // Testing and setting the slot in one locked step means two opens of the same direction and
    // pin cannot both pass. The second one sees the slot open and gets
    // STATUS_INSUFFICIENT_RESOURCES.
    KeAcquireSpinLock(&lock_, &irql);
    const bool open = slotOpen_[direction][pin];
    slotOpen_[direction][pin] = true;
    KeReleaseSpinLock(&lock_, irql);
    if (open) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The slot is already claimed, so a rejected format or a failed stream creation must hand it
    // back through StreamClosed.
    NTSTATUS status = WdmValidateWaveFormat(dataFormat, streamIndex_, nullptr);
    if (NT_SUCCESS(status)) {
        status = WdmNewWaveStream(this, portStream, pin, capture != FALSE, dataFormat, stream, serviceGroup);
    }
    if (!NT_SUCCESS(status)) {
        StreamClosed(direction, pin);
        return status;
    }
    // The slot starts with no service group, so PeriodNotify ignores it until the stream enters
    // one through SetNotify.
    SetNotify(direction, pin, nullptr);
    // The caller receives its own reference to the shared master channel.
    dmaChannel_->AddRef();
    *dmaChannel = dmaChannel_;
    return STATUS_SUCCESS;
}

void CMiniportWavePci::PowerChangeNotify(POWER_STATE powerState) {
    const DEVICE_POWER_STATE state = powerState.DeviceState;
    // Sized for every slot, so count cannot go past 12.
    IMiniportWavePciStream* resume[kWaveDirections * kWavePins] = {};
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const DEVICE_POWER_STATE previous = devicePower_;
    // Only a real change to a state from D0 to D3 is recorded; repeats and other values leave
    // everything as it was.
    const bool change = state != previous && state >= PowerDeviceD0 && state <= PowerDeviceD3;
    if (change) {
        devicePower_ = state;
    }
    // Only a return from D3 straight to D0 resumes streams. Each running stream is referenced
    // under the lock so it stays alive after the lock drops, and the resumes and the engine call
    // run outside the spin lock.
    if (change && state == PowerDeviceD0 && previous == PowerDeviceD3) {
        for (ULONG d = 0; d < kWaveDirections; ++d) {
            for (IMiniportWavePciStream* stream : running_[d]) {
                if (stream != nullptr) {
                    stream->AddRef();
                    resume[count++] = stream;
                }
            }
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    if (change && state == PowerDeviceD3) {
        kalix::DirectCallParameters parameters{};
        parameters.Set(dc::kDirection, kalix::kDisableStopsStreaming);
        // Entering D3 asks the engine to disable the stream channels with kDisableStopsStreaming.
        // The running entries stay, so a later D0 can resume them.
        CallEngine(kalix::DirectCallCommand::DisableStreamChannels, &parameters);
    }
    for (ULONG i = 0; i < count; ++i) {
        WdmWaveStreamResume(resume[i]);
        resume[i]->Release();
    }
}

void CMiniportWavePci::CallEngine(kalix::DirectCallCommand command,
                                  kalix::DirectCallParameters* parameters) const {
    WdmCallEngine(&engine_, command, parameters);
}

DEVICE_POWER_STATE CMiniportWavePci::DevicePower() const {
    // Reads the state without taking the lock; writes happen under the lock in PowerChangeNotify.
    return __atomic_load_n(&devicePower_, __ATOMIC_ACQUIRE);
}

void CMiniportWavePci::SetNotify(ULONG direction, ULONG pin, PSERVICEGROUP group) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Done under the lock so it is ordered with PeriodNotify's lookup and count. Once this returns
    // with nullptr, no new callback counts or notifies for this slot.
    notify_[direction][pin] = group;
    KeReleaseSpinLock(&lock_, irql);
}

void CMiniportWavePci::WaitForNotifies(ULONG direction, ULONG pin) {
    // Polls every millisecond until the slot's count reaches zero; because KeDelayExecutionThread
    // waits, the caller must be at PASSIVE_LEVEL. Clearing the entry first with SetNotify keeps
    // the count from rising again.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        const bool idle = inFlight_[direction][pin] == 0;
        KeReleaseSpinLock(&lock_, irql);
        if (idle) {
            return;
        }
        // The engine's completion is inside the notify on another processor.
        LARGE_INTEGER interval;
        interval.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

void CMiniportWavePci::StreamClosed(ULONG direction, ULONG pin) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Clears all three per-slot entries at once but does not wait for in-flight notifies;
    // WaitForNotifies does that.
    slotOpen_[direction][pin] = false;
    notify_[direction][pin] = nullptr;
    running_[direction][pin] = nullptr;
    KeReleaseSpinLock(&lock_, irql);
}

void CMiniportWavePci::SetRunningStream(ULONG direction, ULONG pin, IMiniportWavePciStream* stream) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Stores the pointer without taking a reference; PowerChangeNotify takes one only while
    // resuming.
    running_[direction][pin] = stream;
    KeReleaseSpinLock(&lock_, irql);
}

// Only asks the port to service the stream's group: the stream's work runs there.
void CMiniportWavePci::PeriodNotify(uint32_t direction, uint32_t event, uint64_t context) {
    // The context carries the miniport's address, and event serves as the pin index: direction 1,
    // event 2 reads notify_[1][2]. Out-of-range values return silently.
    auto* miniport = reinterpret_cast<CMiniportWavePci*>(static_cast<uintptr_t>(context));
    if (miniport == nullptr || direction >= kWaveDirections || event >= kWavePins) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&miniport->lock_, &irql);
    PSERVICEGROUP group = miniport->notify_[direction][event];
    if (group != nullptr) {
        // The count rises only when a group was found and is taken back after Notify, which runs
        // outside the lock; WaitForNotifies relies on this pair.
        miniport->inFlight_[direction][event]++;
    }
    KeReleaseSpinLock(&miniport->lock_, irql);
    if (group == nullptr) {
        return;
    }
    miniport->port_->Notify(group);
    KeAcquireSpinLock(&miniport->lock_, &irql);
    miniport->inFlight_[direction][event]--;
    KeReleaseSpinLock(&miniport->lock_, irql);
}

// Builds the object through WdmNewMiniport and hands it out as its IMiniportWavePci.
NTSTATUS WdmCreateWaveMiniport(PUNKNOWN* unknown, POOL_TYPE poolType) {
    return WdmNewMiniport<CMiniportWavePci, IMiniportWavePci>(unknown, poolType);
}
