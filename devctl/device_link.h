// The device link: the open handles of the engine driver's devices in one program, the
// index of the device that requests go to, a reference count, and one operation per
// control request the control programs send.
//
// Threads: every operation runs on the thread that owns the link; nothing is locked.
// Requests are synchronous device-control requests (DeviceIoControl, no overlapped
// structure) carrying the 128-byte control request block, zero-filled first.
//
// Results: BOOL operations return nonzero when the request succeeded (and the checks
// named below passed); nothing is printed and nothing is retried. A request on an
// empty link goes to handles[0], which is 0, and fails.
#pragma once

#include "platform/win32/win_types.h"
#include "shared/commands.h"
#include "shared/guid.h"
#include "shared/settings_record.h"

#include <cstdint>

namespace kalix {

inline constexpr int kMaxLinkedDevices = 8;

struct DeviceLink {
    // An empty slot is 0; a slot whose open failed may hold INVALID_HANDLE_VALUE.
    HANDLE handles[kMaxLinkedDevices] = {};
    int count = 0;    // devices opened and held, 0..8
    int current = 0;  // index into handles of the device every request goes to
    int refCount = 0; // owners; the link is deleted when Release brings it to 0

    // ---- Handles ----

    // Opens every present device of `interfaceClass` (SetupAPI, wide forms) with read
    // and write access and sharing, and keeps the ones that answer
    // QueryInterfaceVersion with major/minor; others are closed and skipped silently.
    // At most 8 are held. Sets count (returned) and leaves current = count: callers
    // run Select before the first request. Call on an empty link (after CloseAll).
    int Open(const GUID& interfaceClass, uint32_t major, uint32_t minor);
    // When count is 0, Open with the driver's class and version 1.0. Nonzero when a
    // device is held.
    BOOL EnsureOpen();
    // current = count - 1 - n when n < count, otherwise count - 1: n counts back from
    // the device opened last. On an empty link current stays 0.
    void Select(uint32_t n);
    // Closes every held handle (from the last opened back to the first) and returns
    // the link to empty: count 0, current 0. It can be opened again.
    void CloseAll();
    // Owners' count. Release deletes the link when the count reaches 0 (only for links
    // made with new); it does not close handles: owners run CloseAll first.
    void AddRef();
    void Release();

    // ---- Requests (group/command in brackets) ----

    // Group 2, the streaming client (the ASIO driver); channel operations act on the
    // ASIO client kind. Each returns the request result.

    // [2/1] Registers `event` as the period event (null clears).
    BOOL SetPeriodEvent(HANDLE event);
    // [2/2] Asks the engine for `rate`; the engine keeps its rate when it does not
    // support it (callers read the rate back).
    BOOL SetStreamSampleRate(uint32_t rate);
    // [2/3] Channel `channel` of `direction` (0 playback, 1 capture), half 0 or 1, at
    // `address` inside the caller's shared buffer `key`, every `stride` samples; address
    // 0 clears the entry.
    BOOL SetChannelBuffer(uint32_t direction, uint32_t channel, uint32_t half, uint64_t address,
                          uint32_t stride, uint64_t key);
    // [2/7] Enables (on nonzero) or disables the channels of the two masks (bit k:
    // channel k); the engine's output bank into *bank when given.
    BOOL SetChannelsActive(uint32_t playbackMask, uint32_t captureMask, uint32_t on,
                           uint32_t* bank = nullptr);
    // [2/5] Creates (size > 0) or releases (size 0) the caller's shared buffer `key`;
    // the buffer's address in this process into `address` (0 when none was made).
    BOOL CreateSharedBuffer(uint32_t size, uint64_t key, uint64_t& address);
    // [2/9] TRUE when the request succeeds; *busy = 1 while another ASIO client streams.
    BOOL QueryAsioBusy(uint32_t& busy);
    // [2/10] Hands half `half` of the enabled output channels to the engine (handOver 0:
    // nothing).
    BOOL SubmitOutputHalf(uint32_t half, uint32_t handOver);
    // [2/14] As MapStatusBlockB, through the streaming client's mapping slot.
    BOOL MapStatusBlock(uint32_t on, uint64_t& address, uint64_t& mapping);

    // [1/1] TRUE when the request succeeds and the device answers exactly major/minor.
    BOOL QueryInterfaceVersion(uint32_t major, uint32_t minor);
    // [1/7] Request result; major and minor from the answer (unchanged on failure).
    BOOL QueryDriverVersion(uint32_t& major, uint32_t& minor);
    // [1/11] Request result; the register byte into *registerByte when given.
    BOOL ReadModeRegister(uint8_t* registerByte = nullptr);
    // [1/10] Sends a private heap copy of the n bytes. FALSE without a request when the
    // current handle is INVALID_HANDLE_VALUE; TRUE without a request when n is 0 or
    // bytes is null; FALSE when the copy cannot be allocated; else the request result.
    BOOL SendCodecBytes(const uint8_t* bytes, uint32_t n);
    // [1/14] Writes one 64-byte firmware block from a private copy. FALSE without a
    // request unless n is 64, data is non-null and the current handle is not
    // INVALID_HANDLE_VALUE; otherwise TRUE only when the request succeeds and the
    // device reports the block written.
    BOOL WriteFirmwareBlock(uint32_t n, const uint8_t* data, uint32_t blockNumber);
    // [3/1] The current settings record into *record. FALSE without a request when
    // record is null.
    BOOL GetSettings(SettingsRecord* record);
    // [3/2] Applies *record (the engine makes it current and saves it). Writes the
    // debug trace "OUT: %d %d %d %d\n" (the first four outputSource entries) first.
    // FALSE without a request when record is null.
    BOOL ApplySettings(const SettingsRecord* record);
    // [3/3] on = 1 maps the status block into this process, anything else unmaps the
    // mapping made before (address and mapping as that call returned them). On success
    // address and mapping are replaced by the answer.
    BOOL MapStatusBlockB(uint32_t on, uint64_t& address, uint64_t& mapping);
    // [3/4] Request result; fails while a channel is enabled and force is 0.
    BOOL SetLatency(uint32_t frames, uint32_t force);
    // [3/5] Frames per period, 0 when the request fails.
    uint32_t GetLatency();
    // [3/7 SetPanelEvent or 3/16 SetRemovalEvent] Registers `event` (null clears).
    // FALSE without a request when the current handle is INVALID_HANDLE_VALUE or
    // `command` is neither of the two.
    BOOL RegisterEvent(SettingsCommand command, HANDLE event);
};

} // namespace kalix
