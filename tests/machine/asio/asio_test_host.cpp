/*
 * Implements a small test-side ASIO host. It finds the driver's class identifier in the registry's
 * ASIO driver list, creates the driver over COM, and registers static callbacks that forward to
 * the single host held in g_active. Each buffer switch fills the output halves with PatternSample
 * values and copies the input halves. It then calls outputReady, and under lock_ appends the
 * recordings and a SwitchRecord before waking waiters on changed_. CreateBuffers must follow Load,
 * because Switch reads the infos_ and bufferSize_ it sets. The accessors copy state under lock_,
 * so the test thread can read while the driver's thread calls back.
 */
#include "tests/machine/asio/asio_test_host.h"

#include <chrono>
#include <cstring>

#include "platform/win32/win_registry.h"

namespace kalix::asio_test {
namespace {

// Only a hung worker runs into it: a switch otherwise ends within milliseconds.
constexpr auto kSwitchDeadline = std::chrono::seconds(20);

// The ASIO callbacks carry no host pointer, so the static callbacks reach the host through this.
// The most recently constructed host replaces it, and only that host's destructor clears it.
AsioTestHost* g_active = nullptr;

// Reads a REG_SZ value into a fixed 256-character buffer. A missing value, another value type or
// any query failure (such as a value too long for the buffer) gives an empty string.
std::u16string ReadText(HKEY key, const char16_t* name) {
    WCHAR text[256] = {};
    // One WCHAR of room is held back, so the zero-initialised last character stays a terminator
    // even when the stored string has none.
    DWORD bytes = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return text;
}

} // namespace

// Walks the list's subkeys in enumeration order and stops at the first entry whose description
// matches and whose class identifier string parses. A matching entry with an unparsable identifier
// leaves found false, and the search goes on.
bool FindDriverInRegistry(const std::u16string& description, CLSID* clsid) {
    HKEY list = nullptr;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, kAsioDriverListKey, &list) != ERROR_SUCCESS) {
        return false;
    }
    bool found = false;
    WCHAR name[256];
    for (DWORD i = 0; !found && RegEnumKeyW(list, i, name, 256) == ERROR_SUCCESS; ++i) {
        HKEY entry = nullptr;
        if (RegOpenKeyW(list, name, &entry) != ERROR_SUCCESS) {
            continue;
        }
        if (ReadText(entry, kAsioDriverDescriptionValue) == description) {
            found = CLSIDFromString(ReadText(entry, kAsioDriverClsidValue).c_str(), clsid) == S_OK;
        }
        RegCloseKey(entry);
    }
    RegCloseKey(list);
    return found;
}

// Example: channel 0 at frame 0 gives value 1, returned as 0x100. Channel 1 at frame 4 gives 5 |
// 0x400000, returned as 0x40000500.
int32_t PatternSample(int channel, uint64_t frame) {
    // 23 bits of frame and the channel in the top bit: every value distinct, none zero.
    const auto value =
        static_cast<uint32_t>(((frame + 1) & 0x3FFFFF) | (static_cast<uint32_t>(channel) << 22));
    return static_cast<int32_t>(value << 8);
}

// SUCCEEDED also covers S_FALSE (COM already initialised on this thread), which needs a matching
// CoUninitialize too. comStarted_ makes the destructor balance only a successful call.
AsioTestHost::AsioTestHost() {
    comStarted_ = SUCCEEDED(CoInitialize(nullptr));
    callbacks_.bufferSwitch = &OnBufferSwitch;
    callbacks_.bufferSwitchTimeInfo = &OnBufferSwitchTimeInfo;
    callbacks_.sampleRateDidChange = &OnSampleRateDidChange;
    callbacks_.asioMessage = &OnAsioMessage;
    g_active = this;
}

// The driver is released first, while COM is still initialised on this thread.
AsioTestHost::~AsioTestHost() {
    if (driver_ != nullptr) {
        driver_->Release();
    }
    if (g_active == this) {
        g_active = nullptr;
    }
    if (comStarted_) {
        CoUninitialize();
    }
}

HRESULT AsioTestHost::Load() {
    CLSID clsid{};
    // REGDB_E_CLASSNOTREG is returned when no driver list entry carries this description.
    if (!FindDriverInRegistry(u"QEL KALIX16 ASIO", &clsid)) {
        return REGDB_E_CLASSNOTREG;
    }
    // The class identifier doubles as the driver's interface identifier.
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver_));
}

