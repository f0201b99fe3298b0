// A kernel transport that stands in for the engine driver: a few devices of the
// driver's interface class that answer the control requests the control library sends
// with a small settings state, and a log of every request with the bytes it carried.
// Installed for the life of a FakeEngineScope; everything runs on the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/kernel_transport.h"
#include "shared/control_request.h"
#include "shared/settings_record.h"

namespace kalix::devctl::test {

struct FakeDevice {
    uint32_t interfaceMajor = 1;
    uint32_t interfaceMinor = 0;
    bool answers = true; // false: every request fails as before the device started
    SettingsRecord record = DefaultSettingsRecord();
    uint32_t latency = 256;
    bool channelEnabled = false; // SetLatency without force is refused while set
    uint8_t modeRegister = 0x5A;
};

struct LoggedRequest {
    int device = -1;
    ControlRequestBlock sent{}; // the block as it reached the device
    // SendCodecBytes: the bytes; WriteFirmwareBlock: the 64 bytes; ApplySettings: the
    // record's bytes.
    std::vector<uint8_t> data;
    uint64_t dataAddress = 0; // where the data was read from

    uint32_t Group() const { return sent.Get(control_request::kGroup); }
    uint32_t Command() const { return sent.Get(control_request::kCommand); }
};

class FakeEngineTransport final : public KxKernelTransport {
public:
    std::vector<FakeDevice> devices;
    std::vector<LoggedRequest> log;
    int openHandles = 0;

    NTSTATUS OpenDevice(std::u16string_view path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                        HANDLE* file) override;
    NTSTATUS DeviceControl(HANDLE file, ULONG ioControlCode, const void* input, ULONG inputLength,
                           void* output, ULONG outputLength, ULONG_PTR* information) override;
    NTSTATUS Close(HANDLE handle) override;
    NTSTATUS CreateEvent(bool, bool, HANDLE*) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SetEvent(HANDLE) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS ResetEvent(HANDLE) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS Wait(const HANDLE*, ULONG, bool, ULONG) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS EnumerateInterfaces(const GUID& interfaceClass, std::vector<std::u16string>* links) override;
    NTSTATUS SubscribeInterfaceChanges(const GUID&, InterfaceChangeCallback,
                                       std::unique_ptr<KxInterfaceSubscription>* subscription) override;

private:
    NTSTATUS Serve(int device, ControlRequestBlock& block, LoggedRequest& entry);

    std::map<HANDLE, int> open_;
    uintptr_t nextHandle_ = 0x40;
};

class FakeEngineScope {
public:
    explicit FakeEngineScope(int deviceCount = 1);
    ~FakeEngineScope();
    FakeEngineScope(const FakeEngineScope&) = delete;
    FakeEngineScope& operator=(const FakeEngineScope&) = delete;

    FakeEngineTransport& Engine() { return *transport_; }

private:
    std::shared_ptr<FakeEngineTransport> transport_;
};

} // namespace kalix::devctl::test
