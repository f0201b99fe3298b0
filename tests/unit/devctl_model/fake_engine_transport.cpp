/*
 * Test double for the kernel transport that the device link uses. EnumerateInterfaces lists one
 * link per FakeDevice, made from a fixed prefix and the device's index. OpenDevice parses that
 * index back and hands out a new handle value, which it records in open_. DeviceControl rejects
 * unknown handles and wrong sizes, logs every request that gets further, and passes a copy of the
 * block to Serve. Serve answers by group and command from that device's state. Close drops the
 * handle. FakeEngineScope installs the transport on construction and clears it on destruction, so
 * every test body must run inside a scope.
 */
#include "tests/unit/devctl_model/fake_engine_transport.h"

#include <cstring>

#include "shared/device_interface.h"

namespace kalix::devctl::test {
namespace {

namespace slot = control_request;

// Every enumerated link starts with this prefix, and OpenDevice refuses any path that does not, so
// the number after it is the only part that varies.
constexpr std::u16string_view kLinkPrefix = u"\\??\\FakeKalix16#";
constexpr uint64_t kMappedStatusBlock = 0x5000;
constexpr uint64_t kMappingHandle = 0x77;
// WriteFirmwareBlock fills in data only when the block length slot holds exactly this value.
constexpr uint32_t kFirmwareBlockSize = 64;

// The library and the fake share one process, so an address taken from a block can be read as a
// pointer. This helper copies n bytes from it so the log keeps them after the caller's buffer is
// gone.
template <typename T> std::vector<uint8_t> BytesAt(uint64_t address, size_t n) {
    const auto* bytes = reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
    return std::vector<uint8_t>(bytes, bytes + n);
}

} // namespace

NTSTATUS FakeEngineTransport::OpenDevice(std::u16string_view path, ACCESS_MASK, ULONG, HANDLE* file) {
    // A path without the prefix, or with a number outside devices, reports not-found, as a
    // vanished device would.
    if (path.substr(0, kLinkPrefix.size()) != kLinkPrefix) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The rest of the path is the device index: "...#3" gives 3. Names come only from
    // EnumerateInterfaces, so the suffix is digits, and std::stoi would throw on anything else.
    const int device = std::stoi(std::string(path.begin() + kLinkPrefix.size(), path.end()));
    if (device < 0 || device >= static_cast<int>(devices.size())) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *file = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    open_[*file] = device;
    ++openHandles;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngineTransport::DeviceControl(HANDLE file, ULONG ioControlCode, const void* input,
                                            ULONG inputLength, void* output, ULONG outputLength,
                                            ULONG_PTR* information) {
    *information = 0;
    // Unknown handles fail before anything is logged, so requests to closed or never-opened
    // handles leave the log unchanged.
    const auto found = open_.find(file);
    if (found == open_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    // Only the one control code is served, and only with a full ControlRequestBlock both in and
    // out.
    if (ioControlCode != kControlRequestCode || inputLength != sizeof(ControlRequestBlock) ||
        outputLength != sizeof(ControlRequestBlock)) {
        return STATUS_INVALID_PARAMETER;
    }
    ControlRequestBlock block;
    std::memcpy(block.bytes, input, sizeof block.bytes);
    LoggedRequest entry;
    entry.device = found->second;
    // The entry keeps the block as it arrived. Serve writes its answers into the local copy
    // afterwards, so tests can compare exactly what the library sent.
    entry.sent = block;
    const NTSTATUS status = Serve(found->second, block, entry);
    // A failed request is logged too, which is how tests count requests to silent devices.
    log.push_back(std::move(entry));
    // On failure the output buffer is not touched and information stays 0, so the caller sees no
    // answered slots.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::memcpy(output, block.bytes, sizeof block.bytes);
    *information = sizeof block.bytes;
    return status;
}

NTSTATUS FakeEngineTransport::Serve(int index, ControlRequestBlock& block, LoggedRequest& entry) {
    FakeDevice& device = devices[index];
    // A silent device fails every request of every group the same way.
    if (!device.answers) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const auto group = static_cast<RequestGroup>(block.Get(slot::kGroup));
    const uint32_t command = block.Get(slot::kCommand);
    if (group == RequestGroup::Device) {
        switch (static_cast<DeviceCommand>(command)) {
        case DeviceCommand::QueryInterfaceVersion:
            block.Set(slot::kVersionMajor, device.interfaceMajor);
            block.Set(slot::kVersionMinor, device.interfaceMinor);
            return STATUS_SUCCESS;
        case DeviceCommand::QueryDriverVersion:
            block.Set(slot::kVersionMajor, kDriverVersionMajor);
            block.Set(slot::kVersionMinor, kDriverVersionMinor);
            return STATUS_SUCCESS;
        case DeviceCommand::ReadModeRegister:
            block.Set(slot::kRegisterByte, device.modeRegister);
            return STATUS_SUCCESS;
        case DeviceCommand::SendCodecBytes:
            // The fake reads byte-count bytes at the address carried in the block, which is how
            // the copy tests see both the bytes and where they lived.
            entry.dataAddress = block.Get(slot::kDataAddress);
            entry.data = BytesAt<uint8_t>(entry.dataAddress, block.Get(slot::kByteCount));
            return STATUS_SUCCESS;
        case DeviceCommand::WriteFirmwareBlock: {
            // A wrong length still returns STATUS_SUCCESS, but the success slot is set to 0 and no
            // data is read.
            const bool good = block.Get(slot::kFirmwareBlockLength) == kFirmwareBlockSize;
            if (good) {
                entry.dataAddress = block.Get(slot::kFirmwareBlockAddress);
                entry.data = BytesAt<uint8_t>(entry.dataAddress, kFirmwareBlockSize);
            }
            block.Set(slot::kFirmwareSuccess, good ? 1 : 0);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (group == RequestGroup::Settings) {
        switch (static_cast<SettingsCommand>(command)) {
        case SettingsCommand::GetSettings:
            // GetSettings writes the device's record straight into the caller's memory at the
            // address in the block; nothing comes back through the block itself.
            std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(block.Get(slot::kSettingsAddress))),
                        &device.record, sizeof device.record);
            return STATUS_SUCCESS;
        case SettingsCommand::ApplySettings:
            entry.dataAddress = block.Get(slot::kSettingsAddress);
            entry.data = BytesAt<uint8_t>(entry.dataAddress, sizeof device.record);
            // Applying stores the caller's record, so later GetSettings calls return it.
            std::memcpy(&device.record, entry.data.data(), sizeof device.record);
            return STATUS_SUCCESS;
        case SettingsCommand::MapStatusBlockB:
            // Only a switch value of 1 fills in the mapping. Any other value succeeds and leaves
            // the output slots as the caller sent them.
            if (block.Get(slot::kMapSwitch) == 1) {
                block.Set(slot::kStatusBlockAddress, kMappedStatusBlock);
                block.Set(slot::kMappingHandle, kMappingHandle);
            }
            return STATUS_SUCCESS;
        case SettingsCommand::SetLatency:
            // Without force, the latency is refused only while channelEnabled is set. With force 1
            // it is always stored.
            if (block.Get(slot::kForce) == 0 && device.channelEnabled) {
                return STATUS_INVALID_PARAMETER;
            }
            device.latency = block.Get(slot::kLatency);
            return STATUS_SUCCESS;
        case SettingsCommand::GetLatency:
            block.Set(slot::kLatency, device.latency);
            return STATUS_SUCCESS;
        case SettingsCommand::SetPanelEvent:
        // Both event commands succeed without looking at the handle.
        case SettingsCommand::SetRemovalEvent:
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS FakeEngineTransport::Close(HANDLE handle) {
    // Only a known handle lowers openHandles, so closing twice cannot drive it below the true
    // count.
    if (open_.erase(handle) == 0) {
        return STATUS_INVALID_HANDLE;
    }
    --openHandles;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngineTransport::EnumerateInterfaces(const GUID& interfaceClass,
                                                  std::vector<std::u16string>* links) {
    links->clear();
    // Any other interface class lists no devices but still succeeds.
    if (interfaceClass != kDeviceInterfaceClass) {
        return STATUS_SUCCESS;
    }
    // Links are listed in index order: device 12 gets the prefix plus "12". The device link's slot
    // order follows this order.
    for (size_t device = 0; device < devices.size(); ++device) {
        std::u16string link(kLinkPrefix);
        for (const char c : std::to_string(device)) {
            link.push_back(static_cast<char16_t>(c));
        }
        links->push_back(std::move(link));
    }
    return STATUS_SUCCESS;
}

NTSTATUS
FakeEngineTransport::SubscribeInterfaceChanges(const GUID&, InterfaceChangeCallback,
                                               std::unique_ptr<KxInterfaceSubscription>* subscription) {
    *subscription = std::make_unique<KxInterfaceSubscription>();
    return STATUS_SUCCESS;
}

FakeEngineScope::FakeEngineScope(int deviceCount) : transport_(std::make_shared<FakeEngineTransport>()) {
    // Each device starts with the FakeDevice defaults; tests change fields through Engine() after
    // construction.
    transport_->devices.resize(static_cast<size_t>(deviceCount));
    KxSetKernelTransport(transport_);
}

FakeEngineScope::~FakeEngineScope() {
    // Clearing the transport ends the scope, so links must be closed before it is destroyed, as
    // each TearDown does.
    KxSetKernelTransport(nullptr);
}

} // namespace kalix::devctl::test
