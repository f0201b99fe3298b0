/*
 * Implements the driver object's host calls. init opens a device link and maps the engine's status
 * block. createBuffers carves each requested channel's two halves out of one shared buffer and
 * registers them with their device. start launches the worker that calls the host each period, and
 * outputReady hands filled halves back. The calls must come in that order and are undone in
 * reverse, with Close running stop and disposeBuffers itself before it unmaps the status block.
 * The engine latency read at init is the only buffer size accepted, and the last one read seeds
 * the latencies of objects constructed later.
 */
#include "asio/asio_direct_sound.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "asio/asio_identity.h"
#include "devctl/controller_model.h"
#include "devctl/debug_trace.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_events.h"
#include "platform/win32/win_user.h"
#include "shared/device_interface.h"
#include "shared/panel_identity.h"
#include "shared/shared_access.h"

namespace kalix::asio {
namespace {

constexpr int32_t kDriverVersion = 2;
constexpr double kDefaultSampleRate = 44100.0;
constexpr uint32_t kSupportedRates[] = {44100, 48000, 88200, 96000};
constexpr uint32_t kPlaybackDirection = 0;
constexpr uint32_t kCaptureDirection = 1;
constexpr uint32_t kSampleStride = 1;
// Four bytes per sample matches the ASIOSTInt32LSB type getChannelInfo reports; each half is
// buffer frames times this.
constexpr uint32_t kBytesPerSample = 4;
constexpr WPARAM kShowPanelCommand = 9;

// Points at the object constructed last; the destructor clears it only while it still points at
// that object.
std::atomic<AsioDirectSound*> g_current{nullptr};
// The engine latency the last successful init read: a new object's first latencies.
std::atomic<uint32_t> g_lastEngineLatency{0};

// Rates are compared exactly against the table, so 48000.0 passes and 48000.5 is refused.
bool SupportedRate(double rate) {
    for (uint32_t supported : kSupportedRates) {
        if (rate == static_cast<double>(supported)) {
            return true;
        }
    }
    return false;
}

// Formatting through "%s" keeps a '%' in the text literal, and snprintf cuts the text to room
// minus one characters and terminates it.
void CopyText(char* destination, size_t room, const std::string& text) {
    std::snprintf(destination, room, "%s", text.c_str());
}

} // namespace

CUnknown* AsioDirectSound::CreateInstance(IUnknown* outer, HRESULT* result) {
    // With nothrow a failed allocation yields null instead of throwing.
    auto* object = new (std::nothrow) AsioDirectSound(outer);
    if (result != nullptr) {
        *result = S_OK;
    }
    return object;
}

AsioDirectSound* AsioDirectSound::Current() {
    return g_current.load();
}

AsioDirectSound::AsioDirectSound(IUnknown* outer) : CUnknown(outer) {
    DebugTrace("AsioDirectSound 64 Bit\n");
    sampleRate_ = kDefaultSampleRate;
    samplePosition_ = 0.0;
    // Before any init the latencies are the engine latency an earlier object last read, or 0 when
    // none has.
    inputLatency_ = outputLatency_ = static_cast<int32_t>(g_lastEngineLatency.load());
    for (int i = 0; i < kMaxListed; ++i) {
        inputChannels_[i] = outputChannels_[i] = 0;
        inputBuffers_[i] = outputBuffers_[i] = 0;
    }
    errorText_ = kDriverName;
    g_current = this;
}

AsioDirectSound::~AsioDirectSound() {
    Close();
    // Another object constructed since stays the current one.
    AsioDirectSound* self = this;
    // Clears the pointer only if it still holds this object. For example, if A is built, then B,
    // then A is destroyed, the pointer stays on B.
    g_current.compare_exchange_strong(self, nullptr);
}

HRESULT AsioDirectSound::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // Hosts ask for the driver's class identifier itself to get the IASIO face, and the reference
    // is counted before returning.
    if (riid == kDriverClsid) {
        *ppv = static_cast<IASIO*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- Opening and closing the engine ----

ASIOBool AsioDirectSound::init(void* sysHandle) {
    (void)sysHandle;
    if (initialised_ != 0) {
        Close(); // a new init starts afresh, with the engine's figures of now
    }
    link_ = new (std::nothrow) DeviceLink();
    if (link_ != nullptr) {
        link_->AddRef();
        // Open reports success as nonzero. When either step fails the link is closed, released and
        // left null, so DeviceCount answers 0.
        if (link_->Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor) != 0 &&
            OpenEngine()) {
            return ASIOTrue;
        }
        link_->CloseAll();
        link_->Release();
        link_ = nullptr;
    }
    // One note however often it failed.
    if (!openFailed_) {
        errorText_ += kOpenFailsText;
        openFailed_ = true;
    }
    return ASIOFalse;
}

bool AsioDirectSound::OpenEngine() {
    // Group 0 is selected before group0_ is copied from link_ below, so that copy keeps addressing
    // group 0 whatever link_ selects later.
    link_->Select(0);
    uint32_t busy = 0;
    // Fails when the query itself fails or when it reports 1.
    if (!link_->QueryAsioBusy(busy) || busy == 1) {
        return false;
    }
    // Every rate read needs the status block: without it there is no driver.
    uint64_t address = 0;
    uint64_t mapping = 0;
    if (!link_->MapStatusBlock(1, address, mapping) || address == 0) {
        return false;
    }
    statusBlock_ = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(address));
    statusMapping_ = mapping;
    group0_ = *link_;
    group0_.refCount = 0;
    initialised_ = 1;

