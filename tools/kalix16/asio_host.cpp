/*
 * Hosts one ASIO driver through COM. The driver is found by its description under the registry's
 * driver list, created in-process, initialised, queried and then streamed. Open must succeed
 * before QueryInfo, SetRate or Start, since each calls through driver_. Start registers static
 * callbacks that reach the session through the file-wide g_active pointer, so the driver's thread
 * runs Switch, which points a Period at each half's buffers and calls the host's process function.
 * Stop and the destructor undo start, buffer creation, the COM object and COM itself, each guarded
 * by its own flag.
 */
#include "tools/kalix16/asio_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/win32/com_activation.h"
#include "platform/win32/win_registry.h"

namespace kalix::asio_host {
namespace {

// The most clock sources QueryInfo accepts from the driver; any beyond this are not reported.
constexpr int32_t kMaxClockSources = 16;

// The session the static callbacks forward to. Start sets it before createBuffers; Stop or a
// failed createBuffers clears it. While it is null, buffer-switch callbacks do nothing.
AsioSession* g_active = nullptr;

// Reads a REG_SZ value of at most 255 UTF-16 units. One unit of the zeroed buffer is held back, so
// the text stays terminated even when the stored value is not. A failed read or any other value
// type gives an empty string.
std::u16string ReadText(HKEY key, const char16_t* name) {
    WCHAR text[256] = {};
    DWORD bytes = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return text;
}

// Walks the subkeys of the driver list until one whose description equals kDriverDescription
// yields a CLSID. A match whose CLSID text does not parse leaves found false, and the walk goes on
// to later entries.
bool FindDriver(CLSID* clsid) {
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
        if (ReadText(entry, kAsioDriverDescriptionValue) == kDriverDescription) {
            found = CLSIDFromString(ReadText(entry, kAsioDriverClsidValue).c_str(), clsid) == S_OK;
        }
        RegCloseKey(entry);
    }
    RegCloseKey(list);
    return found;
}

// Turns a fixed char field into a string that ends at the first NUL or at size, whichever comes
// first, so a full field without a NUL is still read in bounds.
std::string Terminated(const char* text, size_t size) {
    size_t length = 0;
    while (length < size && text[length] != '\0') {
        ++length;
    }
    return std::string(text, length);
}

} // namespace

AsioSession::AsioSession() {
    // COM is initialised on the constructing thread. The result decides whether Open may proceed
    // and whether the destructor ends COM.
    comStarted_ = SUCCEEDED(CoInitialize(nullptr));
    callbacks_.bufferSwitch = &OnBufferSwitch;
    callbacks_.bufferSwitchTimeInfo = &OnBufferSwitchTimeInfo;
    callbacks_.sampleRateDidChange = &OnSampleRateDidChange;
    callbacks_.asioMessage = &OnAsioMessage;
}

// Stop runs first so the buffers are disposed while the driver object still exists. Release then
// drops the COM reference before COM ends on this thread.
AsioSession::~AsioSession() {
    Stop();
    if (driver_ != nullptr) {
        driver_->Release();
    }
    if (comStarted_) {
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
}

// Formats the call, the numeric ASIOError and the driver's own message, as in "getBufferSize
// failed (<code>): <message>". An empty driver message leaves only the first part.
std::string AsioSession::DriverError(const char* call, ASIOError result) {
    char text[kAsioErrorMessageSize + 1] = {};
    driver_->getErrorMessage(text);
    std::string message = std::string(call) + " failed (" + std::to_string(result) + ")";
    const std::string detail = Terminated(text, kAsioErrorMessageSize);
    return detail.empty() ? message : message + ": " + detail;
}

bool AsioSession::Open(std::string* error) {
    if (!comStarted_) {
        *error = "COM did not start on this thread";
        return false;
    }
    // A second Open initialises the same driver afresh, with the engine's figures of now.
    if (driver_ == nullptr) {
        CLSID clsid{};
        if (!FindDriver(&clsid)) {
            *error = "no ASIO driver \"QEL KALIX16 ASIO\" is installed in the machine's registry";
            return false;
        }
        // The class identifier doubles as the driver's interface identifier.
        const HRESULT created =
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver_));
        // On failure driver_ is reset, so a later Open or the destructor never uses or releases a
        // partly set pointer. The HRESULT is shown as eight hex digits.
        if (FAILED(created) || driver_ == nullptr) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(created));
            *error = std::string("the ASIO driver could not be created (") + hex + ")";
            driver_ = nullptr;
            return false;
        }
    }
    // init runs on every Open, including a reopen of a driver object that already exists.
    if (driver_->init(nullptr) != ASIOTrue) {
        char text[kAsioErrorMessageSize + 1] = {};
        driver_->getErrorMessage(text);
        *error = "the ASIO driver refused to start: " + Terminated(text, kAsioErrorMessageSize) +
                 " (no device, or another host is streaming)";
        return false;
    }
    return true;
}