// Inputs go first in infos_, then outputs, so the k-th input keeps its position k. Switch relies
// on that order to append each input half to recorded_[k]. framesPlayed_ is reset so the output
// pattern starts again at frame 0.
ASIOError AsioTestHost::CreateBuffers(const std::vector<int>& inputs, const std::vector<int>& outputs,
                                      int32_t bufferSize) {
    infos_.clear();
    for (int c : inputs) {
        infos_.push_back({ASIOTrue, c, {nullptr, nullptr}});
    }
    for (int c : outputs) {
        infos_.push_back({ASIOFalse, c, {nullptr, nullptr}});
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        recorded_.assign(inputs.size(), {});
    }
    bufferSize_ = bufferSize;
    framesPlayed_ = 0;
    return driver_->createBuffers(infos_.data(), static_cast<int32_t>(infos_.size()), bufferSize,
                                  &callbacks_);
}

// Input halves are copied and output halves written before outputReady. The recordings and the
// SwitchRecord are published afterwards under one lock, so a waiter that sees the switch count
// also sees that switch's samples.
void AsioTestHost::Switch(int32_t index, const ASIOTime* time) {
    size_t input = 0;
    std::vector<std::vector<int32_t>> halves;
    for (const ASIOBufferInfo& info : infos_) {
        auto* half = static_cast<int32_t*>(info.buffers[index]);
        if (info.isInput != 0) {
            halves.emplace_back(half, half + bufferSize_);
            ++input;
        } else {
            for (int32_t f = 0; f < bufferSize_; ++f) {
                half[f] = PatternSample(info.channelNum, framesPlayed_ + static_cast<uint64_t>(f));
            }
        }
    }
    framesPlayed_ += static_cast<uint64_t>(bufferSize_);
    driver_->outputReady();

    SwitchRecord record{index, 0.0};
    // The 64-bit position is rebuilt from its hi and lo words as hi * 2^32 + lo. For example, hi 1
    // and lo 256 give 4294967552.
    if (time != nullptr) {
        record.samplePosition = static_cast<double>(time->timeInfo.samplePosition.hi) * 4294967296.0 +
                                time->timeInfo.samplePosition.lo;
    } else {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        // Without time info, the position comes from the driver at the moment of the switch, after
        // outputReady.
        driver_->getSamplePosition(&position, &stamp);
        record.samplePosition = static_cast<double>(position.hi) * 4294967296.0 + position.lo;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < halves.size(); ++i) {
            recorded_[i].insert(recorded_[i].end(), halves[i].begin(), halves[i].end());
        }
        if (time != nullptr) {
            lastTime_ = *time;
        }
        switches_.push_back(record);
    }
    // Notified after the guard is released, so woken waiters do not block on lock_ straight away.
    changed_.notify_all();
}

void AsioTestHost::OnBufferSwitch(int32_t index, ASIOBool) {
    g_active->Switch(index, nullptr);
}

// Hands no time info back to the driver.
ASIOTime* AsioTestHost::OnBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    g_active->Switch(index, params);
    return nullptr;
}

void AsioTestHost::OnSampleRateDidChange(ASIOSampleRate rate) {
    std::lock_guard<std::mutex> guard(g_active->lock_);
    g_active->rateChanges_.push_back(rate);
}

// The time info answer follows timeInfo_, so SetTimeInfo must come before CreateBuffers to matter.
// Any selector other than the two answered here is logged and answered 1; the streaming test
// expects that log to stay empty.
int32_t AsioTestHost::OnAsioMessage(int32_t selector, int32_t, void*, double*) {
    if (selector == kAsioSupportsTimeInfo) {
        return g_active->timeInfo_ ? 1 : 0;
    }
    if (selector == kAsioEngineVersion) {
        return 2;
    }
    {
        std::lock_guard<std::mutex> guard(g_active->lock_);
        g_active->messages_.push_back(selector);
    }
    g_active->changed_.notify_all();
    return 1;
}

// The predicate is checked before the first wait and on each wake, so switches that already
// happened count. The result is false only when kSwitchDeadline passes first.
bool AsioTestHost::WaitForSwitches(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kSwitchDeadline, [&] { return switches_.size() >= count; });
}

size_t AsioTestHost::Switches() {
    std::lock_guard<std::mutex> guard(lock_);
    return switches_.size();
}

std::vector<SwitchRecord> AsioTestHost::SwitchRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    return switches_;
}

std::vector<int32_t> AsioTestHost::Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

// An index past the listed inputs gives an empty vector, not an error.
std::vector<int32_t> AsioTestHost::Recorded(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    return i < recorded_.size() ? recorded_[i] : std::vector<int32_t>{};
}

std::vector<ASIOSampleRate> AsioTestHost::RateChanges() {
    std::lock_guard<std::mutex> guard(lock_);
    return rateChanges_;
}

ASIOTime AsioTestHost::LastTimeInfo() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastTime_;
}

} // namespace kalix::asio_test
