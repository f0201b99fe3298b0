// The wave miniport as far as the filters go: stream index and engine entry from the
// adapter's interface copy, the port's events, a master DMA channel, the description,
// the data intersection and power. Streams are checked (slot, format) and then refused:
// moving data between mappings and the engine's rings comes with the streams themselves.
#include "wdm/adapter.h"
#include "wdm/miniport_common.h"
#include "wdm/wave_description.h"
#include "wdm/wave_format.h"

namespace {

namespace dc = kalix::direct_call;

constexpr ULONG kDirections = 2;
constexpr ULONG kPins = 6;

class CMiniportWavePci : public CUnknown, public IMiniportWavePci, public IPowerNotify {
public:
    CMiniportWavePci() : CUnknown(nullptr) {}
    ~CMiniportWavePci() override {
        WdmReleaseInterface(dmaChannel_);
        WdmReleaseInterface(portEvents_);
        WdmReleaseInterface(port_);
    }
    KX_IMP_UNKNOWN()

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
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

    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVEPCI port,
                  PSERVICEGROUP* serviceGroup) override {
        (void)resourceList;
        const kalix::DirectCallInterface* engine = WdmInterfaceOf(unknownAdapter);
        if (engine == nullptr || port == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (serviceGroup != nullptr) {
            *serviceGroup = nullptr;
        }
        engine_ = *engine;
        streamIndex_ = engine->ChildIndex;
        port_ = port;
        port_->AddRef();
        PVOID events = nullptr;
        if (NT_SUCCESS(port->QueryInterface(IID_IPortEvents, &events))) {
            portEvents_ = static_cast<PPORTEVENTS>(events);
        }
        for (auto& direction : slotOpen_) {
            for (bool& open : direction) {
                open = false;
            }
        }
        devicePower_ = PowerDeviceD0;
        return port->NewMasterDmaChannel(&dmaChannel_, nullptr, WdmPoolType(), nullptr, TRUE, TRUE, FALSE,
                                         FALSE, static_cast<DMA_WIDTH>(-1), static_cast<DMA_SPEED>(-1), 0, 0);
    }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        if (description == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *description = WdmWaveDescription(streamIndex_);
        return STATUS_SUCCESS;
    }

    NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override {
        kalix::DirectCallParameters parameters{};
        parameters.Set(dc::kFallbackRate, 0);
        WdmCallEngine(&engine_, kalix::DirectCallCommand::QueryCurrentRate, &parameters);
        return WdmWaveIntersection(streamIndex_, pinId, dataRange, matchingDataRange,
                                   parameters.Get(dc::kCurrentRate), outputBufferLength, resultantFormat,
                                   resultantFormatLength);
    }

    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                       PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                       PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override {
        (void)outerUnknown;
        (void)poolType;
        (void)portStream;
        if (stream == nullptr || dmaChannel == nullptr || serviceGroup == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *stream = nullptr;
        *dmaChannel = nullptr;
        *serviceGroup = nullptr;
        const ULONG direction = capture ? 1 : 0;
        if (pin >= kPins || slotOpen_[direction][pin]) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const NTSTATUS status = WdmValidateWaveFormat(dataFormat, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The format would make a stream; the streams themselves are not served yet.
        return STATUS_NOT_SUPPORTED;
    }

    void Service() override {}

    void PowerChangeNotify(POWER_STATE powerState) override {
        const DEVICE_POWER_STATE state = powerState.DeviceState;
        if (state == devicePower_ || state < PowerDeviceD0 || state > PowerDeviceD3) {
            return;
        }
        devicePower_ = state;
        if (state == PowerDeviceD3) {
            kalix::DirectCallParameters parameters{};
            parameters.Set(dc::kDirection, kalix::kDisableStopsStreaming);
            WdmCallEngine(&engine_, kalix::DirectCallCommand::DisableStreamChannels, &parameters);
        }
    }

private:
    kalix::DirectCallInterface engine_{};
    ULONG streamIndex_ = 0;
    PPORTWAVEPCI port_ = nullptr;
    PPORTEVENTS portEvents_ = nullptr;
    PDMACHANNEL dmaChannel_ = nullptr;
    bool slotOpen_[kDirections][kPins] = {};
    DEVICE_POWER_STATE devicePower_ = PowerDeviceD0;
};

} // namespace

NTSTATUS WdmCreateWaveMiniport(PUNKNOWN* unknown, POOL_TYPE poolType) {
    return WdmNewMiniport<CMiniportWavePci, IMiniportWavePci>(unknown, poolType);
}