    // The latency serves both as the reported latencies and as the only buffer size offered. It
    // and the GetIrpBuffers figure are kept so that ReportEngineChanges can compare them each
    // period.
    engineLatency_ = group0_.GetLatency();
    engineIrpBuffers_ = GetIrpBuffers(group0_);
    g_lastEngineLatency = engineLatency_;
    inputLatency_ = outputLatency_ = static_cast<int32_t>(engineLatency_);
    sampleRate_ = static_cast<double>(StatusBlockRate());
    // For example, two devices give 20 inputs and 16 outputs.
    numInputs_ = kInputsPerDevice * DeviceCount();
    numOutputs_ = kOutputsPerDevice * DeviceCount();
    return true;
}

void AsioDirectSound::Close() {
    if (initialised_ == 0) {
        return;
    }
    // Stopping comes first and unmapping last, because the worker reads the status block each
    // period and the halves live in the shared buffer.
    if (running_ != 0 || worker_ != nullptr) {
        stop();
    }
    if (buffersCreated_ != 0) {
        disposeBuffers();
    }
    uint64_t address = reinterpret_cast<uintptr_t>(statusBlock_);
    // Passes 0 where OpenEngine passed 1, with the address and mapping that call returned.
    group0_.MapStatusBlock(0, address, statusMapping_);
    link_->CloseAll();
    link_->Release();
    link_ = nullptr;
    // An empty group0_ means the next init copies the link afresh.
    group0_ = DeviceLink{};
    statusBlock_ = nullptr;
    statusMapping_ = 0;
    initialised_ = 0;
}

uint32_t AsioDirectSound::StatusBlockRate() const {
    // Valid only while initialised, since statusBlock_ is null otherwise.
    return LoadShared(statusBlock_->sampleRate);
}

// ---- Identity ----

void AsioDirectSound::getDriverName(char* name) {
    if (name != nullptr) {
        CopyText(name, kAsioDriverNameSize, kDriverName);
    }
}

int32_t AsioDirectSound::getDriverVersion() {
    return kDriverVersion;
}

void AsioDirectSound::getErrorMessage(char* text) {
    if (text != nullptr) {
        CopyText(text, kAsioErrorMessageSize, errorText_);
    }
}

// ---- Channels, latencies, rates, clocks ----

