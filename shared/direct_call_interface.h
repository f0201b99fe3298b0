// The direct-call interface between the engine driver and the WDM audio driver on its
// child device. The child obtains it with IRP_MN_QUERY_INTERFACE for
// kDirectCallInterfaceType (Version nonzero, Size at least 56; a smaller Size fails with
// STATUS_INVALID_PARAMETER and takes no reference) and then calls
// EntryFunction(EntryContext, command, parameters).
//
// Contract of the entry function: called by the child at PASSIVE_LEVEL or DISPATCH_LEVEL;
// it returns nothing and reports results only in the parameter block; unsupported
// command numbers do nothing. Period callbacks registered through it are called from the
// engine's completion routines at DISPATCH_LEVEL and must not block.
//
// Both drivers are kernel code of the same bitness; every pointer member sits in an
// 8-byte slot so the layout is the same whatever the pointer width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/byte_block.h"
#include "shared/client_kinds.h"
#include "shared/device_interface.h"

namespace kalix {

inline constexpr const GUID& kDirectCallInterfaceType = kDeviceInterfaceClass;

// The parameter block: caller-owned, 32-bit fields at every multiple of 4 and 64-bit
// fields (pointers, addresses, contexts) at multiples of 8. Commands read their inputs
// from it and write their outputs back into it.
struct DirectCallParametersTag;
using DirectCallParameters = ByteBlock<DirectCallParametersTag, 32>;

using InterfaceReferenceFunction = void (*)(void* context);
using DirectCallEntryFunction = void (*)(void* entryContext, uint32_t command,
                                         DirectCallParameters* parameters);
// Called as function(direction, event, context) once per processed period.
using PeriodCallbackFunction = void (*)(uint32_t direction, uint32_t event, uint64_t context);

struct DirectCallInterface {
    uint16_t Size;            // kDirectCallInterfaceSize
    uint16_t Version;         // kDirectCallInterfaceVersion
    alignas(8) void* Context; // the main device's extension
    // Atomically increment / decrement the main device's interface reference count;
    // while it is above zero the main device refuses query-stop and query-remove.
    alignas(8) InterfaceReferenceFunction InterfaceReference;
    alignas(8) InterfaceReferenceFunction InterfaceDereference;
    alignas(8) DirectCallEntryFunction EntryFunction;
    alignas(8) void* EntryContext;  // the engine state object; passed as the entry's first argument
    alignas(8) uint32_t ChildIndex; // kChildIndex; in its own 8-byte slot like the pointers
};

inline constexpr uint16_t kDirectCallInterfaceSize = 56;
inline constexpr uint16_t kDirectCallInterfaceVersion = 1;
inline constexpr uint32_t kChildIndex = 1;

static_assert(sizeof(DirectCallInterface) == kDirectCallInterfaceSize);
static_assert(offsetof(DirectCallInterface, Size) == 0);
static_assert(offsetof(DirectCallInterface, Version) == 2);
static_assert(offsetof(DirectCallInterface, Context) == 8);
static_assert(offsetof(DirectCallInterface, InterfaceReference) == 16);
static_assert(offsetof(DirectCallInterface, InterfaceDereference) == 24);
static_assert(offsetof(DirectCallInterface, EntryFunction) == 32);
static_assert(offsetof(DirectCallInterface, EntryContext) == 40);
static_assert(offsetof(DirectCallInterface, ChildIndex) == 48);

// Entry function commands. 13 to 16, 21 and 24 to 31 and above 32 do nothing.
enum class DirectCallCommand : uint32_t {
    RegisterPeriodCallback = 0,
    Ignored1 = 1,
    SetStreamBuffers = 2,
    EnableStreamChannels = 3,
    DisableStreamChannels = 4,
    SetSampleRateFromChild = 5,
    QueryCurrentRate = 6,
    ResetMidiPortsAndQuery = 7,
    ResetMidiPorts = 8,
    SendMidiByte = 9,
    ReadMidiByte = 10,
    OpenCloseMidiPort = 11,
    QueryLatency = 12,
    ReapplySettings = 17,
    ClearWord8 = 18,
    QueryChannelCountsChild = 19,
    ReportWords32 = 20,
    SetStreamRings = 22,
    QueryChannelsActive = 23,
    // P0 = the transfer count (packets per transfer) of the engine's current settings, 0
    // without an engine. Reads one word: callable at DISPATCH_LEVEL, takes no lock.
    QueryTransferCount = 32,
};

namespace direct_call {

template <typename T> using Slot = BlockSlot<DirectCallParameters, T>;

// Untyped words, for the commands whose only output is a constant.
inline constexpr Slot<uint32_t> kWord0{0};
inline constexpr Slot<uint32_t> kWord4{4};
inline constexpr Slot<uint32_t> kWord8{8};

// RegisterPeriodCallback: entry (direction, source, event) is enabled when the context is nonzero.
inline constexpr Slot<uint32_t> kDirection{0};
inline constexpr Slot<uint32_t> kCallbackSource{4}; // 0..15
inline constexpr Slot<uint32_t> kCallbackEvent{8};  // 0..15
inline constexpr Slot<uint64_t> kCallbackFunction{16};
inline constexpr Slot<uint64_t> kCallbackContext{24};

// SetStreamBuffers, EnableStreamChannels, DisableStreamChannels, SetStreamRings (direction at 0).
inline constexpr Slot<uint32_t> kStream{4}; // 0..5, see MapStreamChannel
inline constexpr Slot<uint32_t> kChannelCount{12};
inline constexpr Slot<uint64_t> kBufferBase{16};   // SetStreamBuffers: position i at base + 4i; 0 clears
inline constexpr Slot<uint32_t> kBufferStride{28}; // SetStreamBuffers: in samples
inline constexpr Slot<uint64_t> kRingObject{16};   // SetStreamRings: a RingBuffer*

// SetSampleRateFromChild
inline constexpr Slot<uint32_t> kRequestedRate{4};
inline constexpr Slot<uint32_t> kRateRequestValue{12}; // written to the status block's lastRateRequest
inline constexpr Slot<uint32_t> kRateResult{24};       // set to 0

// QueryCurrentRate
inline constexpr Slot<uint32_t> kFallbackRate{0};
inline constexpr Slot<uint32_t> kCurrentRate{4};

// SendMidiByte, ReadMidiByte, OpenCloseMidiPort
inline constexpr Slot<uint8_t> kMidiPort{0};
inline constexpr Slot<uint8_t> kMidiData{1};      // SendMidiByte
inline constexpr Slot<uint32_t> kMidiSent{4};     // SendMidiByte: 1 appended, 0 ring full
inline constexpr Slot<uint32_t> kMidiReceived{4}; // ReadMidiByte: the byte, or kNoMidiByte
inline constexpr Slot<uint32_t> kMidiOpen{4};     // OpenCloseMidiPort: 1 open, 0 close
inline constexpr Slot<uint32_t> kMidiIsInput{8};  // OpenCloseMidiPort: 1 input, 0 output

// QueryLatency
inline constexpr Slot<uint32_t> kLatency{0};

// QueryChannelCountsChild
inline constexpr Slot<uint32_t> kInputChannelCount{0};
inline constexpr Slot<uint32_t> kOutputChannelCount{4};

// QueryTransferCount
inline constexpr Slot<uint32_t> kTransferCount{0};

// QueryChannelsActive
inline constexpr Slot<uint32_t> kQueryKind{0};
inline constexpr Slot<uint32_t> kQueryDirection{4};
inline constexpr Slot<uint32_t> kAnyActive{8};

} // namespace direct_call

inline constexpr uint32_t kNoMidiByte = 0xFFFF;
// DisableStreamChannels with this direction value clears the engine's buffers and stops
// streaming, whatever the other fields hold.
inline constexpr uint32_t kDisableStopsStreaming = 4;

// Period callback table: [direction 2][source 16][event 16].
inline constexpr uint32_t kCallbackSourceCount = 16;
inline constexpr uint32_t kCallbackEventCount = 16;
inline constexpr uint32_t kCallbackTableSize = kDirectionCount * kCallbackSourceCount * kCallbackEventCount;

constexpr uint32_t CallbackIndex(uint32_t direction, uint32_t source, uint32_t event) {
    return (direction * kCallbackSourceCount + source) * kCallbackEventCount + event;
}

// The WDM audio driver's six streams per direction: streams 0..4 are MME pairs (channel
// 2s + i for position i), stream 5 is the DOLBY multichannel stream (channel i).
inline constexpr uint32_t kStreamCount = 6;
inline constexpr uint32_t kMultichannelStream = 5;

struct StreamChannel {
    ClientKind kind;
    uint32_t channel;
};

constexpr StreamChannel MapStreamChannel(uint32_t stream, uint32_t position) {
    if (stream == kMultichannelStream) {
        return {ClientKind::DOLBY, position};
    }
    return {ClientKind::MME, 2 * stream + position};
}

} // namespace kalix
