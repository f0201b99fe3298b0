// The adapter's start: the direct-call interface from the engine below, the Port Class
// version check, then six wave/topology pairs with their physical connections.
#include <cstdio>

#include "wdm/adapter.h"

namespace {

// The name buffer holds 512 wide characters, shared by all twelve subdevice names of one start.
constexpr ULONG kNameChars = 512;
constexpr const char* kNamePrefix = "QEL";

struct NAME_BUFFER {
    WCHAR text[kNameChars];
};

// Writes "<prefix>_<kind><pair>" at `at` in the buffer; returns its start.
PCWSTR FormatName(NAME_BUFFER* names, ULONG at, const char* kind, ULONG pair) {
    // Names such as "QEL_Wave1" fit well within 64 narrow characters.
    char narrow[64];
    const int length =
        std::snprintf(narrow, sizeof narrow, "%s_%s%lu", kNamePrefix, kind, static_cast<unsigned long>(pair));
    WCHAR* out = names->text + at;
    // With i <= length the terminating zero is copied too, and no write goes past kNameChars.
    for (int i = 0; i <= length && at + static_cast<ULONG>(i) < kNameChars; ++i) {
        // Each byte is widened without sign extension.
        out[i] = static_cast<WCHAR>(static_cast<unsigned char>(narrow[i]));
    }
    return out;
}

// This counts characters up to the terminator; the caller adds 1 so the next name starts after it.
ULONG TextLength(PCWSTR text) {
    ULONG length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// IRP_MN_QUERY_INTERFACE for the direct-call interface, sent to the adapter's own device
// (Port Class passes it down to the engine's child device).
NTSTATUS QueryEngineInterface(PDEVICE_OBJECT device, kalix::DirectCallInterface* copy) {
    // The caller frees the IRP with IoFreeIrp after the wait, on every path that built one.
    PIRP irp = KxBuildPnpIrp(device, IRP_MN_QUERY_INTERFACE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto& query = IoGetNextIrpStackLocation(irp)->Parameters.QueryInterface;
    query.InterfaceType = &kalix::kDirectCallInterfaceType;
    query.Size = kalix::kDirectCallInterfaceSize;
    query.Version = kalix::kDirectCallInterfaceVersion;
    // The engine fills the extension's copy in place.
    query.Interface = reinterpret_cast<PINTERFACE>(copy);
    query.InterfaceSpecificData = nullptr;
    const NTSTATUS status = KxCallDriverAndWait(device, irp);
    IoFreeIrp(irp);
    return status;
}

// The version check: a WaveCyclic port must answer IPortEvents.
NTSTATUS CheckPortClassVersion() {
    PPORT port = nullptr;
    // A WaveCyclic port is made only for this test and is released before returning.
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID events = nullptr;
    status = port->QueryInterface(IID_IPortEvents, &events);
    if (NT_SUCCESS(status)) {
        static_cast<PPORTEVENTS>(events)->Release();
    }
    port->Release();
    // Any failure of the query is reported as STATUS_UNSUCCESSFUL rather than its own code.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Creates, initialises and registers one port with its miniport; *kept receives the
// port's IUnknown on success.
NTSTATUS CreateSubdevice(PDEVICE_OBJECT device, PIRP irp, REFCLSID portClass, bool wave, PCWSTR name,
                         PRESOURCELIST resources, PUNKNOWN* kept) {
    *kept = nullptr;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNKNOWN miniport = nullptr;
    // The miniport comes back holding one reference, which this function releases below on every
    // path.
    status = wave ? WdmCreateWaveMiniport(&miniport, WdmPoolType())
                  : WdmCreateTopologyMiniport(&miniport, WdmPoolType());
    if (NT_SUCCESS(status)) {
        auto* extension = static_cast<WDM_ADAPTER_EXTENSION*>(device->DeviceExtension);
        // The adapter object handed to the miniport is the extension's engine copy, which
        // WdmInterfaceOf casts back.
        status = port->Init(device, irp, miniport, reinterpret_cast<PUNKNOWN>(&extension->engine), resources);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(device, name, port);
    }
    if (NT_SUCCESS(status)) {
        PVOID unknown = nullptr;
        // On success the caller owns the reference taken here and must release it.
        status = port->QueryInterface(IID_IUnknown, &unknown);
        *kept = static_cast<PUNKNOWN>(unknown);
    }
    if (miniport != nullptr) {
        miniport->Release();
    }
    port->Release();
    return status;
}

NTSTATUS RegisterConnections(PDEVICE_OBJECT device, ULONG index, PUNKNOWN wave, PUNKNOWN topology) {
    const WDM_PHYSICAL_CONNECTIONS& record = WdmPhysicalConnections(index);
    NTSTATUS status = STATUS_SUCCESS;
    // A -1 in either pin of a direction means that direction has no physical connection.
    if (record.waveRenderBridge != -1 && record.topologyRenderIn != -1) {
        status = PcRegisterPhysicalConnection(device, wave, static_cast<ULONG>(record.waveRenderBridge),
                                              topology, static_cast<ULONG>(record.topologyRenderIn));
    }
    if (NT_SUCCESS(status) && record.topologyCaptureOut != -1 && record.waveCaptureBridge != -1) {
        status = PcRegisterPhysicalConnection(device, topology, static_cast<ULONG>(record.topologyCaptureOut),
                                              wave, static_cast<ULONG>(record.waveCaptureBridge));
    }
    return status;
}

} // namespace

// The steps run in this order: engine interface, Port Class check, then the subdevice pairs. The
// interface must exist before any miniport's Init receives it.
NTSTATUS WdmStartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    auto* extension = static_cast<WDM_ADAPTER_EXTENSION*>(deviceObject->DeviceExtension);
    // The copy is zeroed first so that a failed query leaves no partial interface.
    RtlZeroMemory(&extension->engine, sizeof extension->engine);
    // Without the engine's interface every stream would call through nothing: the start
    // fails instead of running with a zeroed copy.
    if (!NT_SUCCESS(QueryEngineInterface(deviceObject, &extension->engine)) ||
        extension->engine.EntryFunction == nullptr) {
        RtlZeroMemory(&extension->engine, sizeof extension->engine);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = CheckPortClassVersion();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* names =
        static_cast<NAME_BUFFER*>(ExAllocatePoolWithTag(WdmPoolType(), sizeof(NAME_BUFFER), kWdmTag));
    if (names == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(names, sizeof *names);
    // ChildIndex equals the pair index while that pair's two miniports initialise.
    extension->engine.ChildIndex = 0;
    ULONG at = 0;
    for (ULONG index = 0; index < kWdmPairCount && NT_SUCCESS(status); ++index) {
        // For pair 1, "QEL_Wave1" is written at 0 and takes 9 characters, so at becomes 10.
        // "QEL_Mixer1" is then written at 10, and at becomes 21.
        PCWSTR waveName = FormatName(names, at, "Wave", index + 1);
        at += TextLength(waveName) + 1;
        PUNKNOWN wave = nullptr;
        // Only the wave port receives the adapter's resource list; the topology port gets nullptr.
        status = CreateSubdevice(deviceObject, irp, CLSID_PortWavePci, true, waveName, resourceList, &wave);
        PUNKNOWN topology = nullptr;
        if (NT_SUCCESS(status)) {
            PCWSTR topologyName = FormatName(names, at, "Mixer", index + 1);
            at += TextLength(topologyName) + 1;
            status = CreateSubdevice(deviceObject, irp, CLSID_PortTopology, false, topologyName, nullptr,
                                     &topology);
        }
        // Connections are registered only when both subdevices exist.
        if (NT_SUCCESS(status) && wave != nullptr && topology != nullptr) {
            status = RegisterConnections(deviceObject, index, wave, topology);
        }
        // This drops the references CreateSubdevice handed out.
        if (topology != nullptr) {
            topology->Release();
        }
        if (wave != nullptr) {
            wave->Release();
        }
        // The index advances even for a failed pair, but the loop condition then ends the loop.
        extension->engine.ChildIndex++;
    }
    ExFreePoolWithTag(names, kWdmTag);
    IoRegisterDriverReinitialization(deviceObject->DriverObject, WdmReinitialize, nullptr);
    // The result is that of the last step run; the first failure stops the remaining pairs.
    return status;
}