ASIOError AsioDirectSound::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    if (numInputChannels == nullptr || numOutputChannels == nullptr) {
        return ASE_InvalidParameter;
    }
    // Recomputed on each call from the current device count, so the counts are 0 before a
    // successful init.
    numInputs_ = kInputsPerDevice * DeviceCount();
    numOutputs_ = kOutputsPerDevice * DeviceCount();
    *numInputChannels = numInputs_;
    *numOutputChannels = numOutputs_;
    return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    if (inputLatency == nullptr || outputLatency == nullptr) {
        return ASE_InvalidParameter;
    }
    *inputLatency = inputLatency_;
    *outputLatency = outputLatency_;
    return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                         int32_t* granularity) {
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr) {
        return ASE_InvalidParameter;
    }
    *minSize = *maxSize = *preferredSize = static_cast<int32_t>(engineLatency_);
    *granularity = 0;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate) {
    return SupportedRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate) {
    if (sampleRate == nullptr) {
        return ASE_InvalidParameter;
    }
    // The rate lives in the status block, which only an initialised object has.
    if (initialised_ == 0) {
        return ASE_NotPresent;
    }
    // Refreshing the cache from the status block also updates the value ReportEngineChanges
    // compares against, so a rate changed elsewhere stops producing reset requests once read here.
    sampleRate_ = static_cast<double>(StatusBlockRate());
    *sampleRate = sampleRate_;
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate) {
    if (initialised_ == 0) {
        return ASE_NotPresent;
    }
    if (!SupportedRate(sampleRate)) {
        return ASE_NoClock;
    }
    // When the rate equals the cache, no device is told and the host gets no sampleRateDidChange.
    if (sampleRate == sampleRate_) {
        return ASE_OK;
    }
    sampleRate_ = sampleRate;
    // Each device group is selected in turn on link_, leaving the last one selected; group0_ is
    // unaffected.
    for (int group = 0; group < DeviceCount(); ++group) {
        link_->Select(static_cast<uint32_t>(group));
        link_->SetStreamSampleRate(static_cast<uint32_t>(sampleRate));
    }
    ASIOCallbacks* callbacks = callbacks_;
    if (callbacks != nullptr && callbacks->sampleRateDidChange != nullptr) {
        callbacks->sampleRateDidChange(sampleRate);
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    if (clocks == nullptr || numSources == nullptr) {
        return ASE_InvalidParameter;
    }
    // The caller's array must hold at least one entry. Index 0 is the one source, and the only one
    // setClockSource accepts.
    clocks[0] = ASIOClockSource{};
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    CopyText(clocks[0].name, sizeof clocks[0].name, kClockName);
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(int32_t reference) {
    if (reference != 0) {
        return ASE_NotPresent;
    }
    // The flag is only recorded; the worker ORs it into the next time info and clears it after
    // that callback.
    changeFlags_.fetch_or(kClockSourceChanged, std::memory_order_relaxed);
    return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    if (samplePosition == nullptr || timeStamp == nullptr) {
        return ASE_InvalidParameter;
    }
    const double position = samplePosition_.load(std::memory_order_relaxed);
    // Worked example: a position of 5000000000 gives hi 1 and lo 705032704.
    samplePosition->hi = static_cast<uint32_t>(position / 4294967296.0);
    samplePosition->lo = static_cast<uint32_t>(position - samplePosition->hi * 4294967296.0);
    const uint64_t stamp = systemTime_.load(std::memory_order_relaxed);
    // systemTime_ already holds hi in its top 32 bits, so a shift and a truncation split it.
    timeStamp->hi = static_cast<uint32_t>(stamp >> 32);
    timeStamp->lo = static_cast<uint32_t>(stamp);
    return ASE_OK;
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info) {
    if (initialised_ == 0) {
        return ASE_NotPresent;
    }
    if (info == nullptr || info->channel < 0) {
        return ASE_InvalidParameter;
    }
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    info->isActive = ASIOTrue;
    const int32_t c = info->channel;
    const bool input = info->isInput != 0;
    // Channels run from 0 to count minus 1 in each direction, so with one device input 10 is
    // refused.
    if (c >= (input ? numInputs_ : numOutputs_)) {
        return ASE_InvalidParameter;
    }
    const char* direction = input ? "In" : "Out";
    // Even channels are the left of the pair c + 1 / c + 2, odd ones the right of c / c + 1.
    const int first = c % 2 == 0 ? c + 1 : c;
    char name[64];
    std::snprintf(name, sizeof name, "%s %s %d/%d:%s", direction, kChannelNameDevice, first, first + 1,
                  c % 2 == 0 ? "L" : "R");
    CopyText(info->name, sizeof info->name, name);
    return ASE_OK;
}

// ---- Buffers ----

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                         ASIOCallbacks* callbacks) {
    if (initialised_ == 0) {
        return ASE_NotPresent;
    }
    if (bufferInfos == nullptr || numChannels <= 0 || callbacks == nullptr) {
        return ASE_InvalidParameter;
    }
    // The engine plays and records halves of its latency; halves of another size would
    // not match what it reads and writes, and larger ones would lie past the buffer.
    if (bufferSize <= 0 || static_cast<uint32_t>(bufferSize) != engineLatency_) {
        return ASE_InvalidMode;
    }
    if (buffersCreated_ != 0) {
        disposeBuffers();
    }
    bufferSize_ = bufferSize;
    buffersCreated_ = 0;
    activeInputs_ = activeOutputs_ = 0;
    // The value -1 marks unused slots; activeInputs_ and activeOutputs_ count the filled ones.
    for (int i = 0; i < kMaxListed; ++i) {
        inputChannels_[i] = outputChannels_[i] = -1;
    }

    // For example, two devices give 393216 bytes.
    const uint64_t sharedBytes = static_cast<uint64_t>(DeviceCount()) * kSharedBytesPerDevice;
    link_->Select(0);
    uint64_t shared = 0;
    // A failure or a zero address leaves nothing registered and nothing to release.
    if (!link_->CreateSharedBuffer(static_cast<uint32_t>(sharedBytes), statusMapping_, shared) ||
        shared == 0) {
        sharedBuffer_ = 0;
        return ASE_NoMemory;
    }
    sharedBuffer_ = shared;

    // At 256 frames a half is 1024 bytes, and entry i takes 2048 bytes from i times 2048, so one
    // device's 196608 bytes hold 96 entries.
    const uint64_t halfBytes = static_cast<uint64_t>(bufferSize) * kBytesPerSample;
    for (int32_t i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != 0;
        const int32_t c = info.channelNum;
        const int32_t limit = input ? numInputs_ : numOutputs_;
        int& active = input ? activeInputs_ : activeOutputs_;
        // A channel beyond the device count, more entries than channels (a channel
        // listed twice) or than the lists hold, or halves past the shared buffer.
        if (c < 0 || c >= limit || active >= limit || active >= kMaxListed ||
            (static_cast<uint64_t>(i) + 1) * 2 * halfBytes > sharedBytes) {
            // The rejected entry is not yet counted, so ReleaseBuffers clears only the entries
            // before it.
            ReleaseBuffers();
            return ASE_InvalidParameter;
        }
        // Halves are laid out by the entry's position in bufferInfos, not by channel number.
        const uint64_t half0 = sharedBuffer_ + static_cast<uint64_t>(i) * 2 * halfBytes;
        const uint64_t half1 = half0 + halfBytes;
        info.buffers[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(half0));
        info.buffers[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(half1));
        (input ? inputChannels_ : outputChannels_)[active] = c;
        (input ? inputBuffers_ : outputBuffers_)[active] = half0;
        ++active;
        const int perDevice = input ? kInputsPerDevice : kOutputsPerDevice;
        const uint32_t direction = input ? kCaptureDirection : kPlaybackDirection;
        // For example, input channel 13 with 10 inputs per device selects device 1 and local
        // channel 3.
        const auto local = static_cast<uint32_t>(c % perDevice);
        link_->Select(static_cast<uint32_t>(c / perDevice));
        if (!link_->SetChannelBuffer(direction, local, 0, half0, kSampleStride, statusMapping_) ||
            !link_->SetChannelBuffer(direction, local, 1, half1, kSampleStride, statusMapping_)) {
            ReleaseBuffers();
            // Here the entry was already counted, so ReleaseBuffers also clears whichever of its
            // halves got registered.
            return ASE_HWMalfunction;
        }
    }

    // callbacks_ is set only after every channel is registered, so start refuses after a failed
    // createBuffers.
    callbacks_ = callbacks;
    if (callbacks->asioMessage != nullptr) {
        (void)callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);
    }
    timeInfo_ = ASIOTime{};
    timeInfo_.timeInfo.speed = 1.0;
    timeInfo_.timeInfo.sampleRate = sampleRate_;
    timeInfo_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    timeInfo_.timeCode.speed = 1.0;
    // Time info callbacks are used only when the host answers this query with nonzero; otherwise
    // the worker calls bufferSwitch.
    useTimeInfo_ = callbacks->asioMessage != nullptr &&
                   callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    buffersCreated_ = 1;
    return ASE_OK;
}

