/*
 * Measures how regularly the driver's buffer switches arrive. It streams silence to output 1 for a
 * set time, records the interval between callbacks and counts missed periods. A timerfd loop runs
 * alongside at the same period as a reference. The process lambda writes into a preallocated
 * vector and plain locals, and only seen is atomic; the main thread reads the rest after Stop.
 * Results print as text or as JSON.
 */
#include "tools/kalix16/asio_monitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/wire/admin_json.h"
#include "tools/kalix16/asio_command_support.h"
#include "tools/kalix16/asio_host.h"

namespace kalix::tool {
namespace {

using asio_host::AsioSession;
using asio_host::Period;
using wire::JsonValue;
using namespace asio_command;

// Run length when --seconds is not given.
constexpr double kDefaultSeconds = 10.0;
constexpr long kMaxSlowCallbackMs = 10000;

// Nearest-rank percentile: the index is ceil(fraction × n) − 1, clamped to the last element. E.g.
// 200 values at 0.99 give ceil(198) − 1 = 197, the 198th smallest. values is taken by value, so
// sorting leaves the caller's vector unchanged.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// The physical reference: a plain timerfd loop at the same period in the same run,
// collecting the intervals between its wake-ups until `stop`.
class TimerReference {
public:
    // If timerfd_create fails, no thread starts and Stop returns no intervals. The first expiry
    // comes one period from now, then one every period, e.g. 5.333 ms for 256 frames at 48000 Hz.
    explicit TimerReference(double periodMs) {
        fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (fd_ < 0) {
            return;
        }
        const auto ns = static_cast<long>(periodMs * 1e6);
        itimerspec period{};
        period.it_interval.tv_sec = ns / 1000000000L;
        period.it_interval.tv_nsec = ns % 1000000000L;
        period.it_value = period.it_interval;
        timerfd_settime(fd_, 0, &period, nullptr);
        thread_ = std::thread([this] { Run(); });
    }
    ~TimerReference() { Stop(); }
    TimerReference(const TimerReference&) = delete;
    TimerReference& operator=(const TimerReference&) = delete;

