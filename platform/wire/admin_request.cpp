/*
 * Turns the words of an admin command into an AdminRequest and back. ParseAdminRequest dispatches
 * on the first word: bare verbs go through ParseBare, plug and unplug read an optional positional
 * device, and the sim verbs build a Words list from which their options are taken out before
 * CheckCount judges the positional words that remain. Each failure writes a message to *error and
 * returns nothing, so no half-filled request leaves the parser. AdminRequestWords writes a request
 * back in one fixed form: --device right after the sub-verb, and a tone's level and a file's
 * channel always spelled out.
 */
#include "platform/wire/admin_request.h"

#include <charconv>
#include <cmath>

namespace kalix::wire {

namespace {

// The whole word must be digits: from_chars accepts no leading '+' or white space, an out-of-range
// value sets result.ec, and the end check refuses trailing text, so "3x" gives nothing.
std::optional<unsigned> ParseIndex(const std::string& word) {
    unsigned value = 0;
    const char* end = word.data() + word.size();
    const auto result = std::from_chars(word.data(), end, value);
    if (word.empty() || result.ec != std::errc() || result.ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Same whole-word rule as ParseIndex. from_chars also reads "inf" and "nan", which isfinite then
// refuses, and a value such as "1e999" fails through result.ec.
std::optional<double> ParseNumber(const std::string& word) {
    double value = 0.0;
    const char* end = word.data() + word.size();
    const auto result = std::from_chars(word.data(), end, value);
    if (word.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string FormatNumber(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Words of one command with its options taken out; options may stand anywhere after the
// verb, as people type them.
class Words {
public:
    // `first` skips the verb words ("sim input" is 2), and `context` prefixes every error this
    // list produces.
    Words(const std::vector<std::string>& words, size_t first, std::string context)
        : context_(std::move(context)) {
        words_.assign(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    }

    // Takes "--name VALUE" out; false with *error when the value is missing or the
    // option is given twice.
    bool TakeOption(const std::string& name, std::optional<std::string>* value, std::string* error) {
        // Every word is scanned, not just the first match, so a second "--name" is reported as
        // given twice. After the erase, --i on a size_t may wrap from 0, and the loop's ++i brings
        // it back to 0.
        for (size_t i = 0; i < words_.size(); ++i) {
            if (words_[i] != name) {
                continue;
            }
            if (value->has_value()) {
                *error = context_ + ": " + name + " is given twice";
                return false;
            }
            if (i + 1 >= words_.size()) {
                *error = context_ + ": " + name + " needs a value";
                return false;
            }
            *value = words_[i + 1];
            words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i),
                         words_.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            --i;
        }
        return true;
    }
    // Unlike TakeOption, this removes every occurrence and accepts repeats without complaint.
    bool TakeFlag(const std::string& name) {
        bool found = false;
        for (size_t i = 0; i < words_.size();) {
            if (words_[i] == name) {
                words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i));
                found = true;
            } else {
                ++i;
            }
        }
        return found;
    }
    // The first word that looks like an option nobody took, for the error.
    const std::string* UnknownOption() const {
        for (const std::string& word : words_) {
            // Only a word starting with two dashes counts as an option, so a negative level such
            // as "-6" stays a positional word.
            if (word.size() > 1 && word[0] == '-' && word[1] == '-') {
                return &word;
            }
        }
        return nullptr;
    }
    const std::vector<std::string>& Rest() const { return words_; }
    const std::string& Context() const { return context_; }

private:
    std::vector<std::string> words_;
    std::string context_;
};

// request.device stays absent when the option is missing. A value that is not a plain unsigned
// index is an error, not a fallback.
bool ParseDeviceOption(Words& words, AdminRequest& request, std::string* error) {
    std::optional<std::string> device;
    if (!words.TakeOption("--device", &device, error)) {
        return false;
    }
    if (device) {
        request.device = ParseIndex(*device);
        if (!request.device) {
            *error = words.Context() + ": --device needs a device index, not \"" + *device + "\"";
            return false;
        }
    }
    return true;
}

bool CheckCount(const Words& words, size_t low, size_t high, const std::string& form, std::string* error) {
    // Unknown options are reported before the count, so "sim capture a.wav --foo" names --foo
    // rather than saying the count is wrong. Call this only after every known option and flag has
    // been taken.
    if (const std::string* option = words.UnknownOption()) {
        *error = words.Context() + ": unknown option " + *option;
        return false;
    }
    const size_t count = words.Rest().size();
    if (count < low || count > high) {
        *error = words.Context() + ": expected " + form;
        return false;
    }
    return true;
}

bool ParseSource(const std::vector<std::string>& rest, Words& words, AdminInputSource& source,
                 std::string* error) {
    // rest[0] is the port and rest[1] the source kind. The caller's CheckCount(2, 4) guarantees at
    // least two words.
    const std::string& kind = rest[1];
    const std::string context = words.Context();
    if (kind == "silence") {
        if (rest.size() != 2) {
            *error = context + ": silence takes nothing more";
            return false;
        }
        source.kind = AdminInputKind::Silence;
        return true;
    }
    if (kind == "tone") {
        if (rest.size() < 3 || rest.size() > 4) {
            *error = context + ": expected N tone FREQ_HZ [LEVEL_DBFS]";
            return false;
        }
        std::optional<double> frequency = ParseNumber(rest[2]);
        if (!frequency || *frequency <= 0.0) {
            *error = context + ": the tone's frequency must be a number above 0 Hz, not \"" + rest[2] + "\"";
            return false;
        }
        source.kind = AdminInputKind::Tone;
        source.frequencyHz = *frequency;
        // Without a fourth word, levelDbfs keeps the struct default of -6. A level of exactly 0 is
        // accepted.
        if (rest.size() == 4) {
            std::optional<double> level = ParseNumber(rest[3]);
            if (!level || *level > 0.0) {
                *error = context + ": the tone's level must be a number of dBFS at most 0, not \"" + rest[3] +
                         "\"";
                return false;
            }
            source.levelDbfs = *level;
        }
        return true;
    }
    if (kind == "file") {
        if (rest.size() != 3) {
            *error = context + ": expected N file PATH [--channel C] [--loop]";
            return false;
        }
        source.kind = AdminInputKind::File;
        source.path = rest[2];
        return true;
    }
    if (kind == "loopback") {
        if (rest.size() != 3) {
            *error = context + ": expected N loopback OUT";
            return false;
        }
        std::optional<unsigned> port = ParseIndex(rest[2]);
        // With 8 output ports, "8" fails and the message shows the range "0..7".
        if (!port || *port >= kAdminOutputPorts) {
            *error = context + ": " + rest[2] + " is not an output port (0.." +
                     std::to_string(kAdminOutputPorts - 1) + ")";
            return false;
        }
        source.kind = AdminInputKind::Loopback;
        source.outputPort = *port;
        return true;
    }
    *error = context + ": unknown source \"" + kind + "\" (tone, file, loopback or silence)";
    return false;
}

std::optional<AdminRequest> ParseSimInput(const std::vector<std::string>& all, std::string* error) {
    Words words(all, 2, "sim input");
    AdminRequest request;
    request.verb = AdminVerb::SimInput;
    std::optional<std::string> channel;
    // Options are removed before counting. For "sim input 3 file a.wav --loop --channel 1", taking
    // --channel leaves [3, file, a.wav, --loop], taking --loop leaves three words, and the count
    // of 3 passes.
    if (!ParseDeviceOption(words, request, error) || !words.TakeOption("--channel", &channel, error)) {
        return std::nullopt;
    }
    const bool loop = words.TakeFlag("--loop");
    if (!CheckCount(words, 2, 4, "N tone|file|loopback|silence ...", error)) {
        return std::nullopt;
    }
    const std::vector<std::string>& rest = words.Rest();
    std::optional<unsigned> port = ParseIndex(rest[0]);
    if (!port || *port >= kAdminInputPorts) {
        *error = "sim input: " + rest[0] + " is not an input port (0.." +
                 std::to_string(kAdminInputPorts - 1) + ")";
        return std::nullopt;
    }
    request.inputPort = *port;
    if (!ParseSource(rest, words, request.source, error)) {
        return std::nullopt;
    }
    // This check comes after ParseSource, because only then is the source kind known.
    if ((channel || loop) && request.source.kind != AdminInputKind::File) {
        *error = "sim input: --channel and --loop belong to a file source";
        return std::nullopt;
    }
    if (channel) {
        std::optional<unsigned> index = ParseIndex(*channel);
        if (!index) {
            *error = "sim input: --channel needs a channel index, not \"" + *channel + "\"";
            return std::nullopt;
        }
        request.source.channel = *index;
    }
    // Assigned for every kind, so loop is false for every source that is not a file.
    request.source.loop = loop;
    return request;
}

std::optional<AdminRequest> ParseSimCapture(const std::vector<std::string>& all, std::string* error) {
    Words words(all, 2, "sim capture");
    AdminRequest request;
    if (!ParseDeviceOption(words, request, error) ||
        !CheckCount(words, 1, 2, "PATH [SECONDS] or stop", error)) {
        return std::nullopt;
    }
    const std::vector<std::string>& rest = words.Rest();
    // A first word of exactly "stop" always means stop, so capturing to a file named plainly
    // "stop" is not possible with that bare word.
    if (rest[0] == "stop") {
        if (rest.size() != 1) {
            *error = "sim capture: stop takes nothing more";
            return std::nullopt;
        }
        request.verb = AdminVerb::SimCaptureStop;
        return request;
    }
    request.verb = AdminVerb::SimCapture;
    request.capturePath = rest[0];
    if (rest.size() == 2) {
        std::optional<double> seconds = ParseNumber(rest[1]);
        // SECONDS must lie in (0, 86400]: "0" and "90000" both fail, and "86400" passes.
        if (!seconds || *seconds <= 0.0 || *seconds > kAdminMaxCaptureSeconds) {
            *error = "sim capture: SECONDS must be a number above 0 and at most " +
                     FormatNumber(kAdminMaxCaptureSeconds) + ", not \"" + rest[1] + "\"";
            return std::nullopt;
        }
        request.captureSeconds = seconds;
    }
    return request;
}

// Callers pass `all` with at least the verb, so all[0] is always there.
std::optional<AdminRequest> ParseBare(AdminVerb verb, const std::vector<std::string>& all,
                                      std::string* error) {
    if (all.size() != 1) {
        *error = all[0] + " takes no arguments";
        return std::nullopt;
    }
    AdminRequest request;
    request.verb = verb;
    return request;
}

} // namespace

// plug and unplug do not use Words, so they accept no --device option: "plug --device 1" has three
// words and fails the at-most-one-DEVICE check.
std::optional<AdminRequest> ParseAdminRequest(const std::vector<std::string>& words, std::string* error) {
    if (words.empty()) {
        *error = "no command given";
        return std::nullopt;
    }
    const std::string& verb = words[0];
    if (verb == "status") {
        return ParseBare(AdminVerb::Status, words, error);
    }
    if (verb == "plug" || verb == "unplug") {
        const AdminVerb parsed = verb == "plug" ? AdminVerb::Plug : AdminVerb::Unplug;
        if (words.size() > 2) {
            *error = verb + ": expected at most one DEVICE";
            return std::nullopt;
        }
        AdminRequest request;
        request.verb = parsed;
        if (words.size() == 2) {
            // Absent means the request carries no device; a word that is not an index is an error
            // rather than being ignored.
            request.device = ParseIndex(words[1]);
            if (!request.device) {
                *error = verb + ": \"" + words[1] + "\" is not a device index";
                return std::nullopt;
            }
        }
        return request;
    }
    if (verb == "sleep") {
        return ParseBare(AdminVerb::Sleep, words, error);
    }
    if (verb == "wake") {
        return ParseBare(AdminVerb::Wake, words, error);
    }
    if (verb == "sim") {
        if (words.size() < 2) {
            *error = "sim: expected input or capture";
            return std::nullopt;
        }
        if (words[1] == "input") {
            return ParseSimInput(words, error);
        }
        if (words[1] == "capture") {
            return ParseSimCapture(words, error);
        }
        *error = "sim: unknown command \"" + words[1] + "\" (input or capture)";
        return std::nullopt;
    }
    *error = "unknown verb \"" + verb + "\"";
    return std::nullopt;
}

// This is the inverse of ParseAdminRequest. plug and unplug give the device as a positional word,
// while the sim verbs give it as "--device D", as each parser expects.
std::vector<std::string> AdminRequestWords(const AdminRequest& request) {
    std::vector<std::string> words;
    const auto addDevice = [&] {
        if (request.device) {
            words.push_back("--device");
            words.push_back(std::to_string(*request.device));
        }
    };
    switch (request.verb) {
    case AdminVerb::Status:
        return {"status"};
    case AdminVerb::Plug:
        words = {"plug"};
        if (request.device) {
            words.push_back(std::to_string(*request.device));
        }
        return words;
    case AdminVerb::Sleep:
        return {"sleep"};
    case AdminVerb::Wake:
        return {"wake"};
    case AdminVerb::Unplug:
        words = {"unplug"};
        if (request.device) {
            words.push_back(std::to_string(*request.device));
        }
        return words;
    case AdminVerb::SimInput: {
        words = {"sim", "input"};
        addDevice();
        words.push_back(std::to_string(request.inputPort));
        const AdminInputSource& source = request.source;
        switch (source.kind) {
        case AdminInputKind::Silence:
            words.push_back("silence");
            break;
        case AdminInputKind::Tone:
            words.push_back("tone");
            words.push_back(FormatNumber(source.frequencyHz));
            // The level is written even when it is the default, so the words read back give the
            // same levelDbfs.
            words.push_back(FormatNumber(source.levelDbfs));
            break;
        case AdminInputKind::File:
            words.push_back("file");
            words.push_back(source.path);
            words.push_back("--channel");
            // The channel is always written, even when it is 0; parsing "--channel 0" gives the
            // same value as leaving it out.
            words.push_back(std::to_string(source.channel));
            if (source.loop) {
                words.push_back("--loop");
            }
            break;
        case AdminInputKind::Loopback:
            words.push_back("loopback");
            words.push_back(std::to_string(source.outputPort));
            break;
        }
        return words;
    }
    case AdminVerb::SimCapture:
        words = {"sim", "capture"};
        addDevice();
        words.push_back(request.capturePath);
        if (request.captureSeconds) {
            words.push_back(FormatNumber(*request.captureSeconds));
        }
        return words;
    case AdminVerb::SimCaptureStop:
        words = {"sim", "capture"};
        addDevice();
        words.push_back("stop");
        return words;
    }
    // Reached only for a verb value outside the enum; it returns whatever words were collected,
    // possibly none.
    return words;
}

} // namespace kalix::wire
