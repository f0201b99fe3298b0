// The adapter: its device extension, pool choice and the routines Port Class calls.
#pragma once

#include <cstddef>

#include "platform/portcls/portcls.h"
#include "shared/direct_call_interface.h"

// Port Class's reserved part, then the driver's copy of the direct-call interface, whose
// child-index field counts the pairs during the start (each miniport reads its stream
// index from it).
struct WDM_ADAPTER_EXTENSION {
    UCHAR portClassPart[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    kalix::DirectCallInterface engine;
};
static_assert(sizeof(WDM_ADAPTER_EXTENSION) == 568);
static_assert(offsetof(WDM_ADAPTER_EXTENSION, engine) == 512);

inline constexpr ULONG kWdmPairCount = 6;
inline constexpr ULONG kWdmSubdeviceCount = 2 * kWdmPairCount;
inline constexpr ULONG kWdmTag = KX_TAG("PcCr");

// Chosen at driver entry from the running system's version: NonPagedPoolNx from 6.2 on.
void WdmChoosePool();
POOL_TYPE WdmPoolType();

// The reinitialisation routine: nothing to do.
void WdmReinitialize(PDRIVER_OBJECT driver, PVOID context, ULONG count);

NTSTATUS WdmStartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// The adapter object argument both miniports get: the extension's interface copy.
inline const kalix::DirectCallInterface* WdmInterfaceOf(PUNKNOWN unknownAdapter) {
    return reinterpret_cast<const kalix::DirectCallInterface*>(unknownAdapter);
}

// Runs an engine command through the interface copy; nothing when it has no entry.
void WdmCallEngine(const kalix::DirectCallInterface* engine, kalix::DirectCallCommand command,
                   kalix::DirectCallParameters* parameters);

// The miniports (wave_miniport.cpp, topology_miniport.cpp), each with one reference.
NTSTATUS WdmCreateWaveMiniport(PUNKNOWN* unknown, POOL_TYPE poolType);
NTSTATUS WdmCreateTopologyMiniport(PUNKNOWN* unknown, POOL_TYPE poolType);

// The physical connections a pair's topology description selects: four pin numbers,
// -1 for none (topology pin fed by the wave render bridge, topology pin feeding the wave
// capture bridge, that wave capture bridge pin, that wave render bridge pin).
struct WDM_PHYSICAL_CONNECTIONS {
    LONG topologyRenderIn;
    LONG topologyCaptureOut;
    LONG waveCaptureBridge;
    LONG waveRenderBridge;
};
const WDM_PHYSICAL_CONNECTIONS& WdmPhysicalConnections(ULONG streamIndex);
