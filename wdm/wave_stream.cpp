// A wave stream: moves samples between the port's mappings of the client's buffers and a
// ring it hands to the engine. Render converts client samples into ring elements the
// engine mixes; capture takes the input period the engine wrote into the staging buffer
// into the ring and converts it into the client's buffers. The engine's period callback
// has the port run the stream's service once per period.
//
// Locking: lock_ guards the current mapping, the carried partial sample, the ring's
// indices on this side and the positions. It is never held across a call into the engine
// or a release of a mapping to the port (which may complete the client's request).
#include <cstring>

#include "platform/nt/debug.h"
#include "platform/nt/time.h"
#include "shared/ring_buffer.h"
#include "wdm/ring_transfer.h"
#include "wdm/wave_format.h"
#include "wdm/wave_miniport.h"

namespace {

namespace dc = kalix::direct_call;
using kalix::DirectCallCommand;
using kalix::DirectCallParameters;

// The ring holds 16384 elements of kElementBytes each, so Run allocates 16384 x 4 = 65536 bytes of
// ring storage.
constexpr int32_t kRingElements = 16384;
// Each ring and staging element is one int32_t slot per sample, whatever the client's sample
// width, so engine-side sizes scale by 4 while client-side sizes scale by bytesPerSample_.
constexpr int32_t kElementBytes = 4;
// Capture staging is sized per channel: 2 channels give 8192 bytes. AppendStaging skips any period
// whose channels x latency x 4 bytes exceed that, which here means a latency above 1024 frames.
constexpr ULONG kStagingBytesPerChannel = 4096;
// Service advances the render position by kFramesPerPacket x packets frames each period. With the
// default of 4 packets that is 80 frames.
constexpr ULONG kFramesPerPacket = 20;
constexpr ULONG kDefaultPacketsPerTransfer = 4;
// periodCounter_ goes back to 0 when it reaches this value.
constexpr ULONG kPeriodCounterModulo = 0xFFFFFF;
// Caps how many mappings one pass can queue for release. FillRing and DrainRing stop once RELEASES
// is full, so every DropMapping inside them still finds a free slot.
constexpr ULONG kMaxReleasesPerPass = 16;
constexpr ULONG kAllocatorRequirements = 0x80000002;
constexpr ULONG kFileLongAlignment = 3;

// The text is passed through "%s", so a '%' inside it is printed as is and never read as a format
// directive.
void Trace(const char* text) {
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%s", text);
}

class CWaveStream : public CUnknown, public IMiniportWavePciStream {
public:
    // The constructor takes a reference on the miniport and on the port stream, and the destructor
    // drops both. direction_ is 1 for capture and 0 for render, and stream_ is read from the
    // miniport once, here.
    CWaveStream(CMiniportWavePci* miniport, PPORTWAVEPCISTREAM portStream, ULONG pin, bool capture)
        : CUnknown(nullptr), miniport_(miniport), portStream_(portStream), pin_(pin), capture_(capture),
          direction_(capture ? 1 : 0), stream_(miniport->StreamIndex()) {
        miniport_->AddRef();
        portStream_->AddRef();
        // The spin lock must be ready before any method takes it. ResetPositions in Initialise is
        // the first to take it.
        KeInitializeSpinLock(&lock_);
    }
    ~CWaveStream() override;
    KX_IMP_UNKNOWN()

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        // Only IUnknown and IMiniportWavePciStream are answered. Any other interface leaves
        // *object null and returns STATUS_INVALID_PARAMETER.
        if (object == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *object = nullptr;
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(static_cast<IMiniportWavePciStream*>(this));
        } else if (iid == IID_IMiniportWavePciStream) {
            *object = static_cast<IMiniportWavePciStream*>(this);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        // This is the reference handed to the caller along with *object.
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    NTSTATUS Initialise(const KSDATAFORMAT* format, PSERVICEGROUP* serviceGroup);

    NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONGLONG position) override;
    NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) override;
    NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* allocatorFraming) override;
    NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) override;
    void MappingAvailable() override;
    void Service() override;

    void Resume();

