/*
 * Shared plumbing for the asio subcommands. It covers a guard that turns SIGINT and SIGTERM into a
 * flag, error printers that return the exit status, GNU-style option parsing, number parsing and a
 * stream loop. RunStream polls an AsioSession until it is done, interrupted or stalled. The
 * interrupt flag is shared: it is set by the handler InterruptGuard installs and read by
 * RunStream. An InterruptGuard must therefore be alive while RunStream runs; otherwise Ctrl-C
 * keeps its previous handling instead of ending the loop.
 */
#include "tools/kalix16/asio_command_support.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "tools/kalix16/daemon_control.h"
#include "tools/kalix16/usage_text.h"

namespace kalix::tool::asio_command {
namespace {

// How often RunStream wakes to check the switch count, the interrupt flag and the progress.
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// Only a hung driver runs into it: the first switch comes within a few periods.
constexpr auto kNoSwitchesGuard = std::chrono::seconds(10);
// Periods of silence after the last sample so it leaves the device before the stop.
constexpr int kTailPeriods = 4;
// The upper bound ParseSeconds accepts: a day.
constexpr double kMaxSeconds = 24 * 3600.0;

// Lock-free, as checked below, so storing into it from a signal handler is allowed.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Only sets the flag; the loop acts on it at its next poll.
extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
}

} // namespace

struct InterruptGuard::Saved {
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
};

InterruptGuard::InterruptGuard() : saved_(std::make_unique<Saved>()) {
    // Cleared so an interrupt left over from an earlier guard does not end the new stream at once.
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    // The previous actions are saved so that the destructor can put them back.
    sigaction(SIGINT, &action, &saved_->oldInt);
    sigaction(SIGTERM, &action, &saved_->oldTerm);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &saved_->oldInt, nullptr);
    sigaction(SIGTERM, &saved_->oldTerm, nullptr);
}

int Fail(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "kalix16: asio %s: %s\n", command.c_str(), message.c_str());
    return kExitFailure;
}

int UsageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "kalix16: asio %s: %s\n", command.c_str(), message.c_str());
    std::fputs(CommandUsage("asio").c_str(), stderr);
    return kExitUsage;
}

// Linear search that returns the first match; ParseOptions refuses repeated valued options, so
// there is at most one.
const std::string* Options::Value(const std::string& name) const {
    for (const auto& [key, value] : values) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

bool Options::Flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

// Arguments without "--", including "-x", are positional. The name is the text before "=". A
// valued option takes "--name=V", where "--name=" gives an empty value, or the next argument even
// if it starts with "--". A flag written with "=" counts as unknown, while a repeated flag is
// simply added again.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& bare, Options* options, std::string* error) {
    auto known = [](const std::vector<std::string>& names, const std::string& name) {
        for (const std::string& n : names) {
            if (n == name) {
                return true;
            }
        }
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) {
            options->positional.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (known(valued, name)) {
            if (options->Value(name) != nullptr) {
                *error = name + " is given twice";
                return false;
            }
            if (equals != std::string::npos) {
                options->values.emplace_back(name, arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                options->values.emplace_back(name, args[++i]);
            } else {
                *error = name + " needs a value";
                return false;
            }
        } else if (known(bare, name) && equals == std::string::npos) {
            options->flags.push_back(name);
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

// The whole text must be consumed: "12x" leaves used at 2 of 3 and fails. std::stol throws on no
// digits or overflow, and that also returns false.
bool ParseInteger(const std::string& text, long low, long high, long* value) {
    try {
        size_t used = 0;
        const long parsed = std::stol(text, &used);
        if (used != text.size() || parsed < low || parsed > high) {
            return false;
        }
        *value = parsed;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ParseSeconds(const std::string& text, double* seconds) {
    try {
        size_t used = 0;
        const double value = std::stod(text, &used);
        // !(value > 0.0) rejects NaN as well as zero and negatives, and "inf" fails the
        // kMaxSeconds bound. For example "0.5" is accepted and "nan" is not.
        if (used != text.size() || !(value > 0.0) || value > kMaxSeconds) {
            return false;
        }
        *seconds = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool OpenDriver(asio_host::AsioSession* session, std::string* error) {
    // Checked first so a missing daemon gets its own message instead of whatever Open would
    // report.
    if (!DaemonSocketExists()) {
        *error = "kalix16d is not running; start it with \"kalix16 up\"";
        return false;
    }
    return session->Open(error);
}

bool RunStream(asio_host::AsioSession* session, int32_t outputLatency,
               const std::function<std::string()>& progress, std::string* error) {
    // Progress is only drawn when standard error is a terminal and a progress function was given.
    const bool terminal = isatty(STDERR_FILENO) != 0 && progress;
    auto lastSwitch = std::chrono::steady_clock::now();
    auto lastProgress = lastSwitch;
    uint64_t seen = 0;
    std::optional<uint64_t> tailEnd;
    // Tail periods are kTailPeriods plus the output latency in whole buffers. A latency of 1024
    // frames with 256-frame buffers gives 4 + 4 = 8. The max with 1 guards against a zero buffer
    // size.
    const uint64_t tail =
        static_cast<uint64_t>(kTailPeriods + outputLatency / std::max<int32_t>(session->BufferSize(), 1));
    while (!g_interrupted.load()) {
        std::this_thread::sleep_for(kPoll);
        const auto now = std::chrono::steady_clock::now();
        const uint64_t switches = session->Switches();
        if (switches != seen) {
            seen = switches;
            lastSwitch = now;
        } else if (now - lastSwitch > kNoSwitchesGuard) {
            *error =
                "the driver delivered no buffer switch for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kNoSwitchesGuard).count()) +
                " s";
            return false;
        }
        // The end is fixed once, at the switch count when Done is first seen, and the loop leaves
        // once the count reaches it.
        if (session->Done() && !tailEnd) {
            tailEnd = switches + tail;
        }
        if (tailEnd && switches >= *tailEnd) {
            break;
        }
        if (terminal && now - lastProgress >= kProgressEvery) {
            // The carriage return rewrites the same terminal line each time.
            std::fprintf(stderr, "\r%s ", progress().c_str());
            lastProgress = now;
        }
    }
    if (terminal) {
        std::fprintf(stderr, "\r%s\n", progress().c_str());
    }
    // An interrupt also lands here and counts as success; only a stalled driver returns false.
    return true;
}

} // namespace kalix::tool::asio_command
