/*
 * Measures the driver's round trip on a simulated loopback. It checks the options against the
 * driver's outputs and inputs and may set the rate and latency, reopening the session after a
 * latency change. It then asks the daemon for irpBuffers and to loop the chosen input back from
 * the chosen output, and streams. The period callback writes a numbered signal from a fixed half
 * on and watches the input for any of its samples, storing the frame where sample 0 would have
 * arrived. That frame less the send frame is set against MinimumRoundTripFrames and printed as
 * text or JSON.
 */
#include "tools/kalix16/asio_roundtrip.h"

#include <atomic>
#include <cstdio>

#include "devctl/device_link.h"
#include "platform/win32/daemon_admin.h"
#include "platform/wire/admin_json.h"
#include "shared/device_interface.h"
#include "tools/kalix16/asio_command_support.h"
#include "tools/kalix16/asio_host.h"

namespace kalix::tool {
namespace {

using asio_host::AsioSession;
using asio_host::Period;
using wire::JsonValue;
using namespace asio_command;

// The bounds --latency accepts, in frames; ParseInteger in RunAsioRoundtrip enforces them.
constexpr long kMinLatency = 32;
constexpr long kMaxLatency = 1024;
// The signal goes out this many halves into the stream, well past the driver's pre-roll.
constexpr uint64_t kSignalHalf = 16;
// It lasts this many halves, so a half the host missed under load does not lose it.
constexpr uint64_t kSignalHalves = 8;
// Where it has not come back this many halves later, the loopback is not there.
constexpr uint64_t kGiveUpHalves = 400;
// Every sample value is offset by kSignalBase, so sample 0 is not zero and cannot be taken for
// silence.
constexpr uint32_t kSignalBase = 0x1234;

// Sample k of the signal: distinct, never zero, exact in the upper 24 bits.
int32_t SignalSample(uint64_t k) {
    // Sample k carries kSignalBase + k in bits 8 to 30 with a zero low byte; masking to 23 bits
    // keeps bit 31 clear, so the value stays positive.
    return static_cast<int32_t>(static_cast<uint32_t>((k + kSignalBase) & 0x7FFFFF) << 8);
}

// Which signal sample `value` is; -1 for anything else (silence included).
int64_t SignalIndex(int32_t value, uint64_t length) {
    // Inverts SignalSample: a nonzero low byte, a value below kSignalBase or an index at or past
    // `length` gives -1, and silence (0) falls below the base.
    const auto bits = static_cast<uint32_t>(value);
    if ((bits & 0xFF) != 0 || (bits >> 8) < kSignalBase || (bits >> 8) - kSignalBase >= length) {
        return -1;
    }
    return static_cast<int64_t>((bits >> 8) - kSignalBase);
}

// A reply status other than 0 counts as failure, and the reply text becomes the error.
bool AdminCommand(const std::vector<std::string>& words, std::string* text, std::string* error) {
    int status = 0;
    if (!KxDaemonAdminCommand(words, &status, text, error)) {
        return false;
    }
    if (status != 0) {
        *error = *text;
        return false;
    }
    return true;
}

// Takes irp_buffers from the first device in the daemon's status that reports it as a number; a
// status that does not parse or lists no such device gives the "no streaming device" error.
bool ReadIrpBuffers(long* irpBuffers, std::string* error) {
    std::string text;
    if (!AdminCommand({"status"}, &text, error)) {
        return false;
    }
    std::optional<JsonValue> status = wire::ParseJson(text, error);
    const JsonValue* devices = status ? status->Find("devices") : nullptr;
    if (devices != nullptr) {
        for (const JsonValue& device : devices->Items()) {
            const JsonValue* value = device.Find("irp_buffers");
            if (value != nullptr && value->IsNumber()) {
                *irpBuffers = static_cast<long>(value->AsNumber());
                return true;
            }
        }
    }
    *error = "kalix16d reports no streaming device";
    return false;
}

// Opens the device interface on a link of its own, selects device 0 and sets the engine's latency
// there, closing the link on every path; a zero from Open is read as no device present.
bool SetLatency(long latency, std::string* error) {
    DeviceLink link;
    if (link.Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor) == 0) {
        link.CloseAll();
        *error = "no Kalix16 device is present";
        return false;
    }
    link.Select(0);
    const bool set = link.SetLatency(static_cast<uint32_t>(latency), 0) != FALSE;
    link.CloseAll();
    if (!set) {
        *error = "the device refused latency " + std::to_string(latency) + " (is another program streaming?)";
    }
    return set;
}

} // namespace

