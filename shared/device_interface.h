// How user-mode programs find and address the engine driver: the device interface class
// it registers for every device, the one device-control code that carries every control
// request, and the interface version a caller must see before it keeps a device.
#pragma once

#include <cstdint>

#include "shared/guid.h"

namespace kalix {

// Device interface class of the engine driver; also the interface type under which the
// engine hands its direct-call interface to the child driver.
inline constexpr GUID kDeviceInterfaceClass = {
    0x54804928, 0x68B8, 0x44E6, {0x9B, 0x30, 0x77, 0x39, 0x96, 0x3A, 0xFC, 0x09}};

// Device-control codes are built the way Windows builds them.
constexpr uint32_t MakeControlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr uint32_t kControlDeviceType = 0x2A;
inline constexpr uint32_t kControlFunction = 0xEEE;
inline constexpr uint32_t kMethodBuffered = 0;
inline constexpr uint32_t kFileAnyAccess = 0;

// Input and output buffer are both the 128-byte control request block.
inline constexpr uint32_t kControlRequestCode =
    MakeControlCode(kControlDeviceType, kControlFunction, kMethodBuffered, kFileAnyAccess);
static_assert(kControlRequestCode == 0x2A3BB8);

// QueryInterfaceVersion answers 1.0; a caller keeps only devices that answer exactly that.
inline constexpr uint32_t kInterfaceVersionMajor = 1;
inline constexpr uint32_t kInterfaceVersionMinor = 0;

// QueryDriverVersion answers 1.6.
inline constexpr uint32_t kDriverVersionMajor = 1;
inline constexpr uint32_t kDriverVersionMinor = 6;

} // namespace kalix
