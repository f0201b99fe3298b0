// The topology filters' descriptions by stream index: pins, their categories and names,
// the capture-only pair's unconnected volume and mute nodes, and the physical
// connections each pair registers.
#pragma once

#include "platform/portcls/portcls.h"

inline constexpr ULONG kTopologyRenderBridgePin = 0;
inline constexpr ULONG kTopologyRenderLinePin = 1;
inline constexpr ULONG kTopologyCaptureLinePin = 2;
inline constexpr ULONG kTopologyCaptureBridgePin = 3;

// The description of stream index 0..5 (index 5 for anything above).
PPCFILTER_DESCRIPTOR WdmTopologyDescription(ULONG streamIndex);
// The pin-name identifier of stream index 0..5.
const GUID& WdmTopologyPinName(ULONG streamIndex);