private:
    // Mappings to give back once the lock is dropped.
    struct RELEASES {
        // Tags are queued under lock_ and released by GiveBack once the lock is dropped.
        PVOID tags[kMaxReleasesPerPass];
        ULONG count;
    };

    void SetGeometry(const WDM_WAVE_FORMAT& format);
    void StreamCommand(DirectCallCommand command, ULONGLONG address = 0, ULONG stride = 0);
    void RegisterCallback(bool on);
    ULONG QueryTransferCount();
    NTSTATUS Run();
    void Stop();
    void SetRunning(bool running);
    void Unregister();
    void FreeStorage();
    void ResetPositions();

    // Under lock_.
    bool FetchMapping();
    void DropMapping(RELEASES* releases);
    void FillRing(RELEASES* releases);
    void AppendStaging();
    void DrainRing(RELEASES* releases);
    void GiveBack(RELEASES* releases);

    CMiniportWavePci* miniport_;
    PPORTWAVEPCISTREAM portStream_;
    ULONG pin_;
    bool capture_;
    // The 0/1 direction value sent to the engine and used to index the miniport's per-direction
    // tables.
    ULONG direction_;
    ULONG stream_;
    PSERVICEGROUP serviceGroup_ = nullptr;

    ULONG channels_ = 2;
    ULONG rate_ = 0;
    ULONG bytesPerSample_ = 2;
    // Frames per engine period, as reported by QueryLatency. Both period byte sizes derive from
    // it.
    ULONG latency_ = 0;
    bool compressed_ = false;
    ULONG enginePeriodBytes_ = 0;
    ULONG clientPeriodBytes_ = 0;
    // Read by Service at raised IRQL. It is written only under lock_ after a PASSIVE-level query.
    ULONG transferCount_ = kDefaultPacketsPerTransfer;

    KSPIN_LOCK lock_{};
    // The engine is given this object's address in Run. FreeStorage resets it only after
    // Unregister has detached it, or before it was ever handed over.
    kalix::RingBuffer ring_{};
    UCHAR* ringStorage_ = nullptr;
    int32_t* staging_ = nullptr;
    ULONG stagingBytes_ = 0;

    // The current mapping.
    bool haveMapping_ = false;
    // Set when GetMapping fails, so FetchMapping stops asking the port. MappingAvailable, a render
    // RUN and STOP clear it.
    bool noMoreMappings_ = false;
    ULONG_PTR mappingTag_ = 0;
    UCHAR* mappingAddress_ = nullptr;
    ULONG mappingBytes_ = 0;
    // Tags start at 1 and skip 0 on wrap, so a tag never becomes a null pointer.
    ULONG_PTR nextTag_ = 1;
    ULONG_PTR lastCompletedTag_ = 0;
    // Holds a partial sample that straddles two mappings. STOP and a revoke discard it.
    WDM_SAMPLE_CARRY carry_{};

    bool running_ = false;
    bool registered_ = false;
    // For render this is advanced by a nominal period in Service. For capture it grows by the
    // bytes written into client mappings.
    ULONGLONG bytePosition_ = 0;
    ULONGLONG timeStampUs_ = 0;
    ULONGLONG interruptTime_ = 0;
    ULONG periodCounter_ = 0;
};

// If the stream is still running or registered, the engine is stopped and detached first, so it no
// longer refers to the ring or staging when FreeStorage frees them. Calling FreeStorage again
// finds null pointers and does nothing.
CWaveStream::~CWaveStream() {
    if (running_ || registered_) {
        Stop();
        Unregister();
    }
    FreeStorage();
    if (serviceGroup_ != nullptr) {
        serviceGroup_->Release();
    }
    // StreamClosed is called while this stream still holds its miniport reference. That reference
    // is released last.
    miniport_->StreamClosed(direction_, pin_);
    portStream_->Release();
    miniport_->Release();
}