// Sums the input half, the output pre-roll, the queued OUT transfers and the IN tail. With latency
// 256, irpBuffers 4 and 48000 Hz: pre-roll 2 halves, OUT transfer 80, IN transfer 64, tail 0, so
// 256 + 512 + 3 x 80 = 1008.
int64_t MinimumRoundTripFrames(int64_t latency, int64_t irpBuffers, double rate) {
    // The test is strict: exactly 48000 Hz still gets one pre-roll half, plus one.
    const int64_t preRollHalves = (rate > 48000.0 ? 2 : 1) + 1;
    const int64_t outTransfer = irpBuffers * 20;
    const int64_t inTransfer = irpBuffers * 16;
    // The outer mod makes an exact multiple give 0 rather than a whole transfer; latency 100 with
    // irpBuffers 4 gives (64 - 36) mod 64 = 28.
    const int64_t inTail = (inTransfer - latency % inTransfer) % inTransfer;
    return latency + preRollHalves * latency + (irpBuffers - 1) * outTransfer + inTail;
}

int RunAsioRoundtrip(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    if (!ParseOptions(args, {"--rate", "--latency", "--output", "--input"}, {"--json"}, &options, &error)) {
        return UsageError("roundtrip", error);
    }
    if (!options.positional.empty()) {
        return UsageError("roundtrip", "unexpected argument " + options.positional[0]);
    }
    // Zero rate and latency mean the option was absent, and the driver's current values stay;
    // output and input are one-based and default to the first.
    long rate = 0;
    long latency = 0;
    long output = 1;
    long input = 1;
    if (const std::string* v = options.Value("--rate");
        v != nullptr && !ParseInteger(*v, 1, 1000000, &rate)) {
        return UsageError("roundtrip", "--rate takes a rate in Hz, not \"" + *v + "\"");
    }
    if (const std::string* v = options.Value("--latency");
        v != nullptr && !ParseInteger(*v, kMinLatency, kMaxLatency, &latency)) {
        return UsageError("roundtrip", "--latency takes 32 to 1024 frames, not \"" + *v + "\"");
    }
    if (const std::string* v = options.Value("--output");
        v != nullptr && !ParseInteger(*v, 1, 1000, &output)) {
        return UsageError("roundtrip", "--output takes an output number, not \"" + *v + "\"");
    }
    if (const std::string* v = options.Value("--input"); v != nullptr && !ParseInteger(*v, 1, 1000, &input)) {
        return UsageError("roundtrip", "--input takes an input number, not \"" + *v + "\"");
    }
    InterruptGuard interrupts;
    AsioSession session;
    if (!OpenDriver(&session, &error)) {
        return Fail("roundtrip", error);
    }
    asio_host::DriverInfo info;
    if (!session.QueryInfo(&info, &error)) {
        return Fail("roundtrip", error);
    }
    // ParseInteger has already kept output and input at 1 or more, so only the upper end is
    // checked against the driver's channel lists.
    if (output > static_cast<long>(info.outputs.size())) {
        return Fail("roundtrip", "unknown output \"" + std::to_string(output) +
                                     "\" (the device has outputs 1 to " +
                                     std::to_string(info.outputs.size()) + ")");
    }
    if (input > static_cast<long>(info.inputs.size())) {
        return Fail("roundtrip", "unknown input \"" + std::to_string(input) +
                                     "\" (the device has inputs 1 to " + std::to_string(info.inputs.size()) +
                                     ")");
    }
    if (rate != 0 && !session.SetRate(static_cast<double>(rate), &error)) {
        return Fail("roundtrip", error);
    }
    // A latency equal to the driver's preferred size needs no restart; the query after reopening
    // refreshes preferredSize, which the signal timing below is built on.
    if (latency != 0 && latency != info.preferredSize) {
        // The driver takes the engine's latency when it starts: set it, then start afresh.
        if (!SetLatency(latency, &error) || !session.Open(&error) ||
            !session.QueryInfo(&(info = {}), &error)) {
            return Fail("roundtrip", error);
        }
    }
    // The admin command takes zero-based channel numbers, hence input - 1 and output - 1; the
    // loopback is set before the stream starts.
    long irpBuffers = 0;
    std::string text;
    if (!ReadIrpBuffers(&irpBuffers, &error) ||
        !AdminCommand({"sim", "input", std::to_string(input - 1), "loopback", std::to_string(output - 1)},
                      &text, &error)) {
        return Fail("roundtrip", error);
    }

    asio_host::StreamOptions stream;
    stream.inputs = {static_cast<int>(input - 1)};
    stream.outputs = {static_cast<int>(output - 1)};
    // Positions count frames on the stream's own clock: with a 256-frame half the signal starts at
    // frame 4096 and spans 2048 frames.
    const uint64_t half = static_cast<uint64_t>(info.preferredSize);
    const uint64_t sent = kSignalHalf * half;
    const uint64_t length = kSignalHalves * half;
    // -1 until a signal sample is seen; then the frame at which sample 0 came back, stored once.
    std::atomic<int64_t> returned{-1};
    auto process = [&](const Period& period) {
        for (int32_t f = 0; f < period.frames; ++f) {
            const uint64_t frame = period.position + static_cast<uint64_t>(f);
            // Every output frame is written, with silence outside the signal window.
            period.outputs[0][f] = frame >= sent && frame < sent + length ? SignalSample(frame - sent) : 0;
            // The first signal sample that comes back tells the trip, whichever it is.
            const int64_t k = SignalIndex(period.inputs[0][f], length);
            if (returned.load(std::memory_order_relaxed) < 0 && k >= 0) {
                // frame - k maps whichever sample came first back to sample 0: sample 5 seen at
                // frame 5013 stores 5008. The release store pairs with the acquire load after the
                // stream has stopped.
                returned.store(static_cast<int64_t>(frame) - k, std::memory_order_release);
            }
        }
        // The callback's result turns false once the signal is back or once the position reaches
        // kGiveUpHalves halves past the send frame.
        return returned.load(std::memory_order_relaxed) < 0 && period.position < sent + kGiveUpHalves * half;
    };
    if (!session.Start(stream, process, &error)) {
        return Fail("roundtrip", error);
    }
    // Stop runs whether RunStream succeeded or not, so the stream is stopped before any result is
    // reported.
    const bool ran = RunStream(&session, 0, {}, &error);
    session.Stop();
    if (!ran) {
        return Fail("roundtrip", error);
    }
    const int64_t back = returned.load(std::memory_order_acquire);
    if (back < 0) {
        return Fail("roundtrip", "the signal sent on output " + std::to_string(output) +
                                     " did not come back on input " + std::to_string(input));
    }
    // With back 5008 and sent 4096 the trip is 912 frames; the reported driver latencies are only
    // printed beside it, not checked.
    const int64_t measured = back - static_cast<int64_t>(sent);
    const int64_t minimum = MinimumRoundTripFrames(info.preferredSize, irpBuffers, info.rate);
    if (options.Flag("--json")) {
        JsonValue json = JsonValue::Object();
        json.Set("measured_frames", measured);
        json.Set("minimum_frames", minimum);
        json.Set("reported_input_latency", info.inputLatency);
        json.Set("reported_output_latency", info.outputLatency);
        json.Set("rate", info.rate);
        json.Set("latency", info.preferredSize);
        json.Set("irp_buffers", irpBuffers);
        json.Set("output", output);
        json.Set("input", input);
        std::printf("%s\n", wire::WriteJson(json).c_str());
    } else {
        std::printf("output %ld -> input %ld at %.0f Hz, latency %d, irpBuffers %ld\n"
                    "measured_frames          %lld\n"
                    "minimum_frames           %lld\n"
                    "reported_input_latency   %d\n"
                    "reported_output_latency  %d\n",
                    output, input, info.rate, info.preferredSize, irpBuffers,
                    static_cast<long long>(measured), static_cast<long long>(minimum), info.inputLatency,
                    info.outputLatency);
    }
    return kExitSuccess;
}

} // namespace kalix::tool
