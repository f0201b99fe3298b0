// A small ASIO host, as a host application is written: it finds the driver in the
// registry's ASIO driver list, creates it through COM by its class identifier, and
// streams: every buffer switch fills the listed outputs of that half with a pattern,
// records the listed inputs of that half, and hands the half back with outputReady.
//
// The host's callbacks are plain functions: one host is active per process at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/win32/com_activation.h"

namespace kalix::asio_test {

// The class identifier of the first ASIO driver list entry whose description is
// `description`; false when the list has none.
bool FindDriverInRegistry(const std::u16string& description, CLSID* clsid);

// The value channel `channel` plays at frame `frame` of the stream: a ramp that tells
// every frame and channel apart, in the upper 24 bits (the low 8 bits are zero).
int32_t PatternSample(int channel, uint64_t frame);

struct SwitchRecord {
    int32_t index;
    double samplePosition; // from the time info, or getSamplePosition
};

class AsioTestHost {
public:
    AsioTestHost();
    ~AsioTestHost(); // releases the driver and ends COM on this thread

    // CoCreateInstance through the registry. S_OK or the failure.
    HRESULT Load();
    IASIO* Driver() const { return driver_; }
    // createBuffers for the given channels at `bufferSize` with this host's callbacks.
    ASIOError CreateBuffers(const std::vector<int>& inputs, const std::vector<int>& outputs,
                            int32_t bufferSize);
    ASIOBufferInfo& Info(size_t i) { return infos_[i]; }
    // Whether the host answers kAsioSupportsTimeInfo (before CreateBuffers).
    void SetTimeInfo(bool on) { timeInfo_ = on; }
    // Waits until `count` buffer switches have ended (each after its outputReady);
    // false when they did not come within a generous deadline (a hung worker).
    bool WaitForSwitches(size_t count);

    size_t Switches();
    std::vector<SwitchRecord> SwitchRecords();
    std::vector<int32_t> Messages();
    // Input `i` of the listed inputs as recorded, half after half.
    std::vector<int32_t> Recorded(size_t i);
    std::vector<ASIOSampleRate> RateChanges();
    // The time info of the last switch (with time info on).
    ASIOTime LastTimeInfo();

private:
    static void OnBufferSwitch(int32_t index, ASIOBool direct);
    static ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct);
    static void OnSampleRateDidChange(ASIOSampleRate rate);
    static int32_t OnAsioMessage(int32_t selector, int32_t value, void* message, double* opt);
    void Switch(int32_t index, const ASIOTime* time);

    IASIO* driver_ = nullptr;
    bool comStarted_ = false;
    bool timeInfo_ = true;
    ASIOCallbacks callbacks_{};
    std::vector<ASIOBufferInfo> infos_;
    int32_t bufferSize_ = 0;
    uint64_t framesPlayed_ = 0;

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SwitchRecord> switches_;
    std::vector<int32_t> messages_;
    std::vector<std::vector<int32_t>> recorded_;
    std::vector<ASIOSampleRate> rateChanges_;
    ASIOTime lastTime_{};
};

} // namespace kalix::asio_test
