// kalix16: the command for people running the simulated Kalix16 machine. It starts and
// stops kalix16d, asks it for what only the machine knows over its admin channel, and
// reads what the driver offers (levels, driver version) through device I/O, as any
// program of the system would.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/daemon_admin.h"
#include "platform/wire/admin_json.h"
#include "platform/wire/admin_request.h"
#include "platform/wire/state_folder.h"
#include "tools/kalix16/asio_commands.h"
#include "tools/kalix16/daemon_control.h"
#include "tools/kalix16/status_report.h"
#include "tools/kalix16/usage_text.h"
#include "tools/kalix16/wave_command.h"

namespace {

using kalix::wire::JsonValue;

// Exit statuses: 0 success, 1 a failure already printed, 2 a usage error shown with usage text.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// How often WaitForRecording asks the daemon for status.
constexpr auto kRecordingPoll = std::chrono::milliseconds(100);
// Slack added to a recording's wait on top of twice its length.
constexpr double kRecordingGraceSeconds = 10.0;

// Prints to stderr with the tool's prefix and gives the failure status for the caller to return.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kalix16: %s\n", message.c_str());
    return kExitFailure;
}

// The message comes first, then the command whose usage follows; an empty or unknown command gets
// the pointer to "kalix16 --help" instead.
int UsageError(const std::string& message, const std::string& command) {
    std::fprintf(stderr, "kalix16: %s\n", message.c_str());
    const std::string usage = kalix::tool::CommandUsage(command);
    if (!usage.empty()) {
        std::fputs(usage.c_str(), stderr);
    } else {
        std::fputs("run \"kalix16 --help\" for the commands\n", stderr);
    }
    return kExitUsage;
}

// Sends an admin command. Returns an exit status: on success *text holds the reply; on
// failure the message has been printed.
int Admin(const std::vector<std::string>& words, std::string* text, const std::string& command) {
    int status = 0;
    std::string error;
    if (!KxDaemonAdminCommand(words, &status, text, &error)) {
        // When the command cannot be sent, a missing socket gets the hint to run "kalix16 up";
        // otherwise the transport's own error is shown.
        if (!kalix::tool::DaemonSocketExists()) {
            return Fail("kalix16d is not running (state folder " + KxStateFolder() +
                        "); start it with \"kalix16 up\"");
        }
        return Fail(error);
    }
    if (status == kalix::wire::kAdminSucceeded) {
        return kExitSuccess;
    }
    // A rejected command counts as a usage error: the reply is shown with the command's usage and
    // exit status 2.
    if (status == kalix::wire::kAdminBadCommand) {
        return UsageError(*text, command);
    }
    return Fail(*text);
}

int FetchStatus(JsonValue* status) {
    std::string text;
    if (const int exit = Admin({"status"}, &text, "status"); exit != kExitSuccess) {
        return exit;
    }
    std::string error;
    std::optional<JsonValue> parsed = kalix::wire::ParseJson(text, &error);
    // Anything but a JSON object fails, since callers look members up by name.
    if (!parsed || !parsed->IsObject()) {
        return Fail("kalix16d's status is not a JSON object: " +
                    (parsed ? std::string("another value") : error));
    }
    *status = std::move(*parsed);
    return kExitSuccess;
}

bool ParseCount(const std::string& text, int low, int high, int* value) {
    try {
        size_t used = 0;
        // std::stoi throws on text with no number or outside int's range; `used` rejects trailing
        // text, so "3x" fails while "3" passes.
        const int parsed = std::stoi(text, &used);
        if (used != text.size() || parsed < low || parsed > high) {
            return false;
        }
        *value = parsed;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int Up(const std::vector<std::string>& args) {
    kalix::tool::DaemonLaunch launch;
    launch.stateFolder = KxStateFolder();
    // Options come in pairs, option then value; a repeated option overrides the earlier value.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option != "--devices" && option != "--pacing") {
            return UsageError("up: unknown argument " + option, "up");
        }
        if (i + 1 >= args.size()) {
            return UsageError("up: " + option + " needs a value", "up");
        }
        const std::string& value = args[++i];
        if (option == "--devices" && !ParseCount(value, 0, 8, &launch.devices)) {
            return UsageError("up: --devices takes 0 to 8, not \"" + value + "\"", "up");
        }
        if (option == "--pacing") {
            if (value != "realtime" && value != "fast") {
                return UsageError("up: --pacing takes realtime or fast, not \"" + value + "\"", "up");
            }
            launch.pacing = value;
        }
    }
    std::string message;
    const kalix::tool::DaemonOutcome outcome = kalix::tool::StartDaemon(launch, &message);
    // AlreadyThere counts as success: its message is printed and the exit status is 0.
    if (outcome == kalix::tool::DaemonOutcome::Failed) {
        return Fail(message);
    }
    std::printf("%s\n", message.c_str());
    return kExitSuccess;
}

