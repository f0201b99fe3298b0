/*
 * Implements the device link's operations as synchronous device-control requests. Each request
 * method fills a fresh control request block with its command and slot values, and Send passes
 * that block in and out through DeviceIoControl on handles[current]. Answers are then read back
 * from the same block. Open enumerates the present interfaces of a class with SetupAPI, opens each
 * one and keeps only those whose interface version matches, so during the scan current also serves
 * as the index of the next free slot. Codec bytes and firmware blocks go by the address of a
 * private heap copy, while settings records go by the caller's own address and event handles by
 * their value.
 */
#include "devctl/device_link.h"

#include "devctl/debug_trace.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_io.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

#include <cstring>
#include <memory>
#include <new>

namespace kalix {
namespace {

namespace slot = control_request;

// The version check sends this in both version slots so that a device that does not
// write them cannot pass by accident.
constexpr uint32_t kVersionProbe = 255;
// The only length WriteFirmwareBlock accepts; it is also written into the block-length slot of the
// request.
constexpr uint32_t kFirmwareBlockSize = 64;

// Widens a pointer through uintptr_t to the 64-bit value that address slots take; in a 32-bit
// process the upper half is zero.
uint64_t AddressOf(const void* pointer) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

// A private copy of caller bytes; null when it cannot be allocated.
std::unique_ptr<uint8_t[]> CopyOf(const uint8_t* bytes, size_t n) {
    // nothrow new yields null instead of throwing, and callers turn that into FALSE.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[n]);
    if (copy != nullptr) {
        std::memcpy(copy.get(), bytes, n);
    }
    return copy;
}

} // namespace

// One synchronous control request to the current device, the block in and out.
static BOOL Send(DeviceLink& link, ControlRequestBlock& block) {
    DWORD returned = 0;
    // The block is both the input and the output buffer: the driver overwrites slots in place,
    // which is how callers read answers with Get after Send. Only the BOOL result is used, not the
    // returned byte count. handles[current] is used unchecked, so a request on an empty link goes
    // to slot 0.
    return DeviceIoControl(link.handles[link.current], kControlRequestCode, block.bytes, sizeof block.bytes,
                           block.bytes, sizeof block.bytes, &returned, nullptr);
}

int DeviceLink::Open(const GUID& interfaceClass, uint32_t major, uint32_t minor) {
    // Resets before scanning so that handles are stored from slot 0; earlier handles are not
    // closed here, which is why CloseAll must come first.
    count = 0;
    current = 0;
    const HDEVINFO set =
        SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return count;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Stops at 8 held devices or when enumeration fails at the end of the list. member counts
    // every interface, including rejected ones, while current counts only the kept ones.
    for (DWORD member = 0; count < kMaxLinkedDevices &&
                           SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, member, &data);
         ++member) {
        DWORD required = 0;
        // Sizing call only: with no buffer it reports the needed byte count in required.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        // A size smaller than the fixed header means the sizing call gave nothing usable, and the
        // whole scan ends rather than moving on to the next member.
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            break;
        }
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[required]);
        if (buffer == nullptr) {
            break;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
        // cbSize must be the size of the fixed structure, not of the whole buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
            break;
        }
        // Written straight into the next free slot because QueryInterfaceVersion sends through
        // handles[current]. A failed open leaves INVALID_HANDLE_VALUE in that slot until the next
        // member overwrites it.
        handles[current] =
            CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handles[current] != INVALID_HANDLE_VALUE) {
            // A device is kept only when it echoes exactly the requested major/minor. Advancing
            // current and count together keeps current on the next free slot, so after the loop
            // current equals count.
            if (QueryInterfaceVersion(major, minor)) {
                ++current;
                ++count;
            } else {
                // Cleared, not left holding a closed value that a later open may reuse.
                CloseHandle(handles[current]);
                handles[current] = nullptr;
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

BOOL DeviceLink::EnsureOpen() {
    if (count == 0) {
        // Uses the driver's default class and version; current is left equal to count, so callers
        // still run Select.
        Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor);
    }
    return count != 0;
}

void DeviceLink::Select(uint32_t n) {
    if (count == 0) {
        current = 0; // an empty link keeps addressing its first slot
        return;
    }
    // Counts back from the last opened device. With count 3: n 0 selects slot 2, n 1 slot 1, n 2
    // slot 0, and n 5 falls back to slot 2.
    current = n < static_cast<uint32_t>(count) ? count - 1 - static_cast<int>(n) : count - 1;
}

void DeviceLink::CloseAll() {
    for (int i = 0; i < count; ++i) {
        // Walks from the highest held slot down, with current following the handle being closed;
        // slots at or beyond count are not touched.
        current = count - 1 - i;
        if (handles[current] != nullptr) {
            CloseHandle(handles[current]);
            handles[current] = nullptr;
        }
    }
    count = 0;
    current = 0;
}

void DeviceLink::AddRef() {
    ++refCount;
}

void DeviceLink::Release() {
    // Deletes the link itself, so it must have been made with new, and nothing may use it after
    // the last Release.
    if (--refCount == 0) {
        delete this;
    }
}

BOOL DeviceLink::QueryInterfaceVersion(uint32_t major, uint32_t minor) {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
    // Both slots are preloaded with 255, so a device that leaves them unchanged matches only when
    // 255 was asked for.
    block.Set(slot::kVersionMajor, kVersionProbe);
    block.Set(slot::kVersionMinor, kVersionProbe);
    return Send(*this, block) && block.Get(slot::kVersionMajor) == major &&
           block.Get(slot::kVersionMinor) == minor;
}

BOOL DeviceLink::QueryDriverVersion(uint32_t& major, uint32_t& minor) {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryDriverVersion);
    block.Set(slot::kVersionMajor, kVersionProbe);
    block.Set(slot::kVersionMinor, kVersionProbe);
    // On failure the outputs stay untouched; on success they hold whatever the device left in the
    // block.
    if (!Send(*this, block)) {
        return FALSE;
    }
    major = block.Get(slot::kVersionMajor);
    minor = block.Get(slot::kVersionMinor);
    return TRUE;
}

