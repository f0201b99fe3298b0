/*
 * Implements a Port Class WavePci adapter driver for the tests. DriverEntry registers AddDevice,
 * which adds the adapter device with Start as its start routine. Start creates a WavePci port,
 * binds a Miniport to it, and registers it as subdevice "Test_Wave". The miniport describes a PCM
 * render pin joined through one DAC node to an analog output pin, and leaves data intersection to
 * Port Class. Each NewStream builds a Stream with its own service group holding one CountingSink.
 * Everything they are asked is written into one global record, which the tests read and reset
 * through Record().
 */
#include "tests/machine/portcls/test_adapter.h"

#include <cstring>

namespace kalix::portcls_test {

namespace {

// This is shared by the miniport, every stream and every sink, and the tests read it between
// requests.
AdapterRecord g_record;

KSDATARANGE kPcm = {sizeof(KSDATARANGE),
                    0,
                    0,
                    0,
                    KSDATAFORMAT_TYPE_AUDIO,
                    KSDATAFORMAT_SUBTYPE_PCM,
                    KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
KSDATARANGE kAnalog = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kPcmRanges[] = {&kPcm};
const PKSDATARANGE kAnalogRanges[] = {&kAnalog};
// Pin 0 allows one instance globally and per filter, and takes PCM in as a sink. Pin 1 is an
// analog output with no communication.
const PCPIN_DESCRIPTOR kPins[] = {
    {1, 1, 0, nullptr, 1, kPcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
     nullptr},
    {0, 0, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
     nullptr},
};
const PCNODE_DESCRIPTOR kNodes[] = {{0, nullptr, &KSNODETYPE_DAC, nullptr}};
// The first connection runs from filter pin 0 into node 0 pin 1. The second runs from node 0 pin 0
// out to filter pin 1.
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
// The filter has no automation table and no categories: just 2 pins, 1 node and 2 connections.
const PCFILTER_DESCRIPTOR kDescription = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kPins, sizeof(PCNODE_DESCRIPTOR), 1, kNodes, 2, kConnections,
    0, nullptr};

// The service a stream's group runs: counts its calls.
class CountingSink : public CUnknown, public IServiceSink {
public:
    CountingSink() : CUnknown(nullptr) {}
    KX_IMP_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        *object = nullptr;
        // Any interface other than IUnknown or IServiceSink is refused, and *object is left null.
        if (iid != IID_IUnknown && iid != IID_IServiceSink) {
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IServiceSink*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    void RequestService() override { g_record.serviceCalls++; }
};

class Stream : public CUnknown, public IMiniportWavePciStream {
public:
    Stream() : CUnknown(nullptr) { g_record.streamsAlive++; }
    // The record's pointers are cleared only if they name this stream's group, so a newer stream's
    // entries survive. The stream then drops its own group reference.
    ~Stream() override {
        g_record.streamsAlive--;
        if (group_ != nullptr) {
            if (g_record.lastStreamGroup == group_) {
                g_record.lastStreamGroup = nullptr;
                g_record.lastPortStream = nullptr;
            }
            group_->Release();
        }
    }
    KX_IMP_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IMiniportWavePciStream) {
            *object = static_cast<IMiniportWavePciStream*>(this);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    // The sink's creation reference is released once the sink has been handed to the group. On any
    // failure, the status is returned and the destructor cleans up the group.
    NTSTATUS Init(POOL_TYPE poolType) {
        NTSTATUS status = PcNewServiceGroup(&group_, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto* sink = new (poolType, KX_TAG("TsSk")) CountingSink();
        if (sink == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        sink->NonDelegatingAddRef();
        status = group_->AddMember(sink);
        sink->Release();
        return status;
    }
    PSERVICEGROUP Group() const { return group_; }

    NTSTATUS SetFormat(PKSDATAFORMAT format) override {
        (void)format;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetState(KSSTATE state) override {
        // A refused state is neither recorded nor stored, so state_ stays at the last state
        // reached.
        if (state == g_record.refusedState) {
            return STATUS_UNSUCCESSFUL;
        }
        g_record.states.push_back(state);
        state_ = state;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetPosition(PULONGLONG position) override {
        *position = state_ == KSSTATE_RUN ? kRunningPosition : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(LONGLONG* position) override {
        (void)position;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) override {
        framing->OptionsFlags =
            KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;
        framing->Frames = 1;
        framing->FrameSize = kFrameSize;
        framing->FileAlignment = FILE_LONG_ALIGNMENT;
        return STATUS_SUCCESS;
    }
    // No mappings are ever revoked.
    NTSTATUS RevokeMappings(PVOID, PVOID, PULONG revoked) override {
        *revoked = 0;
        return STATUS_SUCCESS;
    }
    void MappingAvailable() override { g_record.mappingAvailableCalls++; }
    void Service() override {}

private:
    KSSTATE state_ = KSSTATE_STOP;
    PSERVICEGROUP group_ = nullptr;
};

class Miniport : public CUnknown, public IMiniportWavePci, public IPowerNotify {
public:
    Miniport() : CUnknown(nullptr) {}
    ~Miniport() override {
        if (port_ != nullptr) {
            g_record.port = nullptr;
            port_->Release();
        }
    }
    KX_IMP_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IMiniportWavePci) {
            *object = static_cast<IMiniportWavePci*>(this);
        } else if (iid == IID_IMiniport) {
            *object = static_cast<IMiniport*>(this);
        } else if (iid == IID_IPowerNotify) {
            *object = static_cast<IPowerNotify*>(this);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &kDescription;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The miniport keeps a reference to the port and publishes it in the record. It returns no
    // miniport-wide service group.
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVEPCI port, PSERVICEGROUP* group) override {
        port_ = port;
        port_->AddRef();
        g_record.port = port;
        *group = nullptr;
        return STATUS_SUCCESS;
    }
    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN, POOL_TYPE poolType,
                       PPORTWAVEPCISTREAM portStream, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                       PDMACHANNEL* dma, PSERVICEGROUP* group) override {
        // The whole format is copied, FormatSize bytes in all, before the stream is built.
        const auto* bytes = reinterpret_cast<const UCHAR*>(format);
        g_record.newStreamFormat.assign(bytes, bytes + format->FormatSize);
        g_record.newStreamPin = pin;
        g_record.newStreamCapture = capture != FALSE;
        *dma = nullptr;
        auto* created = new (poolType, KX_TAG("TsSt")) Stream();
        if (created == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        created->NonDelegatingAddRef();
        const NTSTATUS status = created->Init(poolType);
        // Releasing the only reference destroys the stream, together with any group it made.
        if (!NT_SUCCESS(status)) {
            created->Release();
            return status;
        }
        // The caller gets its own reference to the group. The stream keeps the one it took in
        // Init.
        created->Group()->AddRef();
        *group = created->Group();
        g_record.lastStreamGroup = created->Group();
        g_record.lastPortStream = portStream;
        *stream = created;
        return STATUS_SUCCESS;
    }
    void Service() override {}
    void PowerChangeNotify(POWER_STATE state) override { g_record.power.push_back(state.DeviceState); }

private:
    PPORTWAVEPCI port_ = nullptr;
};

// When Start returns, it drops its own references to the miniport and the port, whether or not
// registration succeeded.
NTSTATUS Start(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWavePci);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* miniport = new (NonPagedPoolNx, KX_TAG("TsMp")) Miniport();
    if (miniport == nullptr) {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    miniport->NonDelegatingAddRef();
    status = port->Init(device, irp, static_cast<IMiniportWavePci*>(miniport), nullptr, resources);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(device, u"Test_Wave", port);
    }
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // This allows one subdevice and asks for no extra device extension.
    return PcAddAdapterDevice(driver, pdo, Start, 1, 0);
}

void Unload(PDRIVER_OBJECT) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    const NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    driver->DriverUnload = Unload;
    return status;
}

} // namespace

// The second name is the one tests look up with KxFindLoadedDriver to confirm the driver has
// unloaded.
const KxDriverModule kTestAdapterModule = {"KxTestAdapter", "KXTESTADAPTER", DriverEntry};

AdapterRecord& Record() {
    return g_record;
}

} // namespace kalix::portcls_test