// Fills info in a fixed order: name, version, channel names, buffer sizes, rate, latencies, then
// clocks. It stops at the first failing call and leaves info partly filled. The vectors are
// appended to, so a reused DriverInfo grows.
bool AsioSession::QueryInfo(DriverInfo* info, std::string* error) {
    char name[kAsioDriverNameSize + 1] = {};
    driver_->getDriverName(name);
    info->name = Terminated(name, kAsioDriverNameSize);
    info->version = driver_->getDriverVersion();
    int32_t inputs = 0;
    int32_t outputs = 0;
    if (const ASIOError r = driver_->getChannels(&inputs, &outputs); r != ASE_OK) {
        *error = DriverError("getChannels", r);
        return false;
    }
    // Direction 0 reads input channel names and direction 1 reads output names, each numbered from
    // 0 as the driver numbers them.
    for (int direction = 0; direction < 2; ++direction) {
        const bool input = direction == 0;
        for (int32_t c = 0; c < (input ? inputs : outputs); ++c) {
            ASIOChannelInfo channel{};
            channel.channel = c;
            channel.isInput = input ? ASIOTrue : ASIOFalse;
            if (const ASIOError r = driver_->getChannelInfo(&channel); r != ASE_OK) {
                *error = DriverError("getChannelInfo", r);
                return false;
            }
            (input ? info->inputs : info->outputs).push_back(Terminated(channel.name, kAsioChannelNameSize));
        }
    }
    if (const ASIOError r =
            driver_->getBufferSize(&info->minSize, &info->maxSize, &info->preferredSize, &info->granularity);
        r != ASE_OK) {
        *error = DriverError("getBufferSize", r);
        return false;
    }
    if (const ASIOError r = driver_->getSampleRate(&info->rate); r != ASE_OK) {
        *error = DriverError("getSampleRate", r);
        return false;
    }
    if (const ASIOError r = driver_->getLatencies(&info->inputLatency, &info->outputLatency); r != ASE_OK) {
        *error = DriverError("getLatencies", r);
        return false;
    }
    ASIOClockSource clocks[kMaxClockSources] = {};
    // count goes in as the array's capacity and comes back as the number of sources the driver
    // reports. The loop also stops at the array's end.
    int32_t count = kMaxClockSources;
    if (const ASIOError r = driver_->getClockSources(clocks, &count); r != ASE_OK) {
        *error = DriverError("getClockSources", r);
        return false;
    }
    for (int32_t i = 0; i < count && i < kMaxClockSources; ++i) {
        info->clocks.push_back(
            {Terminated(clocks[i].name, sizeof clocks[i].name), clocks[i].isCurrentSource != 0});
    }
    return true;
}

bool AsioSession::SetRate(double rate, std::string* error) {
    // The rate is checked first, so an unsupported rate gets a fixed message instead of a
    // setSampleRate error.
    if (driver_->canSampleRate(rate) != ASE_OK) {
        std::ostringstream text;
        text << "the rate " << rate << " Hz is not supported (44100, 48000, 88200 or 96000)";
        *error = text.str();
        return false;
    }
    if (const ASIOError r = driver_->setSampleRate(rate); r != ASE_OK) {
        *error = DriverError("setSampleRate", r);
        return false;
    }
    return true;
}

bool AsioSession::Start(const StreamOptions& options, ProcessFunction process, std::string* error) {
    int32_t minSize = 0;
    int32_t maxSize = 0;
    int32_t granularity = 0;
    // The buffer sizes are read again here, so the preferred size at this moment becomes
    // bufferSize_, the frame count of every half.
    if (const ASIOError r = driver_->getBufferSize(&minSize, &maxSize, &bufferSize_, &granularity);
        r != ASE_OK) {
        *error = DriverError("getBufferSize", r);
        return false;
    }
    options_ = options;
    process_ = std::move(process);
    infos_.clear();
    // infos_ lists inputs first and then outputs, each in option order. Switch relies on that
    // order to fill period_.inputs and period_.outputs.
    for (int c : options.inputs) {
        infos_.push_back({ASIOTrue, c, {nullptr, nullptr}});
    }
    for (int c : options.outputs) {
        infos_.push_back({ASIOFalse, c, {nullptr, nullptr}});
    }
    // The period, done_ and switches_ are reset, so a second Start on the same session counts from
    // zero.
    period_ = Period{};
    period_.inputs.resize(options.inputs.size());
    period_.outputs.resize(options.outputs.size());
    period_.frames = bufferSize_;
    done_ = false;
    switches_ = 0;
    // Set before createBuffers, so any buffer-switch callback from then on finds this session.
    g_active = this;
    if (const ASIOError r = driver_->createBuffers(infos_.data(), static_cast<int32_t>(infos_.size()),
                                                   bufferSize_, &callbacks_);
        r != ASE_OK) {
        *error = DriverError("createBuffers", r);
        g_active = nullptr;
        return false;
    }
    buffersCreated_ = true;
    if (const ASIOError r = driver_->start(); r != ASE_OK) {
        *error = DriverError("start", r);
        // Stop disposes the buffers just created. started_ is still false, so the driver's stop is
        // not called.
        Stop();
        return false;
    }
    started_ = true;
    return true;
}