    // Joins the loop (it wakes within one period); the intervals in ms.
    std::vector<double> Stop() {
        // intervals_ is returned only after the join, so the loop thread no longer writes it.
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        return intervals_;
    }

private:
    // The first wake-up only sets the start time, so n wake-ups give n − 1 intervals. A failed or
    // short read ends the loop. The expiration count is not used, so a wake-up that covers two
    // periods shows as one long interval.
    void Run() {
        auto last = std::chrono::steady_clock::now();
        bool first = true;
        while (!stop_.load()) {
            uint64_t expirations = 0;
            if (read(fd_, &expirations, sizeof expirations) != sizeof expirations) {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!first) {
                intervals_.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            }
            first = false;
            last = now;
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<double> intervals_;
};

} // namespace

// --slow-callback delays every half and --skip-output-ready leaves out outputReady, so their
// effect shows in the measured intervals.
int RunAsioMonitor(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    if (!ParseOptions(args, {"--seconds", "--slow-callback"}, {"--json", "--skip-output-ready"}, &options,
                      &error)) {
        return UsageError("monitor", error);
    }
    if (!options.positional.empty()) {
        return UsageError("monitor", "unexpected argument " + options.positional[0]);
    }
    double seconds = kDefaultSeconds;
    if (const std::string* v = options.Value("--seconds"); v != nullptr && !ParseSeconds(*v, &seconds)) {
        return UsageError("monitor", "--seconds takes a positive number of seconds, not \"" + *v + "\"");
    }
    long slowMs = 0;
    if (const std::string* v = options.Value("--slow-callback");
        v != nullptr && !ParseInteger(*v, 0, kMaxSlowCallbackMs, &slowMs)) {
        return UsageError("monitor", "--slow-callback takes 0 to 10000 milliseconds, not \"" + *v + "\"");
    }
    InterruptGuard interrupts;
    AsioSession session;
    asio_host::DriverInfo info;
    if (!OpenDriver(&session, &error) || !session.QueryInfo(&info, &error)) {
        return Fail("monitor", error);
    }
    asio_host::StreamOptions stream;
    stream.outputs = {0};
    stream.slowCallbackMs = static_cast<int>(slowMs);
    stream.skipOutputReady = options.Flag("--skip-output-ready");
    // The number of halves to measure, e.g. 10 s at 48000 Hz with 480-frame halves is 1000.
    const auto wanted = static_cast<uint64_t>(std::llround(seconds * info.rate / info.preferredSize));
    // Taken now, so the callback only writes into it.
    std::vector<double> intervals(std::max<uint64_t>(wanted, 1), 0.0);
    std::atomic<uint64_t> seen{0};
    uint64_t positionMissed = 0;
    uint64_t lastPosition = 0;
    std::chrono::steady_clock::time_point firstCall;
    std::chrono::steady_clock::time_point lastCall;
    // Each call after the first stores the time since the previous call in slot n − 1. The call at
    // which n equals wanted fills the last slot and returns false, so wanted intervals take wanted
    // + 1 calls.
    auto process = [&](const Period& period) {
        const auto now = std::chrono::steady_clock::now();
        std::fill(period.outputs[0], period.outputs[0] + period.frames, 0);
        const uint64_t n = seen.load(std::memory_order_relaxed);
        if (n > 0) {
            intervals[n - 1] = std::chrono::duration<double, std::milli>(now - lastCall).count();
            // The halves the driver's position jumped over: a step of 1440 frames with 480-frame
            // halves adds 2. A step of one half or less, including a position that went back, adds
            // nothing.
            const uint64_t step = period.driverPosition - lastPosition;
            if (period.driverPosition > lastPosition && step > static_cast<uint64_t>(period.frames)) {
                positionMissed += step / static_cast<uint64_t>(period.frames) - 1;
            }
        } else {
            firstCall = now;
        }
        lastCall = now;
        lastPosition = period.driverPosition;
        seen.store(n + 1, std::memory_order_release);
        return n + 1 <= wanted;
    };
    if (!session.Start(stream, process, &error)) {
        return Fail("monitor", error);
    }
    // Started once the stream has begun, at the same period, so the two measurements cover nearly
    // the same stretch.
    TimerReference reference(1000.0 * info.preferredSize / info.rate);
    auto progress = [&] {
        char text[96];
        std::snprintf(text, sizeof text, "monitoring: %llu buffer switches",
                      static_cast<unsigned long long>(seen.load(std::memory_order_acquire)));
        return std::string(text);
    };
    const bool ran = RunStream(&session, 0, progress, &error);
    session.Stop();
    // The reference is stopped after the session, so its intervals span the whole stream.
    const std::vector<double> timer = reference.Stop();
    if (!ran) {
        return Fail("monitor", error);
    }
    const uint64_t switches = seen.load(std::memory_order_acquire);
    // A run cut short keeps only the intervals actually taken: switches − 1 of them, at most
    // wanted.
    intervals.resize(
        static_cast<size_t>(std::min<uint64_t>(switches > 0 ? switches - 1 : 0, intervals.size())));
    const double periodMs = 1000.0 * info.preferredSize / info.rate;
    // The engine makes one period per half of the device's sample clock, whether the host
    // takes it or not: the periods of the time between the first and the last callback
    // that did not reach the host were missed, as were halves the driver's position
    // skipped.
    const double ranMs =
        switches > 1 ? std::chrono::duration<double, std::milli>(lastCall - firstCall).count() : 0.0;
    // E.g. 1000 switches spanning 5199 ms at a 5 ms period give floor(1039.8) + 1 = 1040 engine
    // periods, so 40 are missed. The larger of this and the position-based count is reported.
    const auto enginePeriods = static_cast<uint64_t>(std::floor(ranMs / periodMs)) + (switches > 0 ? 1 : 0);
    const uint64_t missed = std::max(positionMissed, enginePeriods > switches ? enginePeriods - switches : 0);
    const double median = Percentile(intervals, 0.5);
    const double p99 = Percentile(intervals, 0.99);
    const double maximum = intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end());
    if (options.Flag("--json")) {
        JsonValue json = JsonValue::Object();
        json.Set("buffer_switches", switches);
        json.Set("periods_missed", missed);
        json.Set("period_ms", periodMs);
        json.Set("interval_median_ms", median);
        json.Set("interval_p99_ms", p99);
        json.Set("interval_max_ms", maximum);
        json.Set("timerfd_median_ms", Percentile(timer, 0.5));
        json.Set("timerfd_p99_ms", Percentile(timer, 0.99));
        json.Set("timerfd_max_ms", timer.empty() ? 0.0 : *std::max_element(timer.begin(), timer.end()));
        json.Set("rate", info.rate);
        // The JSON "latency" field carries the preferred buffer size in frames, not the driver's
        // reported latencies.
        json.Set("latency", info.preferredSize);
        json.Set("slow_callback_ms", slowMs);
        json.Set("skip_output_ready", stream.skipOutputReady);
        std::printf("%s\n", wire::WriteJson(json).c_str());
    } else {
        std::printf("buffer switches   %llu\n"
                    "periods missed    %llu\n"
                    "callback interval median %.3f ms, p99 %.3f ms, max %.3f ms (period %.3f ms)\n"
                    "timerfd reference median %.3f ms, p99 %.3f ms (same period, same run)\n",
                    static_cast<unsigned long long>(switches), static_cast<unsigned long long>(missed),
                    median, p99, maximum, periodMs, Percentile(timer, 0.5), Percentile(timer, 0.99));
    }
    return kExitSuccess;
}

} // namespace kalix::tool
