// Byte layouts of the window station (window_station.h): the request a sender writes
// to a receiver's socket, the reply it reads back, and the record of a process's
// findable windows. All little-endian; nothing here is read without its bounds
// checked against what was actually received.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kalix::win32 {

static_assert(std::endian::native == std::endian::little,
              "the station's layouts are written as they lie in memory");

constexpr uint32_t kStationRequestMagic = 0x4D57584B; // "KXWM"
constexpr uint32_t kStationReplyMagic = 0x5257584B;   // "KXWR"
constexpr uint32_t kStationRecordMagic = 0x5357584B;  // "KXWS"
constexpr uint16_t kStationVersion = 1;

enum class StationOperation : uint16_t {
    Post = 1, // queue the message, reply at once
    Send = 2, // reply with the window procedure's result
};

// StationRequest::flags
constexpr uint32_t kStationCarriesCopyData = 0x1; // a WM_COPYDATA whose bytes follow

// Largest WM_COPYDATA payload that crosses processes.
constexpr uint32_t kMaxCopyDataBytes = 16u * 1024 * 1024;

struct StationRequest {
    uint32_t magic;
    uint16_t version;
    uint16_t operation; // StationOperation
    uint32_t flags;
    uint32_t message;
    uint64_t window; // the receiver's own handle value
    uint64_t wParam;
    int64_t lParam;        // 0 when the request carries copy data
    uint64_t copyDataTag;  // COPYDATASTRUCT::dwData
    uint32_t copyDataSize; // COPYDATASTRUCT::cbData; the bytes follow the request
    uint32_t reserved;
};
static_assert(sizeof(StationRequest) == 56);
static_assert(offsetof(StationRequest, window) == 16 && offsetof(StationRequest, copyDataSize) == 48);

struct StationReply {
    uint32_t magic;
    uint32_t error; // Win32 error code, 0 on success
    int64_t result; // the window procedure's result (Send)
};
static_assert(sizeof(StationReply) == 16);

// <pid>.rec: the header, then per window an entry followed by the class name and the
// title (UTF-16LE, without terminating zeros), in creation order.
struct StationRecordHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t count;
    uint32_t reserved;
};
static_assert(sizeof(StationRecordHeader) == 16);

struct StationRecordEntry {
    uint64_t window;
    uint32_t classChars;
    uint32_t titleChars;
};
static_assert(sizeof(StationRecordEntry) == 16);

// Largest record file read; a longer one is taken as damaged.
constexpr size_t kMaxStationRecordBytes = 4u * 1024 * 1024;

} // namespace kalix::win32
