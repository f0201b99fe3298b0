// Byte layouts of the daemon's socket (kalix16d.sock): what a program and kalix16d say
// to each other. All little-endian; a receiver checks every size against what it
// actually received before it reads a field.
//
// Framing: every message is a DaemonHeader followed by `bytes` of payload: the fixed
// structure of its type, then that type's variable part (a path, a list, data). A
// message that carries a descriptor (an eventfd, a memory file) has it attached with
// SCM_RIGHTS to its first byte and sets kDaemonCarriesDescriptor.
//
// Connections: each begins with Hello from the program, answered by Reply.
// - Main: one per program for its life. Created first; the Reply's value is the
//   session the program's other connections name. The daemon pushes InterfaceChange
//   and ViewGone on it; the program sends Unsubscribe on it. When it closes (exit,
//   crash, SIGKILL) the daemon ends the program's kernel process.
// - Thread: one per program thread that makes calls. Strictly one request at a time:
//   the program sends a request and receives, until the Reply, the memory requests of
//   the call (MemoryProbe, MemoryRead, MemoryWrite, MapPages, UnmapPages), each answered
//   at once with MemoryReply from the program's own memory.
// - Admin: one AdminCommand, one Reply, then the daemon closes it.
//
// Overlapped requests (DeviceControlOverlapped) bounce their buffers: the program sends
// the bytes the driver may read with the request, the daemon keeps its own copy for the
// IRP's life (locked, as the driver sees it) and sends the bytes the driver produced back
// with the Reply, or later with ControlDone on the main connection. The program copies
// them into the caller's buffer, so the daemon never reaches into the program for them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "shared/guid.h"

