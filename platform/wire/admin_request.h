// The words of an admin command (host/admin_commands.h) and what they ask for, parsed in
// one place: the kalix16 tool checks a command line with it before it reaches the daemon
// (a usage error never needs the machine), and the machine parses the words it receives
// with it again (the channel is a boundary; it trusts nothing).
//
//   status
//   plug [DEVICE]
//   unplug [DEVICE]
//   sleep | wake
//   sim input [--device D] N tone FREQ_HZ [LEVEL_DBFS]
//   sim input [--device D] N file PATH [--channel C] [--loop]
//   sim input [--device D] N loopback OUT
//   sim input [--device D] N silence
//   sim capture [--device D] PATH [SECONDS]
//   sim capture [--device D] stop
//
// DEVICE and D are device indexes; absent, the command acts on the one device that is
// plugged in (plug without DEVICE adds a new unit; with it, plugs that unplugged unit
// back). N is an input port 0..15, OUT an output port 0..7; a tone's frequency is above
// 0 Hz and its level at most 0 dBFS (default -6); SECONDS lies in (0, 86400].
// PATH is passed as given: the tool makes it absolute before sending it.
//
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalix::wire {

// Reply statuses of RunAdminCommand.
inline constexpr int kAdminSucceeded = 0;
inline constexpr int kAdminFailed = 1;     // the command was understood and could not be done
inline constexpr int kAdminBadCommand = 2; // the words do not form a command (usage)

inline constexpr unsigned kAdminInputPorts = 16;
inline constexpr unsigned kAdminOutputPorts = 8;
inline constexpr double kAdminDefaultToneLevelDbfs = -6.0;
inline constexpr double kAdminMaxCaptureSeconds = 86400.0;

enum class AdminVerb { Status, Plug, Unplug, Sleep, Wake, SimInput, SimCapture, SimCaptureStop };

enum class AdminInputKind { Silence, Tone, File, Loopback };

struct AdminInputSource {
    AdminInputKind kind = AdminInputKind::Silence;
    double frequencyHz = 0.0;                      // Tone
    double levelDbfs = kAdminDefaultToneLevelDbfs; // Tone
    std::string path;                              // File
    unsigned channel = 0;                          // File
    bool loop = false;                             // File
    unsigned outputPort = 0;                       // Loopback
};

struct AdminRequest {
    AdminVerb verb = AdminVerb::Status;
    std::optional<unsigned> device;       // Plug, Unplug and the sim verbs; absent: see above
    unsigned inputPort = 0;               // SimInput
    AdminInputSource source;              // SimInput
    std::string capturePath;              // SimCapture
    std::optional<double> captureSeconds; // SimCapture; absent: until "sim capture stop"
};

// The request the words ask for, or nothing with *error saying what is wrong ("unknown
// verb frob", "sim input: 16 is not an input port (0..15)", ...).
std::optional<AdminRequest> ParseAdminRequest(const std::vector<std::string>& words, std::string* error);

// The words of a request, in the form ParseAdminRequest reads back into the same request.
std::vector<std::string> AdminRequestWords(const AdminRequest& request);

} // namespace kalix::wire
