// The wave miniport: one per wave filter, with at most one render and one capture stream.
// It holds the engine's entry (copied from the adapter's interface copy), the stream
// index, the WavePci port, the master DMA channel, the open slots and the notify table
// the engine's period callback reads.
#pragma once

#include "wdm/adapter.h"
#include "wdm/miniport_common.h"

inline constexpr ULONG kWaveDirections = 2;
inline constexpr ULONG kWavePins = 6;

class CMiniportWavePci : public CUnknown, public IMiniportWavePci, public IPowerNotify {
public:
    CMiniportWavePci();
    ~CMiniportWavePci() override;
    KX_IMP_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // IMiniportWavePci
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVEPCI port,
                  PSERVICEGROUP* serviceGroup) override;
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                       PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                       PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override;
    void Service() override {}
    // IPowerNotify
    void PowerChangeNotify(POWER_STATE powerState) override;

    // For the streams.
    ULONG StreamIndex() const { return streamIndex_; }
    void CallEngine(kalix::DirectCallCommand command, kalix::DirectCallParameters* parameters) const;
    DEVICE_POWER_STATE DevicePower() const;
    // Enters (or with nullptr clears) the service group the period callback notifies for
    // [direction][pin].
    void SetNotify(ULONG direction, ULONG pin, PSERVICEGROUP group);
    // Waits until no notify of [direction][pin] is in flight (PASSIVE_LEVEL).
    void WaitForNotifies(ULONG direction, ULONG pin);
    // The stream of [direction][pin] is gone: its slot and notify entry are free.
    void StreamClosed(ULONG direction, ULONG pin);
    // The streams that run, so that D0 can enable their channels again.
    void SetRunningStream(ULONG direction, ULONG pin, IMiniportWavePciStream* stream);

    // The engine's period callback; `context` is the miniport.
    static void PeriodNotify(uint32_t direction, uint32_t event, uint64_t context);

private:
    kalix::DirectCallInterface engine_{};
    ULONG streamIndex_ = 0;
    PPORTWAVEPCI port_ = nullptr;
    PPORTEVENTS portEvents_ = nullptr;
    PDMACHANNEL dmaChannel_ = nullptr;
    KSPIN_LOCK lock_{}; // the slots, the notify table, the in-flight counts, the power state
    bool slotOpen_[kWaveDirections][kWavePins] = {};
    PSERVICEGROUP notify_[kWaveDirections][kWavePins] = {};
    LONG inFlight_[kWaveDirections][kWavePins] = {};
    IMiniportWavePciStream* running_[kWaveDirections][kWavePins] = {};
    DEVICE_POWER_STATE devicePower_ = PowerDeviceD0;
};

// The stream of NewStream (wave_stream.cpp): one reference, or an error.
NTSTATUS WdmNewWaveStream(CMiniportWavePci* miniport, PPORTWAVEPCISTREAM portStream, ULONG pin, bool capture,
                          const KSDATAFORMAT* format, PMINIPORTWAVEPCISTREAM* stream,
                          PSERVICEGROUP* serviceGroup);
// Enables the channels of a stream that still runs (after the device came back to D0).
void WdmWaveStreamResume(IMiniportWavePciStream* stream);
