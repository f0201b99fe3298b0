// The control request block: the fixed 128-byte, little-endian block that every
// user-mode control request carries to the engine driver, as input and output of the
// same buffered device-control request (kControlRequestCode, device_interface.h).
//
// Protocol:
// - The caller zero-fills the block, sets the group and command and the command's input
//   slots (NewControlRequest does the first three), sends it, and reads the command's
//   output slots from the same block afterwards.
// - Slots a command does not name are ignored on input and left unchanged on output.
// - Pointers, handles, keys and mapping handles always occupy a full 8-byte slot, for
//   32-bit and 64-bit callers alike: a 32-bit caller writes its value into the low half
//   and leaves the high half zero. A caller address is an address in the calling
//   process.
// - Several offsets carry a u32 for some commands and the low half of a u64 for others,
//   so the block is raw bytes with one named slot per role; the slot's type decides the
//   width that is read or written.
#pragma once

#include <cstdint>

#include "shared/byte_block.h"
#include "shared/commands.h"

namespace kalix {

struct ControlRequestTag;
using ControlRequestBlock = ByteBlock<ControlRequestTag, 128>;
static_assert(sizeof(ControlRequestBlock) == 128);
static_assert(alignof(ControlRequestBlock) == 1, "a block is read from any buffer address");

namespace control_request {

template <typename T> using Slot = BlockSlot<ControlRequestBlock, T>;

// Bytes 4..7, 96..103 and 120..127 are reserved and stay zero.
inline constexpr Slot<uint32_t> kGroup{0};
inline constexpr Slot<uint32_t> kCommand{8};

// 12: first small argument or result.
inline constexpr Slot<uint32_t> kVersionMajor{12}; // QueryInterfaceVersion, QueryDriverVersion
inline constexpr Slot<uint32_t> kMapSwitch{12};    // MapStatusBlock(B): 1 maps, anything else unmaps

// 16: pointer or handle slot.
inline constexpr Slot<uint32_t> kVersionMinor{16};    // QueryInterfaceVersion, QueryDriverVersion
inline constexpr Slot<uint64_t> kSettingsAddress{16}; // GetSettings, ApplySettings, ApplyAndSaveSettings
inline constexpr Slot<uint64_t> kPeriodEvent{16};     // SetPeriodEvent; 0 clears

// 24, 32: a status block mapping (in/out).
inline constexpr Slot<uint64_t> kStatusBlockAddress{24};
inline constexpr Slot<uint64_t> kMappingHandle{32};
inline constexpr Slot<uint32_t> kSampleRate{32};      // SetStreamSampleRate
inline constexpr Slot<uint32_t> kFirmwareSuccess{32}; // WriteFirmwareBlock: 1 success, 0 failure

inline constexpr Slot<uint32_t> kDirection{36}; // SetChannelBuffer
inline constexpr Slot<uint32_t> kChannel{40};   // SetChannelBuffer
inline constexpr Slot<uint32_t> kLatency{40};   // SetLatency, GetLatency

inline constexpr Slot<uint32_t> kHalf{44};              // SetChannelBuffer
inline constexpr Slot<uint32_t> kForce{44};             // SetLatency
inline constexpr Slot<uint32_t> kInputChannelCount{44}; // QueryChannelCounts

inline constexpr Slot<uint64_t> kChannelBufferAddress{48}; // SetChannelBuffer, inside a shared buffer
inline constexpr Slot<uint32_t> kOutputChannelCount{48};   // QueryChannelCounts

inline constexpr Slot<uint32_t> kByteCount{52}; // SendCodecBytes

inline constexpr Slot<uint32_t> kSampleStride{56};        // SetChannelBuffer
inline constexpr Slot<uint32_t> kFirmwareBlockLength{56}; // WriteFirmwareBlock

inline constexpr Slot<uint32_t> kChannelMask{60};         // SetChannelsActiveMask
inline constexpr Slot<uint32_t> kFirmwareBlockNumber{60}; // WriteFirmwareBlock

// 64: on/off switch on input, result word on output; the mode register byte.
inline constexpr Slot<uint32_t> kSwitch{64};
inline constexpr Slot<uint32_t> kResult{64};
inline constexpr Slot<uint32_t> kRegisterByte{64};

inline constexpr Slot<uint32_t> kSharedBufferSize{68}; // CreateSharedBuffer; 0 releases

// 72: caller address of data to send, or of a u64 that receives an address; event handle.
inline constexpr Slot<uint64_t> kDataAddress{72};
inline constexpr Slot<uint64_t> kEventHandle{72}; // SetPanelEvent, SetRemovalEvent; 0 clears

inline constexpr Slot<uint64_t> kFirmwareBlockAddress{80}; // WriteFirmwareBlock, 64 bytes
inline constexpr Slot<uint32_t> kActiveClientKind{80};     // QueryActiveClientKind

inline constexpr Slot<uint32_t> kPlaybackMask{88}; // SetChannelsActive, direction 0
inline constexpr Slot<uint32_t> kCaptureMask{92};  // SetChannelsActive, direction 1

inline constexpr Slot<uint64_t> kSharedBufferKey{104}; // SetChannelBuffer, CreateSharedBuffer

inline constexpr Slot<uint32_t> kHalfIndex{112};      // SubmitOutputHalf
inline constexpr Slot<uint32_t> kHandOverSwitch{116}; // SubmitOutputHalf; 0 hands over nothing

} // namespace control_request

// A zero-filled block with the group and command set: the start of every request.
template <typename Command> ControlRequestBlock NewControlRequest(Command command) {
    ControlRequestBlock block{};
    block.Set(control_request::kGroup, static_cast<uint32_t>(GroupOf(command)));
    block.Set(control_request::kCommand, static_cast<uint32_t>(command));
    return block;
}

} // namespace kalix