int Down(const std::vector<std::string>& args) {
    if (!args.empty()) {
        return UsageError("down takes no arguments", "down");
    }
    std::string message;
    // Only Done succeeds.
    if (kalix::tool::StopDaemon(&message) != kalix::tool::DaemonOutcome::Done) {
        return Fail(message);
    }
    std::printf("%s\n", message.c_str());
    return kExitSuccess;
}

int Status(const std::vector<std::string>& args) {
    bool json = false;
    // --json is the only argument accepted, any number of times.
    for (const std::string& arg : args) {
        if (arg != "--json") {
            return UsageError("status: unknown argument " + arg, "status");
        }
        json = true;
    }
    JsonValue status;
    if (const int exit = FetchStatus(&status); exit != kExitSuccess) {
        return exit;
    }
    // The status goes through AddDeviceReports before printing, so the JSON and the text both show
    // what it adds.
    kalix::tool::AddDeviceReports(status);
    if (json) {
        std::printf("%s\n", kalix::wire::WriteJson(status).c_str());
    } else {
        std::fputs(kalix::tool::FormatStatusText(status).c_str(), stdout);
    }
    return kExitSuccess;
}

// Finds the device whose recording object names `path` and writes its "index" to *device for the
// stop command; entries without an index or a path are passed over.
const JsonValue* FindRecording(const JsonValue& status, const std::string& path, int* device) {
    const JsonValue* devices = status.Find("devices");
    if (devices == nullptr) {
        return nullptr;
    }
    for (const JsonValue& entry : devices->Items()) {
        const JsonValue* recording = entry.Find("recording");
        const JsonValue* index = entry.Find("index");
        if (recording != nullptr && recording->IsObject() && index != nullptr &&
            recording->Find("path") != nullptr && recording->Find("path")->AsString() == path) {
            *device = static_cast<int>(index->AsNumber());
            return recording;
        }
    }
    return nullptr;
}

// A recording of a given length: waits (bounded) until the machine has finished it, then
// takes it off the device.
int WaitForRecording(const std::string& path, double seconds) {
    // A 5 s recording waits at most 5 x 2 + 10 = 20 s.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(seconds * 2 + kRecordingGraceSeconds);
    for (;;) {
        JsonValue status;
        if (const int exit = FetchStatus(&status); exit != kExitSuccess) {
            return exit;
        }
        int device = 0;
        const JsonValue* recording = FindRecording(status, path, &device);
        // If the recording has gone from the status, another command stopped it before it
        // finished.
        if (recording == nullptr) {
            return Fail("the recording to " + path + " was ended by someone else");
        }
        if (const JsonValue* error = recording->Find("error"); error != nullptr && error->IsString()) {
            return Fail("recording to " + path + " failed: " + error->AsString());
        }
        // A finished capture is stopped explicitly on its device, and the daemon's reply is
        // printed.
        if (const JsonValue* finished = recording->Find("finished");
            finished != nullptr && finished->AsBool()) {
            std::string text;
            const std::vector<std::string> stop = {"sim", "capture", "--device", std::to_string(device),
                                                   "stop"};
            if (const int exit = Admin(stop, &text, "sim"); exit != kExitSuccess) {
                return exit;
            }
            std::printf("%s\n", text.c_str());
            return kExitSuccess;
        }
        // The deadline is checked only after error and finish, so a recording that finished just
        // in time is still taken.
        if (std::chrono::steady_clock::now() >= deadline) {
            const JsonValue* frames = recording->Find("frames");
            return Fail("the recording to " + path + " did not finish in time (" +
                        std::to_string(frames != nullptr ? static_cast<long long>(frames->AsNumber()) : 0) +
                        " frames so far; is the device streaming?)");
        }
        std::this_thread::sleep_for(kRecordingPoll);
    }
}