namespace kalix::wire {

static_assert(std::endian::native == std::endian::little,
              "the daemon's layouts are written as they lie in memory");

constexpr uint32_t kDaemonMagic = 0x444B584B; // "KXKD"
constexpr uint16_t kDaemonProtocolVersion = 1;

// Largest payload of any message; each kind has its own, smaller or equal
// (DaemonPayloadLimit); a larger one breaks the connection.
constexpr uint32_t kMaxDaemonPayload = 17u * 1024 * 1024;
// Largest range one memory request moves (a longer copy fails as out of resources).
constexpr uint64_t kMaxDaemonMemoryBytes = 16u * 1024 * 1024;
constexpr uint32_t kMaxDaemonPathChars = 32767;
constexpr uint32_t kMaxAdminArguments = 64;
constexpr uint32_t kMaxAdminArgumentBytes = 4096;

enum class DaemonMessage : uint16_t {
    // Program to daemon, first on every connection.
    Hello = 1,
    // Program to daemon on a thread connection, each answered by Reply.
    OpenDevice = 2,
    DeviceControl = 3,
    Close = 4,
    CreateEvent = 5, // the Reply carries the event's eventfd
    SetEvent = 6,
    ResetEvent = 7,
    EnumerateInterfaces = 8,
    Subscribe = 9,
    // Program to daemon on the main connection, unanswered.
    Unsubscribe = 10,
    // Program to daemon on an admin connection.
    AdminCommand = 11,
    // Program to daemon on a thread connection, each answered by Reply.
    DeviceControlOverlapped = 12,
    CancelIo = 13,
    // Daemon to program: the answer of a request.
    Reply = 32,
    // Daemon to program during a request on its thread connection, answered with MemoryReply.
    MemoryProbe = 40,
    MemoryRead = 41,
    MemoryWrite = 42, // the data follows
    MapPages = 43,    // carries the memory file
    UnmapPages = 44,
    // Program to daemon: the answer of a memory request (the data follows for MemoryRead).
    MemoryReply = 48,
    // Daemon to program on the main connection, unanswered.
    InterfaceChange = 56,
    ViewGone = 57,    // a view ended outside any call of the program: unmap it
    ControlDone = 58, // a pending overlapped request ended; its output follows
};

// DaemonHeader::flags
constexpr uint16_t kDaemonCarriesDescriptor = 0x1;

struct DaemonHeader {
    uint32_t magic;
    uint16_t type; // DaemonMessage
    uint16_t flags;
    uint32_t bytes; // payload after the header
    uint32_t reserved;
};
static_assert(sizeof(DaemonHeader) == 16);

enum class DaemonRole : uint16_t { Main = 1, Thread = 2, Admin = 3 };

struct DaemonHello {
    uint16_t version; // kDaemonProtocolVersion
    uint16_t role;    // DaemonRole
    uint32_t reserved;
    uint64_t session; // Thread: the Reply value of the program's Main hello; else 0
};
static_assert(sizeof(DaemonHello) == 16);

// The answer of every request. For Hello the status of the connection and, for Main,
// the session in `value`; OpenDevice and CreateEvent: the handle in `value`;
// DeviceControl: the request's Information; EnumerateInterfaces: the count in
// `information`, the links follow (each a u32 count of UTF-16 units, then the units);
// AdminCommand: the command's status in `status`, its text follows (UTF-8).
struct DaemonReply {
    int32_t status; // NTSTATUS
    uint32_t reserved;
    uint64_t information;
    uint64_t value;
};
static_assert(sizeof(DaemonReply) == 24);

// The path (UTF-16 units, no terminating zero) follows.
struct DaemonOpenDevice {
    uint32_t desiredAccess;
    uint32_t shareAccess;
    uint32_t pathChars;
    uint32_t reserved;
};
static_assert(sizeof(DaemonOpenDevice) == 16);

// DaemonDeviceControl::flags: what the program did at the start of the call, to spare
// the kernel's first memory requests. With kDaemonInputAttached the input's bytes, read
// by the calling thread as the call began, follow (up to kMaxAttachedInput); with
// kDaemonOutputWritable the whole output range was writable then.
constexpr uint32_t kDaemonInputAttached = 0x1;
constexpr uint32_t kDaemonOutputWritable = 0x2;
constexpr uint32_t kMaxAttachedInput = 64 * 1024;

struct DaemonDeviceControl {
    uint64_t file;
    uint32_t ioControlCode;
    uint32_t inputLength;
    uint64_t input; // addresses in the program
    uint64_t output;
    uint32_t outputLength;
    uint32_t flags;
};
static_assert(sizeof(DaemonDeviceControl) == 40);
static_assert(offsetof(DaemonDeviceControl, output) == 24);

// An overlapped request: the input's bytes follow, then, for METHOD_IN_DIRECT and
// METHOD_OUT_DIRECT, the output's present bytes (the driver reads or partly rewrites
// them in place). `requestId` (chosen by the program, unique in it) names the request in
// its ControlDone; `key` (the OVERLAPPED's address) is what CancelIo names; `event` is
// reset at submission. The Reply's status is STATUS_PENDING while the request goes on;
// any other status ends it there, with Information and its output following the Reply
// as in ControlDone.
struct DaemonOverlappedControl {
    uint64_t file;
    uint64_t requestId;
    uint64_t key;
    uint64_t event; // 0: none
    uint32_t ioControlCode;
    uint32_t inputLength;
    uint32_t outputLength;
    uint32_t reserved;
};
static_assert(sizeof(DaemonOverlappedControl) == 48);
static_assert(offsetof(DaemonOverlappedControl, ioControlCode) == 32);

// The end of a pending overlapped request. The output that goes back follows:
// METHOD_BUFFERED the `information` bytes the driver returned (none after an error),
// METHOD_OUT_DIRECT the whole output range (none after an error), METHOD_IN_DIRECT nothing.
struct DaemonControlDone {
    uint64_t requestId;
    int32_t status; // NTSTATUS
    uint32_t reserved;
    uint64_t information;
};
static_assert(sizeof(DaemonControlDone) == 24);

// CancelIo: the requests on `file` named `key` (all when 0); the Reply's information
// is how many were asked to cancel.
struct DaemonCancelIo {
    uint64_t file;
    uint64_t key;
};
static_assert(sizeof(DaemonCancelIo) == 16);

// Close, SetEvent, ResetEvent.
struct DaemonHandleRequest {
    uint64_t handle;
};
static_assert(sizeof(DaemonHandleRequest) == 8);

struct DaemonCreateEvent {
    uint32_t manualReset;
    uint32_t initialState;
};
static_assert(sizeof(DaemonCreateEvent) == 8);

// EnumerateInterfaces (subscription unused), Subscribe, Unsubscribe (class unused).
struct DaemonInterfaceClass {
    GUID interfaceClass;
    uint64_t subscription; // chosen by the program, unique in it
};
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(DaemonInterfaceClass) == 24);

