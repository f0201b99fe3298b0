// The wave filters' pins, nodes, connections and property handlers.
#include <cstring>

#include "wdm/adapter.h"
#include "wdm/miniport_common.h"
#include "wdm/wave_description.h"

namespace {

// Pin-name identifiers for the render and capture sink pins; the bridge pins carry no name.
constexpr GUID kRenderPinName = {
    0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kCapturePinName = {
    0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr ULONG kNodeIn = 1;  // a node's input pin
constexpr ULONG kNodeOut = 0; // a node's output pin

// This is the only range the sink pins offer: PCM within the header's channel, bit and rate
// limits. When it is the matching range, its maxima cap the channels and bits that
// WdmWaveIntersection proposes.
KSDATARANGE_AUDIO kPcmRange = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                               kWaveMaxChannels,
                               kWaveMinBits,
                               kWaveMaxBits,
                               kWaveMinRate,
                               kWaveMaxRate};
// Bridge pins carry analog audio with no format specifier and no streamed data format.
KSDATARANGE kBridgeRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kPcmRanges[] = {&kPcmRange.DataRange};
const PKSDATARANGE kBridgeRanges[] = {&kBridgeRange};

// The entries follow the order of the kWave*Pin constants: render sink (in), render bridge (out),
// capture sink (out), capture bridge (in). The connection tables name pins by these indexes, so
// reordering entries here means changing the constants too.
const PCPIN_DESCRIPTOR kPins[] = {
    {1, 1, 0, nullptr, 1, kPcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
     &kRenderPinName},
    {0, 0, 0, nullptr, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
     nullptr},
    {1, 1, 0, nullptr, 1, kPcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
     &kCapturePinName},
    {0, 0, 0, nullptr, 1, kBridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
     nullptr},
};

// KSPROPERTY_GENERAL_COMPONENTID: exactly 72 bytes; basic support gives the access flags.
NTSTATUS ComponentIdHandler(PCPROPERTY_REQUEST* request) {
    // A zero-size basic-support request is a size query, answered with the size of
    // KSPROPERTY_DESCRIPTION. A buffer of at least four bytes instead receives only the ULONG
    // access flags, and ValueSize is cut to four.
    if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        if (request->ValueSize == 0) {
            request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (request->ValueSize < sizeof(ULONG)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(request->Value, &kComponentIdAccess, sizeof(ULONG));
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (request->Verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A get with no buffer learns the required size. Any other size, smaller or larger, is refused
    // rather than truncated or padded.
    if (request->ValueSize == 0) {
        request->ValueSize = sizeof(KSCOMPONENTID);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize != sizeof(KSCOMPONENTID)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(request->Value, &kWaveComponentId, sizeof(KSCOMPONENTID));
    return STATUS_SUCCESS;
}

// KSPROPERTY_AUDIO_CHANNEL_CONFIG: a set of one of the accepted masks, nothing else;
// formats are judged by their own rules whatever mask was set.
NTSTATUS ChannelConfigHandler(PCPROPERTY_REQUEST* request) {
    // Get and basic-support requests end here with STATUS_INVALID_PARAMETER even though the item's
    // flags allow them. So does a value shorter than a ULONG.
    if (request->Verb != KSPROPERTY_TYPE_SET || request->ValueSize < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG mask;
    std::memcpy(&mask, request->Value, sizeof mask);
    // Only an exact match counts: 0x3F passes, while 0x7 is refused. Success returns no data, so
    // ValueSize becomes 0.
    for (ULONG accepted : kAcceptedChannelMasks) {
        if (mask == accepted) {
            request->ValueSize = 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, ComponentIdHandler},
};
// The filter-level table is shared by every stream index and exposes only the component id.
const PCAUTOMATION_TABLE kFilterAutomation = {sizeof(PCPROPERTY_ITEM), 1, kFilterProperties};

const PCPROPERTY_ITEM kConverterProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     ChannelConfigHandler},
};
const PCAUTOMATION_TABLE kConverterAutomation = {sizeof(PCPROPERTY_ITEM), 1, kConverterProperties};

// Indexes 0..3: DAC (node 0) with the channel configuration, ADC (node 1) without.
const PCNODE_DESCRIPTOR kBothNodes[] = {
    {0, &kConverterAutomation, &KSNODETYPE_DAC, nullptr},
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
};
// Each entry reads from-node, from-pin, to-node, to-pin, and PCFILTER_NODE means a pin of the
// filter itself. Node numbers index the node table passed alongside: render flows from the sink
// pin to the DAC (0) to the render bridge, and capture flows from the capture bridge to the ADC
// (1) to the capture sink.
const PCCONNECTION_DESCRIPTOR kBothConnections[] = {
    {PCFILTER_NODE, kWaveRenderSinkPin, 0, kNodeIn},
    {0, kNodeOut, PCFILTER_NODE, kWaveRenderBridgePin},
    {PCFILTER_NODE, kWaveCaptureBridgePin, 1, kNodeIn},
    {1, kNodeOut, PCFILTER_NODE, kWaveCaptureSinkPin},
};
// Index 4: the ADC alone, carrying the channel configuration.
const PCNODE_DESCRIPTOR kCaptureNodes[] = {
    {0, &kConverterAutomation, &KSNODETYPE_ADC, nullptr},
};
// With a one-entry node table, node 0 is the ADC here; in kRenderConnections the same 0 is the
// DAC.
const PCCONNECTION_DESCRIPTOR kCaptureConnections[] = {
    {PCFILTER_NODE, kWaveCaptureBridgePin, 0, kNodeIn},
    {0, kNodeOut, PCFILTER_NODE, kWaveCaptureSinkPin},
};
// Index 5: the DAC alone.
const PCNODE_DESCRIPTOR kRenderNodes[] = {
    {0, &kConverterAutomation, &KSNODETYPE_DAC, nullptr},
};
const PCCONNECTION_DESCRIPTOR kRenderConnections[] = {
    {PCFILTER_NODE, kWaveRenderSinkPin, 0, kNodeIn},
    {0, kNodeOut, PCFILTER_NODE, kWaveRenderBridgePin},
};

// Every filter shares kPins and the filter automation; only the nodes and connections vary. The
// counts given must equal the array lengths.
constexpr PCFILTER_DESCRIPTOR Description(ULONG nodeCount, const PCNODE_DESCRIPTOR* nodes,
                                          ULONG connectionCount, const PCCONNECTION_DESCRIPTOR* connections) {
    return WdmFilterDescription(&kFilterAutomation, kPins, nodeCount, nodes, connectionCount, connections);
}

const PCFILTER_DESCRIPTOR kBoth = Description(2, kBothNodes, 4, kBothConnections);
const PCFILTER_DESCRIPTOR kCaptureOnly = Description(1, kCaptureNodes, 2, kCaptureConnections);
const PCFILTER_DESCRIPTOR kRenderOnly = Description(1, kRenderNodes, 2, kRenderConnections);

} // namespace

PPCFILTER_DESCRIPTOR WdmWaveDescription(ULONG streamIndex) {
    // Index 4 gets the capture-only filter, 0 to 3 the full one, and 5 or any larger value the
    // render-only one; for example, 7 maps to kRenderOnly.
    if (streamIndex == 4) {
        return &kCaptureOnly;
    }
    return streamIndex < 4 ? &kBoth : &kRenderOnly;
}