int Forward(const std::vector<std::string>& words) {
    std::string error;
    std::optional<kalix::wire::AdminRequest> request = kalix::wire::ParseAdminRequest(words, &error);
    if (!request) {
        // words[0] is the command, so a parse error shows that command's usage; Run always puts it
        // first.
        return UsageError(error, words[0]);
    }
    // The daemon has a working folder of its own: paths go out absolute.
    std::error_code ec;
    // Only a file input and a capture carry paths; ec stays clear for every other verb.
    if (request->verb == kalix::wire::AdminVerb::SimInput &&
        request->source.kind == kalix::wire::AdminInputKind::File) {
        request->source.path = std::filesystem::absolute(request->source.path, ec).string();
    }
    if (request->verb == kalix::wire::AdminVerb::SimCapture) {
        request->capturePath = std::filesystem::absolute(request->capturePath, ec).string();
    }
    if (ec) {
        return Fail("cannot make the path absolute: " + ec.message());
    }
    std::string text;
    if (const int exit = Admin(kalix::wire::AdminRequestWords(*request), &text, words[0]);
        exit != kExitSuccess) {
        return exit;
    }
    std::printf("%s\n", text.c_str());
    // Flushed so the reply shows before a possibly long wait for the recording.
    std::fflush(stdout);
    // Only a capture given a length is waited for; otherwise the tool returns after printing the
    // reply.
    if (request->verb == kalix::wire::AdminVerb::SimCapture && request->captureSeconds) {
        return WaitForRecording(request->capturePath, *request->captureSeconds);
    }
    return kExitSuccess;
}

bool IsHelp(const std::string& arg) {
    return arg == "-h" || arg == "--help";
}

int Run(const std::vector<std::string>& args) {
    size_t i = 0;
    // Global options come before the command, and the first word not starting with '-' is the
    // command; --state may repeat, the last winning, and -h or --help prints the overview at once.
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        if (IsHelp(args[i])) {
            std::fputs(kalix::tool::OverviewText(KxStateFolder()).c_str(), stdout);
            return kExitSuccess;
        }
        if (args[i] != "--state") {
            return UsageError("unknown option " + args[i], "");
        }
        // An empty folder name is refused rather than made absolute as the working folder.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            return UsageError("--state needs a folder", "");
        }
        std::error_code ec;
        // Set before any command runs, so every later KxStateFolder call, such as Up's, sees it.
        KxSetStateFolder(std::filesystem::absolute(args[++i], ec).string());
        if (ec) {
            return Fail("cannot make the state folder's path absolute: " + ec.message());
        }
    }
    if (i >= args.size()) {
        return UsageError("no command given", "");
    }
    const std::string command = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (command == "help") {
        if (rest.empty()) {
            std::fputs(kalix::tool::OverviewText(KxStateFolder()).c_str(), stdout);
            return kExitSuccess;
        }
        const std::string usage = kalix::tool::CommandUsage(rest[0]);
        if (rest.size() > 1 || usage.empty()) {
            return UsageError("help: no command \"" + rest[0] + "\"", "help");
        }
        std::fputs(usage.c_str(), stdout);
        return kExitSuccess;
    }
    // A command is known when it has usage text, so an unknown one is refused before dispatch.
    if (kalix::tool::CommandUsage(command).empty()) {
        return UsageError("unknown command \"" + command + "\"", "");
    }
    // A -h or --help anywhere after the command prints that command's usage instead of running it,
    // even where it would be an option's value.
    for (const std::string& arg : rest) {
        if (IsHelp(arg)) {
            std::fputs(kalix::tool::CommandUsage(command).c_str(), stdout);
            return kExitSuccess;
        }
    }
    if (command == "up") {
        return Up(rest);
    }
    if (command == "down") {
        return Down(rest);
    }
    if (command == "status") {
        return Status(rest);
    }
    if (command == "asio") {
        return kalix::tool::RunAsioCommand(rest);
    }
    if (command == "wave") {
        return kalix::tool::RunWaveCommand(rest);
    }
    // Every other known command goes to the daemon as words, with the command first.
    std::vector<std::string> words = {command};
    words.insert(words.end(), rest.begin(), rest.end());
    return Forward(words);
}

} // namespace

int main(int argc, char** argv) {
    // argv[0], the program's name, is left out.
    return Run(std::vector<std::string>(argv + 1, argv + argc));
}