BOOL DeviceLink::ReadModeRegister(uint8_t* registerByte) {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::ReadModeRegister);
    if (!Send(*this, block)) {
        return FALSE;
    }
    if (registerByte != nullptr) {
        *registerByte = static_cast<uint8_t>(block.Get(slot::kRegisterByte));
    }
    return TRUE;
}

BOOL DeviceLink::SendCodecBytes(const uint8_t* bytes, uint32_t n) {
    // Only INVALID_HANDLE_VALUE is caught here; an empty slot (0) passes this check and the
    // request then fails in Send.
    if (handles[current] == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    if (n == 0 || bytes == nullptr) {
        return TRUE;
    }
    // The engine reads the bytes through kDataAddress during the synchronous request, and the copy
    // lives until this function returns, which is after Send.
    const std::unique_ptr<uint8_t[]> copy = CopyOf(bytes, n);
    if (copy == nullptr) {
        return FALSE;
    }
    ControlRequestBlock block = NewControlRequest(DeviceCommand::SendCodecBytes);
    block.Set(slot::kByteCount, n);
    block.Set(slot::kDataAddress, AddressOf(copy.get()));
    return Send(*this, block);
}

BOOL DeviceLink::WriteFirmwareBlock(uint32_t n, const uint8_t* data, uint32_t blockNumber) {
    // Only full blocks are accepted: for example, n = 32 returns FALSE before any copy is made.
    if (n != kFirmwareBlockSize || data == nullptr || handles[current] == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const std::unique_ptr<uint8_t[]> copy = CopyOf(data, kFirmwareBlockSize);
    if (copy == nullptr) {
        return FALSE;
    }
    ControlRequestBlock block = NewControlRequest(DeviceCommand::WriteFirmwareBlock);
    block.Set(slot::kFirmwareBlockLength, kFirmwareBlockSize);
    block.Set(slot::kFirmwareBlockNumber, blockNumber);
    block.Set(slot::kFirmwareBlockAddress, AddressOf(copy.get()));
    // Success needs both a completed request and a nonzero success slot written back into the
    // block.
    return Send(*this, block) && block.Get(slot::kFirmwareSuccess) != 0;
}

BOOL DeviceLink::GetSettings(SettingsRecord* record) {
    if (record == nullptr) {
        return FALSE;
    }
    ControlRequestBlock block = NewControlRequest(SettingsCommand::GetSettings);
    // The engine fills the record through this address in the caller's process during the request.
    block.Set(slot::kSettingsAddress, AddressOf(record));
    return Send(*this, block);
}

BOOL DeviceLink::ApplySettings(const SettingsRecord* record) {
    if (record == nullptr) {
        return FALSE;
    }
    DebugTrace("OUT: %d %d %d %d\n", record->outputSource[0], record->outputSource[1],
               record->outputSource[2], record->outputSource[3]);
    ControlRequestBlock block = NewControlRequest(SettingsCommand::ApplySettings);
    block.Set(slot::kSettingsAddress, AddressOf(record));
    return Send(*this, block);
}

// Both status block mappings (the panel's slot B and the ASIO driver's) send the same
// three values and read back the address and the mapping handle.
template <typename Command>
static BOOL SendMapping(DeviceLink& link, Command command, uint32_t on, uint64_t& address,
                        uint64_t& mapping) {
    // address and mapping go out as given, so an unmap passes back what the map returned; they are
    // overwritten only after a successful Send.
    ControlRequestBlock block = NewControlRequest(command);
    block.Set(slot::kMapSwitch, on);
    block.Set(slot::kStatusBlockAddress, address);
    block.Set(slot::kMappingHandle, mapping);
    if (!Send(link, block)) {
        return FALSE;
    }
    address = block.Get(slot::kStatusBlockAddress);
    mapping = block.Get(slot::kMappingHandle);
    return TRUE;
}

BOOL DeviceLink::MapStatusBlockB(uint32_t on, uint64_t& address, uint64_t& mapping) {
    return SendMapping(*this, SettingsCommand::MapStatusBlockB, on, address, mapping);
}

BOOL DeviceLink::SetLatency(uint32_t frames, uint32_t force) {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::SetLatency);
    block.Set(slot::kLatency, frames);
    block.Set(slot::kForce, force);
    return Send(*this, block);
}

uint32_t DeviceLink::GetLatency() {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::GetLatency);
    // 0 is also the failure value, so a device answering 0 frames cannot be told apart from a
    // failed request.
    return Send(*this, block) ? block.Get(slot::kLatency) : 0;
}