void AsioDirectSound::ReleaseBuffers() {
    // Each listed channel has address 0 registered for both of its halves on its own device, and
    // its recorded buffer is zeroed.
    auto clear = [&](const int32_t* channels, uint64_t* buffers, int count, bool input) {
        const int perDevice = input ? kInputsPerDevice : kOutputsPerDevice;
        const uint32_t direction = input ? kCaptureDirection : kPlaybackDirection;
        for (int i = 0; i < count; ++i) {
            buffers[i] = 0;
            const auto local = static_cast<uint32_t>(channels[i] % perDevice);
            link_->Select(static_cast<uint32_t>(channels[i] / perDevice));
            link_->SetChannelBuffer(direction, local, 0, 0, kSampleStride, statusMapping_);
            link_->SetChannelBuffer(direction, local, 1, 0, kSampleStride, statusMapping_);
        }
    };
    clear(inputChannels_, inputBuffers_, activeInputs_, true);
    clear(outputChannels_, outputBuffers_, activeOutputs_, false);
    if (sharedBuffer_ != 0) {
        link_->Select(0);
        uint64_t ignored = 0;
        // A request for 0 bytes gives the shared buffer back, and its result is ignored.
        link_->CreateSharedBuffer(0, statusMapping_, ignored);
        sharedBuffer_ = 0;
    }
}

