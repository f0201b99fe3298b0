// AsioDirectSound: the driver object hosts create through the library's class factory.
// It streams through the engine: one shared buffer holds every listed channel's two
// halves, the engine's period event wakes the object's worker, which calls the host's
// buffer switch, and outputReady hands each filled output half back to the engine.
//
// Threads: host calls arrive on host threads (one at a time); the worker runs on its
// own time-critical thread. What the worker reads while the host may write is held in
// relaxed atomics; the worker's requests go through a copy of the device link fixed at
// init (device group 0), so host calls that select other devices never touch it.
//
// Each object keeps its own device link, status block mapping, engine figures, worker
// and period event, so that a second object in the same process (a host refused while
// another streams) cannot disturb the first one. The library remembers the object
// constructed last as its current object.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "asio/com_unknown.h"
#include "devctl/device_link.h"
#include "platform/asio/asio.h"
#include "shared/status_block.h"

namespace kalix::asio {

// The IASIO face of the object: IUnknown's calls go to the object's owner.
class AsioInterface : public IASIO {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return AsioOwner()->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return AsioOwner()->AddRef(); }
    ULONG Release() override { return AsioOwner()->Release(); }

protected:
    virtual IUnknown* AsioOwner() const = 0;
    ~AsioInterface() = default;
};

class AsioDirectSound final : public AsioInterface, public CUnknown {
public:
    // Channels per device and the most entries one direction's list holds.
    static constexpr int kInputsPerDevice = 10;
    static constexpr int kOutputsPerDevice = 8;
    static constexpr int kMaxListed = 64;
    // Shared buffer bytes per device: room for 24 channels of 1024 frames.
    static constexpr uint32_t kSharedBytesPerDevice = 196608;

    // The class table's create function.
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);
    // The object constructed last and not yet destroyed (null when none).
    static AsioDirectSound* Current();

    explicit AsioDirectSound(IUnknown* outer);
    ~AsioDirectSound() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* text) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                            int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

private:
    IUnknown* AsioOwner() const override { return Owner(); }

    // init's steps after the device link is open; false when init must fail.
    bool OpenEngine();
    // Undoes what init set up (stop, buffers, status block, link).
    void Close();
    // Clears every registered half and releases the shared buffer (createBuffers' undo
    // and disposeBuffers' steps 3 and 4).
    void ReleaseBuffers();
    // Enables (on 1) or disables the listed channels, per device group.
    void ActivateListed(uint32_t on);
    int DeviceCount() const { return link_ != nullptr ? link_->count : 0; }
    uint32_t StatusBlockRate() const;

    // The worker (asio_worker.cpp).
    bool CreateWorker();
    // True on this object's worker thread.
    bool RunningOnWorker() const;
    static DWORD WorkerMain(LPVOID object);
    void Work();
    void BufferSwitch();
    void ReportEngineChanges();
    void Message(int32_t selector);

    // Host-side state.
    int initialised_ = 0;
    int buffersCreated_ = 0;
    int32_t numInputs_ = 0;
    int32_t numOutputs_ = 0;
    int activeInputs_ = 0;
    int activeOutputs_ = 0;
    int32_t inputChannels_[kMaxListed];
    int32_t outputChannels_[kMaxListed];
    uint64_t inputBuffers_[kMaxListed];
    uint64_t outputBuffers_[kMaxListed];
    int32_t inputLatency_ = 0;
    int32_t outputLatency_ = 0;
    std::string errorText_;
    bool openFailed_ = false;
    uint64_t sharedBuffer_ = 0;
    HANDLE startedEvent_ = nullptr;

    // The engine: device link, group 0's fixed copy, the status block mapping and the
    // figures read at init.
    DeviceLink* link_ = nullptr;
    DeviceLink group0_{};
    StatusBlock* statusBlock_ = nullptr;
    uint64_t statusMapping_ = 0;
    uint32_t engineLatency_ = 0;
    uint32_t engineIrpBuffers_ = 0;

    // The worker and its period event.
    HANDLE worker_ = nullptr;
    HANDLE engineEvent_ = nullptr;

    // Shared with the worker.
    std::atomic<int> running_{0};
    std::atomic<ASIOCallbacks*> callbacks_{nullptr};
    std::atomic<int32_t> bufferSize_{0};
    std::atomic<int32_t> bufferIndex_{0};
    std::atomic<double> samplePosition_{0.0};
    std::atomic<double> sampleRate_{44100.0};
    std::atomic<uint64_t> systemTime_{0}; // nanoseconds: hi << 32 | lo
    std::atomic<bool> useTimeInfo_{false};
    std::atomic<bool> timeCodeRead_{false};
    // Change flags for the next time info (setClockSource); the worker clears them
    // after each callback.
    std::atomic<uint32_t> changeFlags_{0};
    ASIOTime timeInfo_{}; // the worker's, between createBuffers and dispose
};

} // namespace kalix::asio
