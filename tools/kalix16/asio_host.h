// The ASIO host behind "kalix16 asio": it finds Kalix16Asio in the registry's driver
// list, creates it through COM by its class identifier as any host does, and streams
// the listed channels, handing every half to a processing function on the driver's
// worker thread.
//
// One host streams per process (the driver's callbacks carry no context). The session
// undoes what it did in reverse, whatever failed: stop, disposeBuffers, Release and the
// end of COM.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"

namespace kalix::asio_host {

inline constexpr char16_t kDriverDescription[] = u"QEL KALIX16 ASIO";
inline constexpr double kSupportedRates[] = {44100.0, 48000.0, 88200.0, 96000.0};

struct ClockSourceInfo {
    std::string name;
    bool current = false;
};

struct DriverInfo {
    std::string name;
    int32_t version = 0;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    int32_t minSize = 0;
    int32_t maxSize = 0;
    int32_t preferredSize = 0;
    int32_t granularity = 0;
    double rate = 0.0;
    int32_t inputLatency = 0;
    int32_t outputLatency = 0;
    std::vector<ClockSourceInfo> clocks;
};

// One half handed to the host: the listed inputs' and outputs' samples (32-bit, the
// driver's sample type), `frames` long, starting at stream frame `position`.
struct Period {
    std::vector<const int32_t*> inputs;
    std::vector<int32_t*> outputs;
    int32_t frames = 0;
    uint64_t position = 0;       // counted by the host: halves handed to it
    uint64_t driverPosition = 0; // the driver's sample position of this half
};

// Returns false once the host has all it wants (the session then reports Done()).
using ProcessFunction = std::function<bool(const Period&)>;

struct StreamOptions {
    std::vector<int> inputs;  // 0-based
    std::vector<int> outputs; // 0-based
    int slowCallbackMs = 0;   // each callback sleeps this long
    bool skipOutputReady = false;
};

class AsioSession {
public:
    AsioSession();
    ~AsioSession();
    AsioSession(const AsioSession&) = delete;
    AsioSession& operator=(const AsioSession&) = delete;

    // Loads and initialises the driver; false with a one-line *error.
    bool Open(std::string* error);
    IASIO* Driver() const { return driver_; }
    bool QueryInfo(DriverInfo* info, std::string* error);
    // Sets one of the four rates; false with *error otherwise.
    bool SetRate(double rate, std::string* error);
    // createBuffers at the preferred size and start.
    bool Start(const StreamOptions& options, ProcessFunction process, std::string* error);
    // stop and disposeBuffers; safe to call twice.
    void Stop();

    bool Done() const { return done_.load(std::memory_order_acquire); }
    uint64_t Switches() const { return switches_.load(std::memory_order_acquire); }
    int32_t BufferSize() const { return bufferSize_; }

private:
    static void OnBufferSwitch(int32_t index, ASIOBool direct);
    static ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct);
    static void OnSampleRateDidChange(ASIOSampleRate rate);
    static int32_t OnAsioMessage(int32_t selector, int32_t value, void* message, double* opt);
    void Switch(int32_t index, const ASIOTime* time);
    std::string DriverError(const char* call, ASIOError result);

    IASIO* driver_ = nullptr;
    bool comStarted_ = false;
    bool buffersCreated_ = false;
    bool started_ = false;
    ASIOCallbacks callbacks_{};
    std::vector<ASIOBufferInfo> infos_;
    StreamOptions options_;
    ProcessFunction process_;
    Period period_;
    int32_t bufferSize_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> switches_{0};
};

// "1,2,5" (1-based, each at most `count`) into 0-based channels; false with *error.
bool ParseChannelList(const std::string& text, int32_t count, const char* what, std::vector<int>* channels,
                      std::string* error);

} // namespace kalix::asio_host