ASIOError AsioDirectSound::disposeBuffers() {
    // callbacks_ is cleared before any check, so even a failing call keeps the worker from calling
    // the host again.
    callbacks_ = nullptr;
    if (initialised_ == 0) {
        return ASE_NotPresent;
    }
    if (buffersCreated_ == 0) {
        return ASE_InvalidMode;
    }
    if (running_ != 0 || worker_ != nullptr) {
        // The worker is stopped before the halves it hands to the host are unregistered and
        // released.
        stop();
    }
    ReleaseBuffers();
    buffersCreated_ = 0;
    return ASE_OK;
}

// ---- Streaming ----

void AsioDirectSound::ActivateListed(uint32_t on) {
    for (int group = 0; group < DeviceCount(); ++group) {
        uint32_t outputMask = 0;
        uint32_t inputMask = 0;
        for (int i = 0; i < activeOutputs_; ++i) {
            if (outputChannels_[i] / kOutputsPerDevice == group) {
                // For example, output channel 10 with 8 outputs per device sets bit 2 in group 1's
                // mask.
                outputMask |= 1u << (outputChannels_[i] % kOutputsPerDevice);
            }
        }
        for (int i = 0; i < activeInputs_; ++i) {
            if (inputChannels_[i] / kInputsPerDevice == group) {
                inputMask |= 1u << (inputChannels_[i] % kInputsPerDevice);
            }
        }
        // Groups with no listed channel are not addressed at all.
        if (outputMask != 0 || inputMask != 0) {
            link_->Select(static_cast<uint32_t>(group));
            link_->SetChannelsActive(outputMask, inputMask, on);
        }
    }
}

