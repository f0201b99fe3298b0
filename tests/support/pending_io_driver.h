// A function driver that keeps device-control requests pending until the test completes
// or cancels them: the fixture of overlapped I/O and locked user buffers. It registers a
// device interface of kPendingIoInterface (enabled while started). Three codes:
//  - kPendingBuffered (METHOD_BUFFERED): at completion the output gets `fill + i` at
//    byte i (Information: the output length);
//  - kPendingOutDirect (METHOD_OUT_DIRECT): at completion the same pattern is written
//    through the locked output (MmGetSystemAddressForMdlSafe) at DISPATCH_LEVEL;
//  - kPendingInDirect (METHOD_IN_DIRECT): at completion the locked output's bytes are read
//    at DISPATCH_LEVEL into the record of direct input (Information 0).
// A request whose first input byte is kCompleteNow is completed in its dispatch routine
// (at PASSIVE_LEVEL, status success); others are held in a queue guarded by the cancel
// spin lock, with a cancel routine that completes them with STATUS_CANCELLED.
#pragma once

#include <vector>

#include "platform/nt/ntkernel.h"

namespace kalix::test {

inline constexpr GUID kPendingIoInterface = {
    0x7C3E2B41, 0x6D5E, 0x4F32, {0x8B, 0x21, 0x4B, 0x58, 0x10, 0x16, 0x00, 0x03}};
inline constexpr GUID kPendingIoClass = {
    0x7C3E2B41, 0x6D5E, 0x4F32, {0x8B, 0x21, 0x4B, 0x58, 0x10, 0x16, 0x00, 0x04}};

inline constexpr ULONG kPendingBuffered =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kPendingOutDirect =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG kPendingInDirect =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr UCHAR kCompleteNow = 0x4E;

extern const KxDriverModule kPendingIoModule; // service "KXPENDIO"

// Forgets the records of the last test (no request may be held). PASSIVE_LEVEL.
void ResetPendingIo();
// Requests held now.
ULONG PendingIoHeld();
// Requests that reached the dispatch routine, and those its cancel routine completed.
ULONG PendingIoSeen();
ULONG PendingIoCancelled();
// Completes the held request at `index` (0: the oldest) with `status` at DISPATCH_LEVEL,
// as described above; false when there is no such request. PASSIVE_LEVEL caller.
bool CompletePendingIo(ULONG index, NTSTATUS status, UCHAR fill);
// What the last kPendingInDirect completion read.
std::vector<UCHAR> PendingIoDirectInput();

} // namespace kalix::test