// The link (UTF-16 units) follows.
struct DaemonInterfaceChange {
    GUID interfaceClass;
    uint64_t subscription;
    uint32_t arrival; // 1 arrival, 0 removal
    uint32_t linkChars;
};
static_assert(sizeof(DaemonInterfaceChange) == 32);

// Every memory request and ViewGone. Probe: address, bytes, write. Read: address,
// bytes. Write: address, bytes, the data follows. MapPages: fileOffset, bytes (whole
// pages of the attached file), readOnly. UnmapPages and ViewGone: address, bytes.
struct DaemonMemoryRequest {
    uint64_t address;
    uint64_t bytes;
    uint64_t fileOffset;
    uint32_t write;
    uint32_t readOnly;
};
static_assert(sizeof(DaemonMemoryRequest) == 32);

// Probe, Write, UnmapPages: status. Read: status, then the bytes on success. MapPages:
// status and the address of the view.
struct DaemonMemoryReply {
    int32_t status; // NTSTATUS
    uint32_t reserved;
    uint64_t address;
};
static_assert(sizeof(DaemonMemoryReply) == 16);

// The arguments follow, each a u32 byte count and its UTF-8 bytes.
struct DaemonAdminCommand {
    uint32_t argumentCount;
    uint32_t reserved;
};
static_assert(sizeof(DaemonAdminCommand) == 8);

// The largest payload a message of `type` can need; a header announcing more breaks
// the connection before anything is received, so a peer cannot make the receiver set
// memory aside for a message it never sends. Unknown kinds carry nothing.
constexpr uint32_t DaemonPayloadLimit(DaemonMessage type) {
    constexpr uint32_t memory = static_cast<uint32_t>(kMaxDaemonMemoryBytes);
    constexpr uint32_t path = kMaxDaemonPathChars * sizeof(char16_t);
    switch (type) {
    case DaemonMessage::Hello:
        return sizeof(DaemonHello);
    case DaemonMessage::OpenDevice:
        return sizeof(DaemonOpenDevice) + path;
    case DaemonMessage::DeviceControl:
        return sizeof(DaemonDeviceControl) + kMaxAttachedInput;
    case DaemonMessage::Close:
    case DaemonMessage::SetEvent:
    case DaemonMessage::ResetEvent:
        return sizeof(DaemonHandleRequest);
    case DaemonMessage::CreateEvent:
        return sizeof(DaemonCreateEvent);
    case DaemonMessage::EnumerateInterfaces:
    case DaemonMessage::Subscribe:
    case DaemonMessage::Unsubscribe:
        return sizeof(DaemonInterfaceClass);
    case DaemonMessage::AdminCommand:
        return sizeof(DaemonAdminCommand) + kMaxAdminArguments * (sizeof(uint32_t) + kMaxAdminArgumentBytes);
    case DaemonMessage::DeviceControlOverlapped:
        return sizeof(DaemonOverlappedControl) + memory;
    case DaemonMessage::CancelIo:
        return sizeof(DaemonCancelIo);
    case DaemonMessage::Reply: // an output, a list of links or an admin command's text
        return kMaxDaemonPayload;
    case DaemonMessage::MemoryProbe:
    case DaemonMessage::MemoryRead:
    case DaemonMessage::MapPages:
    case DaemonMessage::UnmapPages:
    case DaemonMessage::ViewGone:
        return sizeof(DaemonMemoryRequest);
    case DaemonMessage::MemoryWrite:
        return sizeof(DaemonMemoryRequest) + memory;
    case DaemonMessage::MemoryReply:
        return sizeof(DaemonMemoryReply) + memory;
    case DaemonMessage::InterfaceChange:
        return sizeof(DaemonInterfaceChange) + path;
    case DaemonMessage::ControlDone:
        return sizeof(DaemonControlDone) + memory;
    }
    return 0;
}
static_assert(DaemonPayloadLimit(DaemonMessage::AdminCommand) <= kMaxDaemonPayload);
static_assert(DaemonPayloadLimit(DaemonMessage::ControlDone) <= kMaxDaemonPayload);
static_assert(DaemonPayloadLimit(DaemonMessage::MemoryWrite) <= kMaxDaemonPayload);

} // namespace kalix::wire