// Each step is guarded by its flag and then clears it, so a second call, or the destructor after
// an explicit Stop, does nothing more.
void AsioSession::Stop() {
    if (started_) {
        driver_->stop();
        started_ = false;
    }
    if (buffersCreated_) {
        driver_->disposeBuffers();
        buffersCreated_ = false;
    }
    if (g_active == this) {
        g_active = nullptr;
    }
}

// Runs on the driver's thread for half 0 or 1. It points period_ at that half's buffers, takes the
// sample position, then calls the process function or writes silence.
void AsioSession::Switch(int32_t index, const ASIOTime* time) {
    // The optional sleep comes before any buffer work, so each half reaches the host that much
    // later.
    if (options_.slowCallbackMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.slowCallbackMs));
    }
    size_t in = 0;
    size_t out = 0;
    for (const ASIOBufferInfo& info : infos_) {
        auto* half = static_cast<int32_t*>(info.buffers[index]);
        if (info.isInput != 0) {
            period_.inputs[in++] = half;
        } else {
            period_.outputs[out++] = half;
        }
    }
    ASIOSamples position{};
    // The position comes from the time info when its flag marks it valid; otherwise the driver is
    // asked for it.
    if (time != nullptr && (time->timeInfo.flags & kSamplePositionValid) != 0) {
        position = time->timeInfo.samplePosition;
    } else {
        ASIOTimeStamp stamp{};
        driver_->getSamplePosition(&position, &stamp);
    }
    // The two 32-bit words form one 64-bit count, e.g. hi 1 and lo 16 give 4294967312.
    period_.driverPosition = (static_cast<uint64_t>(position.hi) << 32) | position.lo;
    if (done_.load(std::memory_order_relaxed) || !process_) {
        // Once the host has all it wants the outputs play silence until it stops.
        for (int32_t* half : period_.outputs) {
            std::fill(half, half + bufferSize_, 0);
        }
    } else if (!process_(period_)) {
        // Stored with release, so Done() on another thread sees it along with what the process
        // function wrote.
        done_.store(true, std::memory_order_release);
    }
    // Advances by bufferSize_ on every half, whatever the driver's position does, so it counts
    // frames handed to the host.
    period_.position += static_cast<uint64_t>(bufferSize_);
    if (!options_.skipOutputReady) {
        driver_->outputReady();
    }
    // Incremented last with release, so a reader that sees the new count also sees this half's
    // done_ and output.
    switches_.fetch_add(1, std::memory_order_release);
}

void AsioSession::OnBufferSwitch(int32_t index, ASIOBool) {
    // Both buffer-switch callbacks reach Switch only while a session is active.
    if (g_active != nullptr) {
        g_active->Switch(index, nullptr);
    }
}

ASIOTime* AsioSession::OnBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    if (g_active != nullptr) {
        g_active->Switch(index, params);
    }
    // Returns null: the host passes no time info back to the driver.
    return nullptr;
}

void AsioSession::OnSampleRateDidChange(ASIOSampleRate) {}

// Tells the driver the host understands time-info callbacks and engine version 2. Every other
// selector, and any other value asked about, is answered 0.
int32_t AsioSession::OnAsioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSupportsTimeInfo || value == kAsioEngineVersion ? 1 : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

// Splits on commas and turns each 1-based item into a 0-based channel. It rejects non-numbers,
// trailing characters such as "3x", values outside 1 to count, repeats, empty text and a trailing
// comma. E.g. "1,3" with count 4 gives {0, 2}, while "1,,2" fails on the empty item.
bool ParseChannelList(const std::string& text, int32_t count, const char* what, std::vector<int>* channels,
                      std::string* error) {
    channels->clear();
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        size_t used = 0;
        int value = 0;
        try {
            value = std::stoi(item, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (item.empty() || used != item.size() || value < 1 || value > count) {
            *error = std::string("unknown ") + what + " \"" + item + "\" (the device has " + what +
                     "s 1 to " + std::to_string(count) + ")";
            return false;
        }
        // Repeats are found by a linear search over the channels kept so far.
        for (int c : *channels) {
            if (c == value - 1) {
                *error = std::string(what) + " " + item + " is listed twice";
                return false;
            }
        }
        channels->push_back(value - 1);
    }
    // A trailing comma yields no empty item from getline, so it is caught here by looking at the
    // text itself.
    if (channels->empty() || text.empty() || text.back() == ',') {
        *error = std::string("the ") + what + " list \"" + text + "\" is empty or malformed";
        return false;
    }
    return true;
}

} // namespace kalix::asio_host
