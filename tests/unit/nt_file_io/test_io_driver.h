// A tiny function driver that user-mode requests reach: it registers a device interface
// of kTestIoInterface on its PDO (enabled while the device is started), names its
// device "\Device\KxTestIo<n>" and records what it is asked:
//  - IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE: recorded with the current process,
//    the file object and its FileName; a create answers TestIoWorld::createStatus;
//  - kTestIoEcho / kTestIoRead (buffered; the second needs read access): records the
//    system buffer, adds 1 to each of its bytes and completes with nextStatus and
//    nextInformation (by default success and the output length);
//  - kTestIoSignal (buffered): the input is the u64 handle of an event of the caller;
//    the driver references it in the caller's context and a system thread of its own
//    sets it at DISPATCH_LEVEL, after `gate` is signalled;
//  - kTestIoNeither (METHOD_NEITHER): copies the caller's input to its output through
//    the checked copies, in the caller's context;
//  - kTestIoDirect (METHOD_IN_DIRECT): not served (STATUS_INVALID_DEVICE_REQUEST).
// Installed for any hardware id (tests add the driver database entries).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/ntkernel.h"
#include "platform/nt/process.h"

namespace kalix::nt::test {

inline constexpr GUID kTestIoInterface = {
    0x6B2F1A30, 0x5C4D, 0x4E21, {0x9A, 0x10, 0x4B, 0x58, 0x10, 0x16, 0x00, 0x01}};
inline constexpr GUID kTestIoClass = {
    0x6B2F1A30, 0x5C4D, 0x4E21, {0x9A, 0x10, 0x4B, 0x58, 0x10, 0x16, 0x00, 0x02}};

inline constexpr ULONG kTestIoEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kTestIoRead = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG kTestIoSignal = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kTestIoNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG kTestIoDirect =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_IN_DIRECT, FILE_ANY_ACCESS);

extern const KxDriverModule kTestIoModule; // service "KXTESTIO"

struct TestIoRecord {
    UCHAR major;
    PEPROCESS process; // current process in the dispatch routine
    PFILE_OBJECT file;
    std::u16string fileName; // at create
    KIRQL irql;
    KPROCESSOR_MODE mode;
    ULONG code; // device control
    ULONG inputLength;
    ULONG outputLength;
    std::vector<UCHAR> systemBuffer; // as the driver found it: max(input, output) bytes
};

struct TestIoWorld {
    std::mutex lock; // guards what follows
    std::vector<TestIoRecord> records;
    NTSTATUS createStatus = STATUS_SUCCESS;
    NTSTATUS nextStatus = STATUS_SUCCESS;
    LONG nextInformation = -1;       // -1: the output length
    PFILE_OBJECT keptFile = nullptr; // a file the driver referenced at its create (keepNextFile)
    bool keepNextFile = false;
    KEVENT gate; // kTestIoSignal threads wait for it (notification; signalled unless a test holds them)
};

TestIoWorld& TheTestIoWorld();
// Resets the world for a test (gate open, defaults back). PASSIVE_LEVEL.
void ResetTestIoWorld();
// The records of major function `major`, in order.
std::vector<TestIoRecord> TestIoRecords(UCHAR major);
// Releases the file the driver kept (PASSIVE_LEVEL: it is then closed).
void ReleaseKeptFile();

} // namespace kalix::nt::test
