// The wave filters' descriptions by stream index: the four pins every filter has, the
// DAC and ADC nodes each index connects, the component id on the filter and the channel
// configuration on the converter node.
#pragma once

#include "platform/portcls/portcls.h"

inline constexpr ULONG kWaveRenderSinkPin = 0;
inline constexpr ULONG kWaveRenderBridgePin = 1;
inline constexpr ULONG kWaveCaptureSinkPin = 2;
inline constexpr ULONG kWaveCaptureBridgePin = 3;

inline constexpr ULONG kWaveMaxChannels = 8;
inline constexpr ULONG kWaveMinBits = 16;
inline constexpr ULONG kWaveMaxBits = 32;
inline constexpr ULONG kWaveMinRate = 44100;
inline constexpr ULONG kWaveMaxRate = 96000;

// The description of stream index 0..5 (index 5 for anything above).
PPCFILTER_DESCRIPTOR WdmWaveDescription(ULONG streamIndex);

// The filter's component id.
inline constexpr KSCOMPONENTID kWaveComponentId = {
    {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {0xE64F2B7F, 0xA073, 0x4B3D, {0x9F, 0x1B, 0x51, 0x49, 0x98, 0x69, 0xA4, 0x01}},
    {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0xB9A541A2, 0xF146, 0x4678, {0x9E, 0xDA, 0x23, 0x2E, 0x07, 0x89, 0x6E, 0x70}},
    1,
    2};
// Access flags basic support reports for the component id (get and basic support).
inline constexpr ULONG kComponentIdAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
// The speaker masks a channel configuration may set.
inline constexpr ULONG kAcceptedChannelMasks[] = {0x3, 0x33, 0x107, 0x3F, 0x60F, 0x70F, 0xFF, 0x63F};
