// A program of the machine for the daemon's tests: it reaches kalix16d only through the
// Win32 layer (SetupDi*, CreateFileW, DeviceIoControl, CreateEvent, waits), as the
// system's programs do, reads one command per line on stdin and answers one line on
// stdout: "ok [values...]" or "error <GetLastError>" (or "error <what>").
//
// Commands: open, version, getlatency, setlatency N, settings, badaddress, badblock,
// map, mapped, period N, hold, activekind, storm THREADS REQUESTS, burst N, close, exit,
// overlappedversion, events N.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_events.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "shared/settings_record.h"
#include "shared/status_block.h"

namespace {

using kalix::ControlRequestBlock;
using kalix::DeviceCommand;
using kalix::NewControlRequest;
using kalix::SettingsCommand;
using kalix::StreamingCommand;
namespace slot = kalix::control_request;

constexpr DWORD kPeriodWaitMs = 10'000;

HANDLE g_device = INVALID_HANDLE_VALUE;
uint64_t g_mapped = 0; // the status block address of the last "map"

std::string Error() {
    return "error " + std::to_string(GetLastError());
}

bool Send(ControlRequestBlock& block) {
    DWORD returned = 0;
    return DeviceIoControl(g_device, kalix::kControlRequestCode, &block, sizeof block, &block, sizeof block,
                           &returned, nullptr) != FALSE;
}

std::string Open() {
    HDEVINFO set = SetupDiGetClassDevsW(&kalix::kDeviceInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return Error();
    }
    SP_DEVICE_INTERFACE_DATA member{};
    member.cbSize = sizeof member;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kalix::kDeviceInterfaceClass, 0, &member)) {
        const std::string error = Error();
        SetupDiDestroyDeviceInfoList(set);
        return error;
    }
    std::vector<char> storage(1024);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    detail->cbSize = 8;
    DWORD needed = 0;
    const BOOL got = SetupDiGetDeviceInterfaceDetailW(set, &member, detail,
                                                      static_cast<DWORD>(storage.size()), &needed, nullptr);
    SetupDiDestroyDeviceInfoList(set);
    if (!got) {
        return Error();
    }
    g_device = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    return g_device == INVALID_HANDLE_VALUE ? Error() : "ok";
}

std::string Version() {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
    block.Set(slot::kVersionMajor, 255);
    block.Set(slot::kVersionMinor, 255);
    if (!Send(block)) {
        return Error();
    }
    return "ok " + std::to_string(block.Get(slot::kVersionMajor)) + " " +
           std::to_string(block.Get(slot::kVersionMinor));
}

// QueryInterfaceVersion as an overlapped request: its result through GetOverlappedResult,
// and whether its event was set.
std::string OverlappedVersion() {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::QueryInterfaceVersion);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return Error();
    }
    DWORD returned = 0;
    if (!DeviceIoControl(g_device, kalix::kControlRequestCode, &block, sizeof block, &block, sizeof block,
                         &returned, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        const std::string error = Error();
        CloseHandle(overlapped.hEvent);
        return error;
    }
    const bool done = GetOverlappedResult(g_device, &overlapped, &returned, TRUE) != FALSE;
    const std::string error = Error();
    const bool signalled = WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
    CloseHandle(overlapped.hEvent);
    if (!done) {
        return error;
    }
    return "ok " + std::to_string(block.Get(slot::kVersionMajor)) + " " +
           std::to_string(block.Get(slot::kVersionMinor)) + " " + std::to_string(returned) +
           (signalled ? " signalled" : " quiet");
}

std::string GetLatency() {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::GetLatency);
    return Send(block) ? "ok " + std::to_string(block.Get(slot::kLatency)) : Error();
}

std::string SetLatency(uint32_t latency) {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::SetLatency);
    block.Set(slot::kLatency, latency);
    block.Set(slot::kForce, 1);
    return Send(block) ? "ok" : Error();
}

