// The topology filters. The pins are one table patched filter by filter as the adapter
// creates them in index order; each index here carries the values that patching leaves
// for it: the capture-only pair keeps the line category on its render line and the name
// of pair 4 there, the multichannel pair keeps pair 5's capture line.
#include "wdm/topology_description.h"
#include "wdm/adapter.h"
#include "wdm/miniport_common.h"

namespace {

// There is one pin name per pair index, used for the line pins of kPins and returned by
// WdmTopologyPinName.
constexpr GUID kPinNames[kWdmPairCount] = {
    {0x9998E8A7, 0xE191, 0x4F3A, {0x8A, 0xA2, 0x83, 0x6F, 0xF2, 0xED, 0x95, 0x0C}},
    {0x4F8C3292, 0xFA1C, 0x40CB, {0x80, 0x8C, 0x4E, 0xC2, 0x96, 0x55, 0x96, 0x2F}},
    {0x282C2290, 0xCAF6, 0x439C, {0x91, 0xD5, 0x09, 0x67, 0xA9, 0xAA, 0x58, 0x74}},
    {0x498F59E6, 0x76A6, 0x49F7, {0xA6, 0x28, 0x76, 0xB0, 0x3F, 0x49, 0xB0, 0x55}},
    {0x284C6FED, 0x301E, 0x42E5, {0x90, 0x82, 0xE6, 0x46, 0x08, 0x3D, 0x3E, 0xE3}},
    {0x0CF36361, 0xBD97, 0x4E16, {0xB3, 0xA8, 0x73, 0xE7, 0x13, 0xAB, 0xFC, 0x3D}},
};

// The only data range of every topology pin: analog audio with no format specifier.
KSDATARANGE kAnalogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kAnalogRanges[] = {&kAnalogRange};

// Every pin gets zero instance counts, no automation, the single analog range and no
// communication.
constexpr PCPIN_DESCRIPTOR Pin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
    return PCPIN_DESCRIPTOR{0,        0,   0, nullptr, 1, kAnalogRanges, flow, KSPIN_COMMUNICATION_NONE,
                            category, name};
}

// Pins by index: 0 and 3 never change; 1 and 2 as each index leaves them.
const PCPIN_DESCRIPTOR kPins[kWdmPairCount][4] = {
    {Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[0]),
     Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[0]),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_MICROPHONE, nullptr)},
    {Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[1]),
     Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[1]),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_MICROPHONE, nullptr)},
    {Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[2]),
     Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[2]),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_MICROPHONE, nullptr)},
    {Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[3]),
     Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[3]),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_MICROPHONE, nullptr)},
    {Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[3]),
     Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[4]),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_MICROPHONE, nullptr)},
    {Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LEGACY_AUDIO_CONNECTOR, nullptr),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &kPinNames[5]),
     Pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, &kPinNames[4]),
     Pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_MICROPHONE, nullptr)},
};

// The capture-only pair's nodes: present, unconnected, without properties.
const PCNODE_DESCRIPTOR kCaptureOnlyNodes[] = {
    {0, nullptr, &KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME},
    {0, nullptr, &KSNODETYPE_MUTE, &KSAUDFNAME_WAVE_MUTE},
};

// The full pairs pass the render bridge to the render line and the capture line to the capture
// bridge.
const PCCONNECTION_DESCRIPTOR kBothLines[] = {
    {PCFILTER_NODE, kTopologyRenderBridgePin, PCFILTER_NODE, kTopologyRenderLinePin},
    {PCFILTER_NODE, kTopologyCaptureLinePin, PCFILTER_NODE, kTopologyCaptureBridgePin},
};
const PCCONNECTION_DESCRIPTOR kCaptureLine[] = {
    {PCFILTER_NODE, kTopologyCaptureLinePin, PCFILTER_NODE, kTopologyCaptureBridgePin},
};
const PCCONNECTION_DESCRIPTOR kRenderLine[] = {
    {PCFILTER_NODE, kTopologyRenderBridgePin, PCFILTER_NODE, kTopologyRenderLinePin},
};

// All topology filters have no automation table; only the pins, nodes and connections vary by
// index.
constexpr PCFILTER_DESCRIPTOR Description(ULONG index, ULONG nodeCount, const PCNODE_DESCRIPTOR* nodes,
                                          ULONG connectionCount, const PCCONNECTION_DESCRIPTOR* connections) {
    return WdmFilterDescription(nullptr, kPins[index], nodeCount, nodes, connectionCount, connections);
}

// Indices 0 to 3 carry both directions. Index 4 is capture only, with two unconnected nodes, and
// index 5 is render only.
const PCFILTER_DESCRIPTOR kDescriptions[kWdmPairCount] = {
    Description(0, 0, nullptr, 2, kBothLines),
    Description(1, 0, nullptr, 2, kBothLines),
    Description(2, 0, nullptr, 2, kBothLines),
    Description(3, 0, nullptr, 2, kBothLines),
    Description(4, 2, kCaptureOnlyNodes, 1, kCaptureLine),
    Description(5, 0, nullptr, 1, kRenderLine),
};

// The fields run in the order topologyRenderIn, topologyCaptureOut, waveCaptureBridge,
// waveRenderBridge. So {0, 3, 3, 1} joins wave pin 1 to topology pin 0, and topology pin 3 to wave
// pin 3. The -1 entries at indices 4 and 5 drop the direction that their filters have no
// connection for.
const WDM_PHYSICAL_CONNECTIONS kConnections[kWdmPairCount] = {
    {0, 3, 3, 1}, {0, 3, 3, 1}, {0, 3, 3, 1}, {0, 3, 3, 1}, {-1, 3, 3, -1}, {0, -1, -1, 1},
};

// An out-of-range index maps to the last pair; for example, 9 becomes 5.
ULONG Clamp(ULONG index) {
    return index < kWdmPairCount ? index : kWdmPairCount - 1;
}

} // namespace

// The result points into a static table, so callers share it and it stays valid for the driver's
// lifetime.
PPCFILTER_DESCRIPTOR WdmTopologyDescription(ULONG streamIndex) {
    return &kDescriptions[Clamp(streamIndex)];
}

const GUID& WdmTopologyPinName(ULONG streamIndex) {
    return kPinNames[Clamp(streamIndex)];
}

// WdmStartDevice passes the pair index here to learn which physical connections it registers.
const WDM_PHYSICAL_CONNECTIONS& WdmPhysicalConnections(ULONG streamIndex) {
    return kConnections[Clamp(streamIndex)];
}
