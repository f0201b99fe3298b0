// What the "kalix16 asio" commands share: GNU-style options, one-line errors, Ctrl-C,
// and running a stream until the host is done.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/kalix16/asio_host.h"

namespace kalix::tool::asio_command {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Ctrl-C and SIGTERM end the stream at the next poll, so the driver is stopped, its
// buffers disposed of and released like at a normal end.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// "kalix16: asio COMMAND: message" on standard error; the exit status.
int Fail(const std::string& command, const std::string& message);
// The same with the usage after it.
int UsageError(const std::string& command, const std::string& message);

// The command's options, GNU style: "--name VALUE" or "--name=VALUE", flags bare.
struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flags;

    const std::string* Value(const std::string& name) const;
    bool Flag(const std::string& name) const;
};

bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& bare, Options* options, std::string* error);
// A positive number of seconds up to a day.
bool ParseSeconds(const std::string& text, double* seconds);
// An integer in low..high, the whole text.
bool ParseInteger(const std::string& text, long low, long high, long* value);

// Opens the driver, with the daemon's absence told as such.
bool OpenDriver(asio_host::AsioSession* session, std::string* error);

// Streams until the host is done (then a few periods of silence so the last samples
// leave the device) or interrupted; progress on standard error when it is a terminal.
// False with *error when the driver stops delivering periods.
bool RunStream(asio_host::AsioSession* session, int32_t outputLatency,
               const std::function<std::string()>& progress, std::string* error);

} // namespace kalix::tool::asio_command