// GetSettings into a buffer of ours: the kernel writes the caller's memory.
std::string Settings() {
    std::vector<uint8_t> record(kalix::kSettingsRecordSize, 0xEE);
    ControlRequestBlock block = NewControlRequest(SettingsCommand::GetSettings);
    block.Set(slot::kSettingsAddress, reinterpret_cast<uint64_t>(record.data()));
    if (!Send(block)) {
        return Error();
    }
    size_t untouched = 0;
    for (uint8_t byte : record) {
        untouched += byte == 0xEE ? 1 : 0;
    }
    return untouched == record.size() ? "error untouched" : "ok";
}

// A page that is not accessible.
void* InaccessiblePage() {
    return mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

std::string BadAddress() {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::GetSettings);
    block.Set(slot::kSettingsAddress, reinterpret_cast<uint64_t>(InaccessiblePage()));
    return Send(block) ? "ok" : Error();
}

std::string BadBlock() {
    DWORD returned = 0;
    void* page = InaccessiblePage();
    return DeviceIoControl(g_device, kalix::kControlRequestCode, page, sizeof(ControlRequestBlock), page,
                           sizeof(ControlRequestBlock), &returned, nullptr)
               ? "ok"
               : Error();
}

// Maps the status block through slot B and reads it in our own memory.
std::string Map() {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::MapStatusBlockB);
    block.Set(slot::kMapSwitch, 1);
    if (!Send(block) || block.Get(slot::kStatusBlockAddress) == 0) {
        return Error();
    }
    g_mapped = block.Get(slot::kStatusBlockAddress);
    const auto* status = reinterpret_cast<const volatile kalix::StatusBlock*>(g_mapped);
    return "ok " + std::to_string(status->latency) + " " + std::to_string(status->sampleRate);
}

bool EnableCapture(uint32_t on) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelsActive);
    block.Set(slot::kCaptureMask, 1);
    block.Set(slot::kSwitch, on);
    return Send(block);
}

HANDLE RegisterPeriodEvent() {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        return nullptr;
    }
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetPeriodEvent);
    block.Set(slot::kPeriodEvent, reinterpret_cast<uint64_t>(event));
    return Send(block) ? event : nullptr;
}

// A thread of ours waits for `periods` period events of an enabled capture channel.
std::string Period(int periods) {
    HANDLE event = RegisterPeriodEvent();
    if (event == nullptr || !EnableCapture(1)) {
        return Error();
    }
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        for (int i = 0; i < periods && WaitForSingleObject(event, kPeriodWaitMs) == WAIT_OBJECT_0; ++i) {
            ++woken;
        }
    });
    waiter.join();
    EnableCapture(0);
    ControlRequestBlock clear = NewControlRequest(StreamingCommand::SetPeriodEvent);
    Send(clear);
    CloseHandle(event);
    return woken == periods ? "ok" : "error woken " + std::to_string(woken.load());
}

// Takes one of everything a client can hold, and keeps it.
std::string Hold() {
    ControlRequestBlock map = NewControlRequest(StreamingCommand::MapStatusBlock);
    map.Set(slot::kMapSwitch, 1);
    uint64_t sharedAddress = 0;
    ControlRequestBlock shared = NewControlRequest(StreamingCommand::CreateSharedBuffer);
    shared.Set(slot::kSharedBufferSize, 8192);
    shared.Set(slot::kDataAddress, reinterpret_cast<uint64_t>(&sharedAddress));
    shared.Set(slot::kSharedBufferKey, 7);
    if (!Send(map) || map.Get(slot::kStatusBlockAddress) == 0 || !Send(shared) || sharedAddress == 0 ||
        RegisterPeriodEvent() == nullptr || !EnableCapture(1)) {
        return Error();
    }
    return "ok";
}

