// The buffer-switch worker: woken by the engine's period event, it calls the host's
// buffer switch for the next half, then tells the host of engine changes that need a
// reset (rate, latency, transfer count), every period until the host resets.
#include <cmath>

#include "asio/asio_direct_sound.h"
#include "devctl/controller_model.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_events.h"
#include "platform/win32/win_threads.h"
#include "platform/win32/win_time.h"
#include "shared/shared_access.h"

namespace kalix::asio {
namespace {

// The size the platform commits for the thread; the host gives its default stack.
constexpr SIZE_T kWorkerStackBytes = 4096;
constexpr double kTwoTo32 = 4294967296.0;
constexpr double kNanosecondsPerMillisecond = 1000000.0;
constexpr double kTimeCodeOffsetSeconds = 600.0;

thread_local const AsioDirectSound* t_workerOf = nullptr;

ASIOSamples SplitSamples(double position) {
    ASIOSamples samples{};
    samples.hi = static_cast<uint32_t>(position / kTwoTo32);
    samples.lo = static_cast<uint32_t>(position - samples.hi * kTwoTo32);
    return samples;
}

} // namespace

bool AsioDirectSound::RunningOnWorker() const {
    return t_workerOf == this;
}

bool AsioDirectSound::CreateWorker() {
    engineEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (engineEvent_ == nullptr) {
        return false;
    }
    // Set before the engine can wake the worker, so that its first period finds it set.
    running_ = 1;
    worker_ = CreateThread(nullptr, kWorkerStackBytes, &AsioDirectSound::WorkerMain, this, 0, nullptr);
    if (worker_ == nullptr) {
        running_ = 0;
        CloseHandle(engineEvent_);
        engineEvent_ = nullptr;
        return false;
    }
    SetThreadPriority(worker_, THREAD_PRIORITY_TIME_CRITICAL);
    if (!group0_.SetPeriodEvent(engineEvent_)) {
        // The engine would never wake it: wake it now and let it end.
        running_ = 0;
        SetEvent(engineEvent_);
        WaitForSingleObject(worker_, INFINITE);
        CloseHandle(worker_);
        CloseHandle(engineEvent_);
        worker_ = nullptr;
        engineEvent_ = nullptr;
        return false;
    }
    return true;
}

DWORD AsioDirectSound::WorkerMain(LPVOID object) {
    auto* self = static_cast<AsioDirectSound*>(object);
    t_workerOf = self;
    self->Work();
    t_workerOf = nullptr;
    return 0;
}

void AsioDirectSound::Work() {
    // Both were made before this thread and stay until it has ended (or, for a stop
    // from inside a callback, until after this thread stops using them).
    const HANDLE event = engineEvent_;
    if (startedEvent_ != nullptr) {
        SetEvent(startedEvent_);
    }
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
        return;
    }
    while (running_.load(std::memory_order_relaxed) != 0) {
        BufferSwitch();
        if (running_.load(std::memory_order_relaxed) != 0) {
            ReportEngineChanges();
        }
        if (running_.load(std::memory_order_relaxed) == 0 ||
            WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
            break;
        }
    }
}

void AsioDirectSound::BufferSwitch() {
    ASIOCallbacks* callbacks = callbacks_.load(std::memory_order_relaxed);
    if (running_.load(std::memory_order_relaxed) == 0 || callbacks == nullptr) {
        return;
    }
    const double nanoseconds = static_cast<double>(timeGetTime()) * kNanosecondsPerMillisecond;
    const auto stampHi = static_cast<uint32_t>(nanoseconds / kTwoTo32);
    const auto stampLo = static_cast<uint32_t>(nanoseconds - stampHi * kTwoTo32);
    systemTime_.store(uint64_t{stampHi} << 32 | stampLo, std::memory_order_relaxed);
    const double position =
        samplePosition_.load(std::memory_order_relaxed) + bufferSize_.load(std::memory_order_relaxed);
    samplePosition_.store(position, std::memory_order_relaxed);
    const int32_t index = bufferIndex_.load(std::memory_order_relaxed);

    if (useTimeInfo_.load(std::memory_order_relaxed) && callbacks->bufferSwitchTimeInfo != nullptr) {
        AsioTimeInfo& info = timeInfo_.timeInfo;
        info.samplePosition = SplitSamples(position);
        info.systemTime.hi = stampHi;
        info.systemTime.lo = stampLo;
        info.flags |= changeFlags_.exchange(0, std::memory_order_relaxed);
        if (timeCodeRead_.load(std::memory_order_relaxed)) {
            const double rate = sampleRate_.load(std::memory_order_relaxed);
            timeInfo_.timeCode.timeCodeSamples.hi = 0;
            timeInfo_.timeCode.timeCodeSamples.lo =
                static_cast<uint32_t>(rate * kTimeCodeOffsetSeconds + info.samplePosition.lo);
        }
        callbacks->bufferSwitchTimeInfo(&timeInfo_, index, ASIOTrue);
        info.flags &= ~(kSampleRateChanged | kClockSourceChanged);
    } else if (callbacks->bufferSwitch != nullptr) {
        callbacks->bufferSwitch(index, ASIOTrue);
    }
    bufferIndex_.store(1 - index, std::memory_order_relaxed);
}

void AsioDirectSound::ReportEngineChanges() {
    StoreShared(statusBlock_->asioLiveness, 0u);
    if (static_cast<double>(StatusBlockRate()) != sampleRate_.load(std::memory_order_relaxed)) {
        Message(kAsioResetRequest);
    }
    // A failed GetLatency answers 0 and so counts as a change.
    if (group0_.GetLatency() != engineLatency_ || GetIrpBuffers(group0_) != engineIrpBuffers_) {
        Message(kAsioResetRequest);
        Message(kAsioLatenciesChanged);
        Message(kAsioBufferSizeChange);
        Message(kAsioResyncRequest);
    }
}

void AsioDirectSound::Message(int32_t selector) {
    ASIOCallbacks* callbacks = callbacks_.load(std::memory_order_relaxed);
    if (callbacks != nullptr && callbacks->asioMessage != nullptr) {
        (void)callbacks->asioMessage(selector, 0, nullptr, nullptr);
    }
}

} // namespace kalix::asio
