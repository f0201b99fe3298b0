/*
 * Reads the driver's version and the level meters of one device through Win32 device I/O.
 * ReadDeviceReport opens the device from its kernel link and sends QueryDriverVersion. ReadLevels
 * then maps the status block, copies the input and output peaks through LoadShared, and unmaps the
 * block with the address and mapping handle the map reply gave. Send uses each ControlRequestBlock
 * as both input and output buffer, so each reply is read from the block that carried the request.
 */
#include "tools/kalix16/device_report.h"

#include "platform/win32/device_path.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win_device_io.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "shared/shared_access.h"
#include "shared/status_block.h"

namespace kalix::tool {

namespace {

// Widens byte by byte, which is right only for ASCII text such as the kernel link.
std::u16string Utf16OfAscii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// GetLastError is read when this runs, so it must be called right after the failing call.
std::string Win32Failure(const std::string& what) {
    return what + " failed (Win32 error " + std::to_string(GetLastError()) + ")";
}

bool Send(HANDLE device, ControlRequestBlock& block) {
    DWORD returned = 0;
    return DeviceIoControl(device, kControlRequestCode, &block, sizeof block, &block, sizeof block, &returned,
                           nullptr) != FALSE;
}

// Closes the handle when ReadDeviceReport returns, on any path; INVALID_HANDLE_VALUE from a failed
// open is never closed.
class DeviceHandle {
public:
    explicit DeviceHandle(HANDLE handle) : handle_(handle) {}
    ~DeviceHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

bool ReadLevels(HANDLE device, DeviceReport* report, std::string* error) {
    ControlRequestBlock map = NewControlRequest(SettingsCommand::MapStatusBlockB);
    map.Set(control_request::kMapSwitch, 1);
    if (!Send(device, map)) {
        *error = Win32Failure("mapping the status block");
        return false;
    }
    // Zero means the driver gave no mapping; nothing is unmapped then.
    const uint64_t address = map.Get(control_request::kStatusBlockAddress);
    if (address == 0) {
        *error = "the driver did not map the status block";
        return false;
    }
    const auto* status = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(address));
    // The counts come from the report's arrays: 16 inputs and 8 outputs.
    for (size_t i = 0; i < report->inputLevels.size(); ++i) {
        report->inputLevels[i] = LoadShared(status->inputPeak[i]);
    }
    for (size_t i = 0; i < report->outputLevels.size(); ++i) {
        report->outputLevels[i] = LoadShared(status->outputPeak[i]);
    }
    ControlRequestBlock unmap = NewControlRequest(SettingsCommand::MapStatusBlockB);
    unmap.Set(control_request::kMapSwitch, 0);
    unmap.Set(control_request::kStatusBlockAddress, address);
    // The unmap names the mapping the map reply returned; a failed unmap is reported as an error
    // even though the levels were already copied.
    unmap.Set(control_request::kMappingHandle, map.Get(control_request::kMappingHandle));
    if (!Send(device, unmap)) {
        *error = Win32Failure("unmapping the status block");
        return false;
    }
    return true;
}

} // namespace

bool ReadDeviceReport(const std::string& interfaceLink, DeviceReport* report, std::string* error) {
    const std::u16string path = KxDevicePathOfKernelLink(Utf16OfAscii(interfaceLink));
    DeviceHandle device(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (device.Get() == INVALID_HANDLE_VALUE) {
        *error = Win32Failure("opening " + interfaceLink);
        return false;
    }
    ControlRequestBlock version = NewControlRequest(DeviceCommand::QueryDriverVersion);
    version.Set(control_request::kVersionMajor, 255);
    version.Set(control_request::kVersionMinor, 255);
    if (!Send(device.Get(), version)) {
        *error = Win32Failure("asking the driver's version");
        return false;
    }
    report->driverMajor = version.Get(control_request::kVersionMajor);
    report->driverMinor = version.Get(control_request::kVersionMinor);
    return ReadLevels(device.Get(), report, error);
}

} // namespace kalix::tool