// What is at the last mapping's address: "ok live" (the status block), "ok zero" (a
// withdrawn view: every byte of its page reads zero), "ok gone" (nothing mapped). A read
// of the page is made only when something is mapped there. The page is memory another
// process writes and the transport's thread may replace at any moment (that is what is
// tested), which the thread sanitizer cannot model: it would report the withdrawal's mmap
// racing with this read.
__attribute__((no_sanitize("thread"))) std::string Mapped() {
    auto* page = reinterpret_cast<const volatile uint8_t*>(g_mapped & ~uint64_t{4095});
    if (msync(const_cast<uint8_t*>(page), 4096, MS_ASYNC) != 0) {
        return "ok gone";
    }
    const auto* status = reinterpret_cast<const volatile kalix::StatusBlock*>(g_mapped);
    if (status->sampleRate != 0) {
        return "ok live";
    }
    for (size_t i = 0; i < 4096; ++i) {
        if (page[i] != 0) {
            return "error neither live nor zero";
        }
    }
    return "ok zero";
}

std::string ActiveKind() {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::QueryActiveClientKind);
    return Send(block) ? "ok " + std::to_string(block.Get(slot::kActiveClientKind)) : Error();
}

// Threads of ours send requests at once; every answer must be right.
std::string Storm(int threads, int requests) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < requests; ++i) {
                if (Version() != "ok 1 0") {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    return wrong == 0 ? "ok" : "error wrong " + std::to_string(wrong.load());
}

// N requests in turn QueryInterfaceVersion and SubmitOutputHalf, as an ASIO driver's
// time-critical thread sends them: "ok <how many completed successfully>".
std::string Burst(int requests) {
    int completed = 0;
    for (int i = 0; i < requests; ++i) {
        if (i % 2 == 0) {
            completed += Version() == "ok 1 0" ? 1 : 0;
        } else {
            ControlRequestBlock block = NewControlRequest(StreamingCommand::SubmitOutputHalf);
            block.Set(slot::kHalfIndex, static_cast<uint32_t>(i / 2 % 2));
            block.Set(slot::kHandOverSwitch, 1);
            completed += Send(block) ? 1 : 0;
        }
    }
    return "ok " + std::to_string(completed);
}

// Creates up to N events and keeps them: "ok N", or "error <GetLastError> <how many
// were made>" at the first that fails.
std::string Events(long count) {
    static std::vector<HANDLE> kept;
    for (long i = 0; i < count; ++i) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            return Error() + " " + std::to_string(i);
        }
        kept.push_back(event);
    }
    return "ok " + std::to_string(count);
}

} // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        long a = 0;
        long b = 0;
        words >> a >> b;
        std::string answer;
        if (command == "open") {
            answer = Open();
        } else if (command == "version") {
            answer = Version();
        } else if (command == "overlappedversion") {
            answer = OverlappedVersion();
        } else if (command == "getlatency") {
            answer = GetLatency();
        } else if (command == "setlatency") {
            answer = SetLatency(static_cast<uint32_t>(a));
        } else if (command == "settings") {
            answer = Settings();
        } else if (command == "badaddress") {
            answer = BadAddress();
        } else if (command == "badblock") {
            answer = BadBlock();
        } else if (command == "map") {
            answer = Map();
        } else if (command == "period") {
            answer = Period(static_cast<int>(a));
        } else if (command == "hold") {
            answer = Hold();
        } else if (command == "mapped") {
            answer = Mapped();
        } else if (command == "activekind") {
            answer = ActiveKind();
        } else if (command == "storm") {
            answer = Storm(static_cast<int>(a), static_cast<int>(b));
        } else if (command == "burst") {
            answer = Burst(static_cast<int>(a));
        } else if (command == "events") {
            answer = Events(a);
        } else if (command == "close") {
            answer = CloseHandle(g_device) ? "ok" : Error();
            g_device = INVALID_HANDLE_VALUE;
        } else if (command == "exit") {
            return 0;
        } else {
            answer = "error unknown command " + command;
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