BOOL DeviceLink::SetPeriodEvent(HANDLE event) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetPeriodEvent);
    // The handle's value, not an address, goes into the slot.
    block.Set(slot::kPeriodEvent, AddressOf(event));
    return Send(*this, block);
}

BOOL DeviceLink::SetStreamSampleRate(uint32_t rate) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetStreamSampleRate);
    block.Set(slot::kSampleRate, rate);
    return Send(*this, block);
}

BOOL DeviceLink::SetChannelBuffer(uint32_t direction, uint32_t channel, uint32_t half, uint64_t address,
                                  uint32_t stride, uint64_t key) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelBuffer);
    block.Set(slot::kDirection, direction);
    block.Set(slot::kChannel, channel);
    block.Set(slot::kHalf, half);
    block.Set(slot::kChannelBufferAddress, address);
    block.Set(slot::kSampleStride, stride);
    block.Set(slot::kSharedBufferKey, key);
    return Send(*this, block);
}

BOOL DeviceLink::SetChannelsActive(uint32_t playbackMask, uint32_t captureMask, uint32_t on, uint32_t* bank) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelsActive);
    block.Set(slot::kPlaybackMask, playbackMask);
    block.Set(slot::kCaptureMask, captureMask);
    block.Set(slot::kSwitch, on);
    // *bank is written only on success and only when a pointer is given.
    if (!Send(*this, block)) {
        return FALSE;
    }
    if (bank != nullptr) {
        *bank = block.Get(slot::kResult);
    }
    return TRUE;
}

BOOL DeviceLink::CreateSharedBuffer(uint32_t size, uint64_t key, uint64_t& address) {
    // The engine writes the address into this variable of ours; the caller's own
    // variable gets it only after the request.
    uint64_t received = 0;
    ControlRequestBlock block = NewControlRequest(StreamingCommand::CreateSharedBuffer);
    block.Set(slot::kSharedBufferSize, size);
    block.Set(slot::kDataAddress, AddressOf(&received));
    block.Set(slot::kSharedBufferKey, key);
    const BOOL sent = Send(*this, block);
    // received starts at 0, so address is 0 both when the request fails and when the engine wrote
    // nothing.
    address = sent ? received : 0;
    return sent;
}

BOOL DeviceLink::QueryAsioBusy(uint32_t& busy) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::QueryAsioBusy);
    if (!Send(*this, block)) {
        return FALSE;
    }
    // busy is left untouched when the request fails.
    busy = block.Get(slot::kResult);
    return TRUE;
}

BOOL DeviceLink::SubmitOutputHalf(uint32_t half, uint32_t handOver) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SubmitOutputHalf);
    block.Set(slot::kHalfIndex, half);
    block.Set(slot::kHandOverSwitch, handOver);
    return Send(*this, block);
}

BOOL DeviceLink::MapStatusBlock(uint32_t on, uint64_t& address, uint64_t& mapping) {
    return SendMapping(*this, StreamingCommand::MapStatusBlock, on, address, mapping);
}

BOOL DeviceLink::RegisterEvent(SettingsCommand command, HANDLE event) {
    if (handles[current] == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    // Only the two event commands pass; any other SettingsCommand returns FALSE instead of being
    // sent as an event registration.
    if (command != SettingsCommand::SetPanelEvent && command != SettingsCommand::SetRemovalEvent) {
        return FALSE;
    }
    ControlRequestBlock block = NewControlRequest(command);
    block.Set(slot::kEventHandle, AddressOf(event));
    return Send(*this, block);
}

} // namespace kalix