// For example, 2 channels, 16 bits and latency 256 give engine 2 x 4 x 256 = 2048 bytes and client
// 256 x 2 x 2 = 1024 bytes. bitsPerSample / 8 truncates, so 24 bits give 3.
void CWaveStream::SetGeometry(const WDM_WAVE_FORMAT& format) {
    channels_ = format.channels;
    rate_ = format.rate;
    bytesPerSample_ = format.bitsPerSample / 8;
    compressed_ = format.compressed;
    enginePeriodBytes_ = channels_ * kElementBytes * latency_;
    clientPeriodBytes_ = latency_ * channels_ * bytesPerSample_;
}

// Validates the format and reads the engine latency before SetGeometry, so both period sizes are
// non-zero. SetFormat then applies the rate, and a service group is created. On any failure the
// factory releases the stream, and the destructor releases serviceGroup_ only if it was created.
NTSTATUS CWaveStream::Initialise(const KSDATAFORMAT* format, PSERVICEGROUP* serviceGroup) {
    WDM_WAVE_FORMAT parsed{};
    NTSTATUS status = WdmValidateWaveFormat(format, stream_, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DirectCallParameters parameters{};
    miniport_->CallEngine(DirectCallCommand::QueryLatency, &parameters);
    latency_ = parameters.Get(dc::kLatency);
    SetGeometry(parsed);
    status = SetFormat(const_cast<PKSDATAFORMAT>(format));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PcNewServiceGroup(&serviceGroup_, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ResetPositions();
    // serviceGroup_ keeps the creation reference until the destructor. This extra one belongs to
    // the caller through *serviceGroup.
    serviceGroup_->AddRef();
    *serviceGroup = serviceGroup_;
    return STATUS_SUCCESS;
}

// Refused while running. When the requested rate differs from the engine's current rate, the
// change is refused if any listed client kind and direction is active. Otherwise the geometry is
// adopted and the engine is asked to switch.
NTSTATUS CWaveStream::SetFormat(PKSDATAFORMAT dataFormat) {
    if (running_) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WDM_WAVE_FORMAT parsed{};
    if (!NT_SUCCESS(WdmValidateWaveFormat(dataFormat, stream_, &parsed))) {
        Trace("[SetFormat] ValidateFormat Fail *************\n");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    DirectCallParameters parameters{};
    parameters.Set(dc::kFallbackRate, 0);
    miniport_->CallEngine(DirectCallCommand::QueryCurrentRate, &parameters);
    // If both rates are equal, for example 48000 and 48000, no activity check is made.
    if (parsed.rate != parameters.Get(dc::kCurrentRate)) {
        // Another client streaming at the engine's rate keeps it.
        struct Query {
            kalix::ClientKind kind;
            ULONG direction;
        };
        static constexpr Query kCaptureChecks[] = {{kalix::ClientKind::ASIO, 0},
                                                   {kalix::ClientKind::ASIO, 1},
                                                   {kalix::ClientKind::MME, 0},
                                                   {kalix::ClientKind::DOLBY, 0}};
        static constexpr Query kRenderChecks[] = {
            {kalix::ClientKind::MME, 0},   {kalix::ClientKind::MME, 1},  {kalix::ClientKind::DOLBY, 0},
            {kalix::ClientKind::DOLBY, 1}, {kalix::ClientKind::ASIO, 0}, {kalix::ClientKind::ASIO, 1}};
        // count must match the sizes of the two tables, 4 and 6. Adding an entry to a table means
        // updating it here.
        const Query* checks = capture_ ? kCaptureChecks : kRenderChecks;
        const ULONG count = capture_ ? 4 : 6;
        for (ULONG i = 0; i < count; ++i) {
            DirectCallParameters query{};
            query.Set(dc::kQueryKind, static_cast<uint32_t>(checks[i].kind));
            query.Set(dc::kQueryDirection, checks[i].direction);
            miniport_->CallEngine(DirectCallCommand::QueryChannelsActive, &query);
            if (query.Get(dc::kAnyActive) != 0) {
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    // The geometry is committed before the engine call, and SetFormat returns success whatever the
    // engine reports.
    SetGeometry(parsed);
    DirectCallParameters rate{};
    rate.Set(dc::kDirection, stream_);
    rate.Set(dc::kRequestedRate, parsed.rate);
    rate.Set(dc::kWord8, parsed.channels);
    rate.Set(dc::kRateRequestValue, parsed.bitsPerSample);
    rate.Set(dc::Slot<uint32_t>{16}, parsed.compressed ? 1 : 0);
    rate.Set(dc::Slot<uint32_t>{20}, direction_);
    miniport_->CallEngine(DirectCallCommand::SetSampleRateFromChild, &rate);
    return STATUS_SUCCESS;
}

// Every command carries direction, stream index and channel count. The buffer commands add an
// address, and passing 0 detaches the buffer, as Unregister does.
void CWaveStream::StreamCommand(DirectCallCommand command, ULONGLONG address, ULONG stride) {
    DirectCallParameters parameters{};
    parameters.Set(dc::kDirection, direction_);
    parameters.Set(dc::kStream, stream_);
    parameters.Set(dc::kChannelCount, channels_);
    if (command == DirectCallCommand::SetStreamBuffers) {
        parameters.Set(dc::kBufferBase, address);
        parameters.Set(dc::kBufferStride, stride);
    } else if (command == DirectCallCommand::SetStreamRings) {
        parameters.Set(dc::kRingObject, address);
    }
    miniport_->CallEngine(command, &parameters);
}

// Registering passes the miniport's PeriodNotify with the miniport as context, keyed by stream_
// and pin_. Unregistering sends zero for both function and context.
void CWaveStream::RegisterCallback(bool on) {
    DirectCallParameters parameters{};
    parameters.Set(dc::kDirection, direction_);
    parameters.Set(dc::kCallbackSource, stream_);
    parameters.Set(dc::kCallbackEvent, pin_);
    parameters.Set(dc::kCallbackFunction,
                   on ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&CMiniportWavePci::PeriodNotify))
                      : 0);
    parameters.Set(dc::kCallbackContext,
                   on ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(miniport_)) : 0);
    miniport_->CallEngine(DirectCallCommand::RegisterPeriodCallback, &parameters);
}

// This is an engine call, so it is made only outside lock_, from Run and MappingAvailable, never
// from Service.
ULONG CWaveStream::QueryTransferCount() {
    DirectCallParameters parameters{};
    miniport_->CallEngine(DirectCallCommand::QueryTransferCount, &parameters);
    return parameters.Get(dc::kTransferCount);
}

void CWaveStream::ResetPositions() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    bytePosition_ = 0;
    timeStampUs_ = 0;
    interruptTime_ = 0;
    periodCounter_ = 0;
    KeReleaseSpinLock(&lock_, irql);
}

// PAUSE and ACQUIRE only stop the engine calling. STOP also detaches and frees the buffers and
// gives back the current mapping.
NTSTATUS CWaveStream::SetState(KSSTATE state) {
    switch (state) {
    case KSSTATE_RUN:
        return Run();
    case KSSTATE_PAUSE:
    case KSSTATE_ACQUIRE:
        // The ring and the current mapping stay for the next RUN.
        Stop();
        return STATUS_SUCCESS;
    case KSSTATE_STOP: {
        Stop();
        // Unregister runs before the mapping is dropped. The engine has let go of the ring by the
        // time positions and carry are cleared.
        Unregister();
        RELEASES releases{};
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        DropMapping(&releases);
        // Cleared so the next RUN asks the port for mappings again.
        noMoreMappings_ = false;
        carry_.count = 0;
        KeReleaseSpinLock(&lock_, irql);
        // Released after the lock is dropped, because the port may complete the client's request
        // here.
        GiveBack(&releases);
        ResetPositions();
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The first RUN after STOP allocates the ring and, for capture, the staging buffer, then registers
// the callback and hands the buffers to the engine. A RUN after PAUSE only re-registers the
// callback. Unless already running, it then primes render, stamps the time, enables channels and
// publishes the stream.
NTSTATUS CWaveStream::Run() {
    if (!registered_) {
        auto* storage = static_cast<UCHAR*>(ExAllocatePoolWithTag(
            WdmPoolType(), static_cast<SIZE_T>(kRingElements) * kElementBytes, kWdmTag));
        if (storage == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // If init fails, the storage is freed here because ringStorage_ does not hold it yet.
        if (kalix::RingInit(&ring_, kElementBytes, kRingElements, storage, static_cast<int32_t>(channels_),
                            kElementBytes) != 0) {
            if (capture_) {
                Trace("init m_WdmAudioRingBufferIN  failed\n");
            }
            ExFreePoolWithTag(storage, kWdmTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        KIRQL irql;
        // Stored under the lock because Service and MappingAvailable test ringStorage_ there.
        KeAcquireSpinLock(&lock_, &irql);
        ringStorage_ = storage;
        KeReleaseSpinLock(&lock_, irql);
        kalix::RingClearStorage(&ring_);
        if (capture_) {
            stagingBytes_ = channels_ * kStagingBytesPerChannel;
            if (stagingBytes_ == 0) {
                Trace("Ohhh\n");
            }
            staging_ = static_cast<int32_t*>(ExAllocatePoolWithTag(WdmPoolType(), stagingBytes_, kWdmTag));
            if (staging_ == nullptr) {
                // FreeStorage also frees the ring storage stored above and resets ring_. No
                // callback or buffer has been given to the engine yet.
                FreeStorage();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            std::memset(staging_, 0, stagingBytes_);
        }
        // The callback is registered first, then the staging buffer (capture only), then the ring.
        // The ring is flushed after the engine has it.
        RegisterCallback(true);
        if (capture_) {
            StreamCommand(DirectCallCommand::SetStreamBuffers, reinterpret_cast<ULONG_PTR>(staging_),
                          channels_);
        }
        StreamCommand(DirectCallCommand::SetStreamRings, reinterpret_cast<ULONG_PTR>(&ring_));
        kalix::RingFlush(&ring_);
        if (capture_) {
            kalix::RingClearStorage(&ring_);
        }
        // registered_ is read without the lock, by Run, Stop, Unregister and the destructor.
        registered_ = true;
    } else {
        // PAUSE -> RUN: the engine still holds this ring; only the callback comes back.
        RegisterCallback(true);
    }
    // A RUN while already running stops here after the registration step.
    if (running_) {
        return STATUS_SUCCESS;
    }
    // Queried before taking the lock because this is an engine call.
    const ULONG transfers = QueryTransferCount();
    RELEASES releases{};
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    transferCount_ = transfers;
    // Render fills the ring before channels are enabled, so the engine's first period finds data.
    // Capture waits for the engine's input.
    if (!capture_) {
        noMoreMappings_ = false;
        FillRing(&releases);
    }
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // Converts counter ticks to microseconds. For example, 30,000,000 ticks at 10 MHz give
    // 3,000,000 us.
    timeStampUs_ = frequency.QuadPart > 0 ? static_cast<ULONGLONG>(counter.QuadPart) * 1000000ull /
                                                static_cast<ULONGLONG>(frequency.QuadPart)
                                          : 0;
    interruptTime_ = KeQueryInterruptTime();
    KeReleaseSpinLock(&lock_, irql);
    GiveBack(&releases);
    // In D3 the channels stay off. Resume turns them on later if the stream is still running.
    if (miniport_->DevicePower() != PowerDeviceD3) {
        StreamCommand(DirectCallCommand::EnableStreamChannels);
    }
    // running_ is set before the stream and its notify are published, so the first Service call
    // passes its running_ check.
    SetRunning(true);
    miniport_->SetRunningStream(direction_, pin_, this);
    miniport_->SetNotify(direction_, pin_, serviceGroup_);
    return STATUS_SUCCESS;
}

// The engine stops calling: channels off, callback cleared, notify entry cleared, and no
// notify of this stream left running.
void CWaveStream::Stop() {
    // The ring, staging and current mapping are kept, so a later RUN continues from them.
    if (!running_) {
        return;
    }
    StreamCommand(DirectCallCommand::DisableStreamChannels);
    RegisterCallback(false);
    miniport_->SetNotify(direction_, pin_, nullptr);
    miniport_->SetRunningStream(direction_, pin_, nullptr);
    // This runs after the notify entry is cleared and before running_ drops.
    miniport_->WaitForNotifies(direction_, pin_);
    SetRunning(false);
}

// Written under the lock: the service reads it there.
void CWaveStream::SetRunning(bool running) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    running_ = running;
    KeReleaseSpinLock(&lock_, irql);
}

// The engine lets go of the ring and the staging buffer before they are freed.
void CWaveStream::Unregister() {
    if (!registered_) {
        return;
    }
    RegisterCallback(false);
    StreamCommand(DirectCallCommand::SetStreamRings, 0);
    if (capture_) {
        StreamCommand(DirectCallCommand::SetStreamBuffers, 0, 0);
    }
    miniport_->WaitForNotifies(direction_, pin_);
    // FreeStorage runs only after the engine is detached and the wait has returned.
    registered_ = false;
    FreeStorage();
}

// The pointers are swapped out under the lock, so Service and MappingAvailable see ringStorage_
// null and skip. The memory is freed after the lock is released. A repeat call finds null and
// frees nothing.
void CWaveStream::FreeStorage() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    UCHAR* storage = ringStorage_;
    int32_t* staging = staging_;
    ringStorage_ = nullptr;
    staging_ = nullptr;
    stagingBytes_ = 0;
    ring_ = kalix::RingBuffer{};
    KeReleaseSpinLock(&lock_, irql);
    if (storage != nullptr) {
        ExFreePoolWithTag(storage, kWdmTag);
    }
    if (staging != nullptr) {
        ExFreePoolWithTag(staging, kWdmTag);
    }
}

// The engine still counts the channels as enabled after D3 stopped it: they go off and on
// again so that the engine starts streaming.
void CWaveStream::Resume() {
    // Acts only while running. A paused or stopped stream keeps its channels as Stop left them.
    if (running_) {
        StreamCommand(DirectCallCommand::DisableStreamChannels);
        StreamCommand(DirectCallCommand::EnableStreamChannels);
    }
}

NTSTATUS CWaveStream::GetPosition(PULONGLONG position) {
    if (position == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    *position = running_ ? bytePosition_ : 0;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

// Bytes to 100-nanosecond units: the frame is channels x bytes per sample.
NTSTATUS CWaveStream::NormalizePhysicalPosition(LONGLONG* physicalPosition) {
    if (physicalPosition == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONGLONG frameBytes = static_cast<LONGLONG>(channels_ * bytesPerSample_);
    if (frameBytes == 0 || rate_ == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    *physicalPosition = 10000000 / frameBytes * *physicalPosition / static_cast<LONGLONG>(rate_);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveStream::GetAllocatorFraming(KSALLOCATOR_FRAMING* allocatorFraming) {
    if (allocatorFraming == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *allocatorFraming = KSALLOCATOR_FRAMING{};
    allocatorFraming->OptionsFlags = kAllocatorRequirements;
    allocatorFraming->PoolType = static_cast<ULONG>(WdmPoolType());
    allocatorFraming->Frames = 1;
    // One frame per allocation, the size of one client period in bytes.
    allocatorFraming->FrameSize = clientPeriodBytes_;
    allocatorFraming->FileAlignment = kFileLongAlignment;
    return STATUS_SUCCESS;
}

// Drops the current mapping when it lies in the range; positions start again.
NTSTATUS CWaveStream::RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) {
    const auto first = reinterpret_cast<ULONG_PTR>(firstTag);
    const auto last = reinterpret_cast<ULONG_PTR>(lastTag);
    ULONG revoked = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // The tag range is inclusive. Only the current mapping is tracked, so at most one is revoked.
    // It is not queued for ReleaseMapping.
    if (haveMapping_ && mappingTag_ >= first && mappingTag_ <= last) {
        haveMapping_ = false;
        mappingBytes_ = 0;
        carry_.count = 0;
        revoked = 1;
    }
    // Positions restart whether or not a mapping matched.
    bytePosition_ = 0;
    periodCounter_ = 0;
    KeReleaseSpinLock(&lock_, irql);
    if (mappingsRevoked != nullptr) {
        *mappingsRevoked = revoked;
    }
    return STATUS_SUCCESS;
}

// Ignored while not running. Otherwise it clears noMoreMappings_ so FetchMapping asks again, and
// moves data at once: capture drains the ring into the new buffer, render fills the ring from it.
void CWaveStream::MappingAvailable() {
    if (!running_) {
        return;
    }
    const ULONG transfers = QueryTransferCount();
    RELEASES releases{};
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    transferCount_ = transfers;
    noMoreMappings_ = false;
    // Skipped once FreeStorage has taken the ring away.
    if (ringStorage_ != nullptr) {
        if (capture_) {
            DrainRing(&releases);
        } else {
            FillRing(&releases);
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    GiveBack(&releases);
}

// Runs once per engine period. It stamps the time and bumps the period counter. Capture appends
// the staged period and drains the ring. Render advances the position and tops up the ring.
void CWaveStream::Service() {
    RELEASES releases{};
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (!running_ || ringStorage_ == nullptr) {
        KeReleaseSpinLock(&lock_, irql);
        return;
    }
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart > 0) {
        timeStampUs_ = static_cast<ULONGLONG>(counter.QuadPart) * 1000000ull /
                       static_cast<ULONGLONG>(frequency.QuadPart);
    }
    interruptTime_ = KeQueryInterruptTime();
    // The counter advances 0, 1, and so on, up to 0xFFFFFE, then returns to 0.
    periodCounter_ = (periodCounter_ + 1) % kPeriodCounterModulo;
    if (capture_) {
        AppendStaging();
        DrainRing(&releases);
    } else {
        // The transfer count was read at PASSIVE_LEVEL: no engine call from here, where
        // the engine's period lock may be held.
        const ULONG packets = transferCount_ < 2 ? kDefaultPacketsPerTransfer : transferCount_;
        const ULONG frames = kFramesPerPacket * packets;
        const ULONG periodBytes = channels_ * bytesPerSample_ * frames;
        bytePosition_ += periodBytes;
        // The ring is refilled once its readable count drops below two nominal periods, 640 in the
        // example above, unless the port has no mappings left.
        if (static_cast<ULONG>(kalix::RingReadAvailable(&ring_)) < 2 * periodBytes && !noMoreMappings_) {
            FillRing(&releases);
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    GiveBack(&releases);
}

// Returns the held mapping if there is one. Otherwise it asks the port for a new one under the
// next tag. A failure, or a null or empty mapping, marks the port as exhausted until
// noMoreMappings_ is cleared.
bool CWaveStream::FetchMapping() {
    if (haveMapping_) {
        return true;
    }
    if (noMoreMappings_) {
        return false;
    }
    PHYSICAL_ADDRESS physical{};
    PVOID address = nullptr;
    ULONG bytes = 0;
    ULONG flags = 0;
    const ULONG_PTR tag = nextTag_;
    if (!NT_SUCCESS(
            portStream_->GetMapping(reinterpret_cast<PVOID>(tag), &physical, &address, &bytes, &flags)) ||
        address == nullptr || bytes == 0) {
        noMoreMappings_ = true;
        return false;
    }
    // For example, a tag at the maximum ULONG_PTR wraps to 0 and is replaced by 1.
    nextTag_ = tag + 1 == 0 ? 1 : tag + 1;
    haveMapping_ = true;
    mappingTag_ = tag;
    mappingAddress_ = static_cast<UCHAR*>(address);
    mappingBytes_ = bytes;
    return true;
}

// The tag is queued for GiveBack and recorded as the last completed one. The cursor is then
// emptied.
void CWaveStream::DropMapping(RELEASES* releases) {
    if (!haveMapping_) {
        return;
    }
    // If the list is full the tag is not queued. The fill and drain loops stop before that can
    // happen.
    if (releases->count < kMaxReleasesPerPass) {
        releases->tags[releases->count++] = reinterpret_cast<PVOID>(mappingTag_);
    }
    lastCompletedTag_ = mappingTag_;
    haveMapping_ = false;
    mappingBytes_ = 0;
}

// Converts client samples into free ring elements, mapping after mapping, until the ring
// is full or no mapping is left.
void CWaveStream::FillRing(RELEASES* releases) {
    // Each pass converts as much as the ring and the mapping allow. The loop ends when the release
    // list is full, the ring has no free element, or no mapping can be fetched.
    while (releases->count < kMaxReleasesPerPass && kalix::RingWriteAvailable(&ring_) > 0 && FetchMapping()) {
        WDM_MAPPING_CURSOR cursor{mappingAddress_, mappingBytes_};
        (void)WdmRenderFromMapping(&ring_, &cursor, &carry_, bytesPerSample_);
        mappingAddress_ = cursor.address;
        mappingBytes_ = cursor.bytes;
        // A fully consumed mapping is handed back. A partly consumed one stays current for the
        // next pass.
        if (mappingBytes_ == 0) {
            DropMapping(releases);
        }
    }
}

// The input period the engine just wrote into the staging buffer, when the ring has room.
void CWaveStream::AppendStaging() {
    // For example, 2 channels x latency 256 give 512 elements, which is 2048 bytes and fits 8192
    // staging bytes.
    const ULONG elements = channels_ * latency_;
    if (staging_ == nullptr || elements == 0 || elements * kElementBytes > stagingBytes_) {
        return;
    }
    // When the ring cannot take the whole period, the period is not written at all rather than
    // written in part.
    if (static_cast<ULONG>(kalix::RingWriteAvailable(&ring_)) >= elements) {
        (void)kalix::RingWrite(&ring_, staging_, static_cast<int32_t>(elements));
    }
}

// Converts ring elements into the client's mappings until the ring is empty or no
// mapping is left.
void CWaveStream::DrainRing(RELEASES* releases) {
    // carry_ keeps the loop going while a partial sample is pending, even when the ring is empty.
    while (releases->count < kMaxReleasesPerPass &&
           (carry_.count > 0 || kalix::RingReadAvailable(&ring_) > 0) && FetchMapping()) {
        WDM_MAPPING_CURSOR cursor{mappingAddress_, mappingBytes_};
        // The capture position grows by the bytes that WdmCaptureIntoMapping returns.
        bytePosition_ += WdmCaptureIntoMapping(&ring_, &cursor, &carry_, bytesPerSample_);
        mappingAddress_ = cursor.address;
        mappingBytes_ = cursor.bytes;
        if (mappingBytes_ == 0) {
            DropMapping(releases);
        }
    }
}

// Called after lock_ is released. The count is reset, so the same RELEASES can be filled again.
void CWaveStream::GiveBack(RELEASES* releases) {
    for (ULONG i = 0; i < releases->count; ++i) {
        (void)portStream_->ReleaseMapping(releases->tags[i]);
    }
    releases->count = 0;
}

} // namespace

NTSTATUS WdmNewWaveStream(CMiniportWavePci* miniport, PPORTWAVEPCISTREAM portStream, ULONG pin, bool capture,
                          const KSDATAFORMAT* format, PMINIPORTWAVEPCISTREAM* stream,
                          PSERVICEGROUP* serviceGroup) {
    // Allocated from the driver's pool with kWdmTag. The constructor takes its references before
    // Initialise runs.
    auto* created = new (WdmPoolType(), kWdmTag) CWaveStream(miniport, portStream, pin, capture);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is the reference returned in *stream. On failure, Release drops it and the destructor
    // tells the miniport the stream closed.
    created->NonDelegatingAddRef();
    const NTSTATUS status = created->Initialise(format, serviceGroup);
    if (!NT_SUCCESS(status)) {
        created->Release();
        return status;
    }
    *stream = created;
    return STATUS_SUCCESS;
}

void WdmWaveStreamResume(IMiniportWavePciStream* stream) {
    // The cast holds only for streams made by WdmNewWaveStream.
    static_cast<CWaveStream*>(stream)->Resume();
}
