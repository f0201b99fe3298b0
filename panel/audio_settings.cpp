/*
 * Runs the kalix16 helper with `wave list` and collects what it prints. The helper's path comes
 * from the given folder or from the folder of the running executable. Its stdout and stderr share
 * one pipe, which the parent drains up to a byte limit before reaping the child with waitpid. The
 * exit status then decides `available`.
 */
#include "panel/audio_settings.h"

#include "panel/panel_identifiers.h"
#include "platform/text/utf.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

// The child gets the panel's own environment through this.
extern char** environ;

namespace kalix::panel {

namespace {

// The note appended to cut output spells out this same number, so the two go together.
constexpr std::size_t kOutputLimit = 8192;

std::string OwnFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // Falls back to the current directory when /proc/self/exe cannot be read.
    return error ? std::string(".") : self.parent_path().string();
}

} // namespace

AudioSettingsReport ReadAudioSettings(const std::string& folder) {
    AudioSettingsReport report;
    const std::string program = (folder.empty() ? OwnFolder() : folder) + "/kalix16";
    if (access(program.c_str(), X_OK) != 0) {
        report.text = kNoAudioSettings;
        return report;
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        report.text = u"Windows Audio Settings: cannot start kalix16 (no pipe).";
        return report;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    // The child must not hold the read end, and the parent closes its write end right after
    // spawning; otherwise read would never see end of file.
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::string path = program;
    std::string wave = "wave";
    std::string list = "list";
    // argv needs mutable char pointers, hence the local string copies.
    char* argv[] = {path.data(), wave.data(), list.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        report.text = u"Windows Audio Settings: cannot start " + KxUtf8ToUtf16Lossy(program) + u".";
        return report;
    }
    std::string output;
    bool cut = false;
    std::array<char, 1024> chunk{};
    for (;;) {
        const ssize_t got = read(pipeEnds[0], chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // Past the limit the loop keeps reading and discarding, so the child never blocks on a
        // full pipe. E.g. with 8000 bytes kept and 1024 read, room is 192: 192 are appended and
        // cut becomes true.
        const std::size_t room = kOutputLimit - std::min(kOutputLimit, output.size());
        cut = cut || static_cast<std::size_t>(got) > room;
        output.append(chunk.data(), std::min(room, static_cast<std::size_t>(got)));
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit with status 0 counts as available.
    report.available = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    report.text = KxUtf8ToUtf16Lossy(output);
    if (cut) {
        report.text += u"\n(output cut after 8192 bytes)";
    }
    if (!report.available) {
        report.text = u"kalix16 wave list did not succeed:\n" + report.text;
    }
    return report;
}

} // namespace kalix::panel
