// One control request round trip as a client process makes it on an embedded machine:
// KxProcessDeviceControl from an embedded process, through the I/O manager, the remove
// lock, the client lock and the dispatcher, and back.
//
// BM_ControlQueryInterfaceVersion: the smallest request (nothing but the block).
// BM_ControlGetSettings: the 1884-byte settings record copied into the caller (the
// device is not asked for its version while streaming runs).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "host/machine.h"
#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/process_io.h"
#include "platform/nt/user_memory.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"

namespace {

// An embedded client process on a booted machine, with the device opened and two pages of its user
// memory, one for the request block and one for the settings record.
class BenchClient {
public:
    bool Start(std::string& error) {
        char pattern[] = "/tmp/kalix16-control-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary folder";
            return false;
        }
        folder_ = pattern;
        kalix::host::MachineConfig config;
        config.stateFolder = folder_;
        config.pacing = kalix::host::Pacing::Stepped;
        config.clock = KxClockKind::Virtual;
        config.drivers = kalix::host::StandardDrivers();
        machine_ = kalix::host::Machine::Boot(config, error);
        // Appended rather than assigned, so whatever Boot wrote into error is kept.
        if (machine_ == nullptr || KxCreateEmbeddedProcess("bench client", &process_) != STATUS_SUCCESS) {
            error += " machine or process";
            return false;
        }
        const auto links = KxEnumerateDeviceInterfaces(kalix::kDeviceInterfaceClass);
        // Exactly one device interface must be present; its path is what the process opens.
        if (links.size() != 1) {
            error = "no device interface";
            return false;
        }
        UNICODE_STRING path;
        path.Buffer = const_cast<WCHAR*>(links[0].c_str());
        // Length is in bytes and excludes any terminator: a 40-character path gives 80.
        path.Length = static_cast<USHORT>(links[0].size() * sizeof(WCHAR));
        path.MaximumLength = path.Length;
        PVOID block = nullptr;
        PVOID record = nullptr;
        // The device is opened for reading and writing with shared access; each allocation is one
        // 4096-byte page in the client process.
        if (KxProcessOpenDevice(process_, &path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &file_) != STATUS_SUCCESS ||
            KxProcessAllocateUserMemory(process_, 4096, PAGE_READWRITE, &block) != STATUS_SUCCESS ||
            KxProcessAllocateUserMemory(process_, 4096, PAGE_READWRITE, &record) != STATUS_SUCCESS) {
            error = "device or user memory";
            return false;
        }
        block_ = static_cast<kalix::ControlRequestBlock*>(block);
        record_ = record;
        return true;
    }

    // The process is terminated and its reference dropped before the machine shuts down, then the
    // temporary folder is removed.
    ~BenchClient() {
        if (process_ != nullptr) {
            KxTerminateProcess(process_, STATUS_SUCCESS);
            ObDereferenceObject(process_);
        }
        if (machine_) {
            machine_->Shutdown();
        }
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    // The request is rewritten before every send because the call uses the same block as input and
    // output, so a reply overwrites it.
    void Prepare(const kalix::ControlRequestBlock& block) { *block_ = block; }
    void* Record() const { return record_; }

    NTSTATUS Send() {
        IO_STATUS_BLOCK io{};
        // 128 bytes in and 128 out, both at block_ in the client's user memory.
        return KxProcessDeviceControl(process_, file_, kalix::kControlRequestCode, block_, 128, block_, 128,
                                      &io);
    }

private:
    std::string folder_;
    std::unique_ptr<kalix::host::Machine> machine_;
    PEPROCESS process_ = nullptr;
    HANDLE file_ = nullptr;
    kalix::ControlRequestBlock* block_ = nullptr;
    void* record_ = nullptr;
};

// Starts a fresh client and skips the run if it cannot, then sends the prepared block once per
// iteration until a send fails.
void RunRoundTrips(benchmark::State& state, const kalix::ControlRequestBlock& request, bool withRecord) {
    BenchClient client;
    std::string error;
    if (!client.Start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    kalix::ControlRequestBlock block = request;
    if (withRecord) {
        // The settings record is copied to the user-memory page whose address the block carries.
        block.Set(kalix::control_request::kSettingsAddress, reinterpret_cast<ULONG_PTR>(client.Record()));
    }
    for (auto _ : state) {
        client.Prepare(block);
        if (client.Send() != STATUS_SUCCESS) {
            state.SkipWithError("the request failed");
            break;
        }
    }
    // Items per second then reads as round trips per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_ControlQueryInterfaceVersion(benchmark::State& state) {
    RunRoundTrips(state, kalix::NewControlRequest(kalix::DeviceCommand::QueryInterfaceVersion), false);
}
BENCHMARK(BM_ControlQueryInterfaceVersion)->UseRealTime();

void BM_ControlGetSettings(benchmark::State& state) {
    RunRoundTrips(state, kalix::NewControlRequest(kalix::SettingsCommand::GetSettings), true);
}
BENCHMARK(BM_ControlGetSettings)->UseRealTime();

} // namespace