ASIOError AsioDirectSound::start() {
    if (callbacks_ == nullptr) {
        // callbacks_ is non-null only between a successful createBuffers and disposeBuffers.
        return ASE_NotPresent;
    }
    if (running_ != 0 || worker_ != nullptr) {
        stop(); // one worker per object
    }
    running_ = 0;
    samplePosition_ = 0.0;
    bufferIndex_ = 0;
    systemTime_ = 0;
    // The worker sets this auto-reset event once Work begins, and start waits on it before
    // enabling channels.
    startedEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (startedEvent_ == nullptr) {
        return ASE_HWMalfunction;
    }
    const bool started = CreateWorker();
    if (started) {
        WaitForSingleObject(startedEvent_, INFINITE);
    }
    CloseHandle(startedEvent_);
    startedEvent_ = nullptr;
    // Without a worker nothing would ever call the host: say so instead of streaming.
    if (!started) {
        return ASE_HWMalfunction;
    }
    // Channels are enabled only after the worker is running, so the first period event finds a
    // thread waiting on it.
    ActivateListed(1);
    running_ = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::stop() {
    // running_ is cleared first, so the worker's loop and BufferSwitch make no further host calls
    // once woken.
    running_ = 0;
    if (initialised_ != 0) {
        ActivateListed(0);
    }
    if (worker_ != nullptr) {
        // The engine is detached from the period event first; the worker is then woken so that it
        // sees running_ at 0 and ends.
        group0_.SetPeriodEvent(nullptr);
        SetEvent(engineEvent_);
        // A stop from inside a callback cannot wait for its own thread; that worker
        // ends as soon as the callback returns.
        if (!RunningOnWorker()) {
            WaitForSingleObject(worker_, INFINITE);
        }
        CloseHandle(worker_);
        CloseHandle(engineEvent_);
        worker_ = nullptr;
        engineEvent_ = nullptr;
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::outputReady() {
    if (initialised_ != 0) {
        // bufferIndex_ flips only after the host's callback returns, so a call from inside that
        // callback names the half just given to the host. The second argument is 1 while running.
        group0_.SubmitOutputHalf(static_cast<uint32_t>(bufferIndex_.load(std::memory_order_relaxed)),
                                 running_.load(std::memory_order_relaxed) != 0 ? 1u : 0u);
    }
    return ASE_OK;
}

// ---- Panel and future selectors ----

ASIOError AsioDirectSound::controlPanel() {
    HWND panel = FindWindowW(kPanelWindowClass, nullptr);
    if (panel == nullptr) {
        const auto started = reinterpret_cast<INT_PTR>(
            ShellExecuteA(nullptr, nullptr, kPanelProgram, nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecute returns a value of 32 or less on failure, which is only traced here.
        if (started <= 32) {
            DebugTrace("controlPanel: cannot start %s (error %ld)\n", kPanelProgram,
                       static_cast<long>(started));
        }
        panel = FindWindowW(kPanelWindowClass, nullptr);
    }
    if (panel != nullptr) {
        // Posting instead of sending keeps the host from blocking on the panel's window.
        PostMessageW(panel, WM_SHOWWINDOW, kShowPanelCommand, 0);
        SetForegroundWindow(panel);
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::future(int32_t selector, void* opt) {
    (void)opt;
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        // The worker reads timeCodeRead_ each period to decide whether to fill the time code.
        timeCodeRead_ = true;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead_ = false;
        return ASE_SUCCESS;
    // Answered as supported with no further state change.
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}

} // namespace kalix::asio
