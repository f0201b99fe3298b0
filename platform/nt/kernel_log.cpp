/*
 * Keeps the kernel log: each line goes to kernel.log in the state folder, optionally to stderr,
 * and into an in-memory view of at most 65536 lines that tests search. LogOpen and LogClose
 * bracket one kernel's life, while LogText, its bugcheck variant and KxKernelLog append under a
 * single mutex, stamping lines with the kernel clock. The view is emptied when a log opens rather
 * than when it closes. When no kernel is published, appended lines reach only the view.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/nt/kernel_internal.h"

namespace {

constexpr size_t kMaxViewLines = 65536;

std::mutex g_logMutex;
std::deque<std::string> g_lines; // kept after shutdown so tests can read the final report

// Splits without copying; the views point into `text`, which must outlive them. A trailing newline
// adds no empty piece, "a\n\nb" gives "a", "" and "b", and empty text gives no pieces.
std::deque<std::string_view> SplitLines(const std::string& text) {
    std::deque<std::string_view> pieces;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            pieces.push_back(rest);
            break;
        }
        pieces.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return pieces;
}

// With g_logMutex held.
void AppendLocked(kalix::nt::Kernel* kernel, const char* origin, const char* level, const std::string& text) {
    // ClockNow counts 100 ns units, so 25,000,000 becomes 2.5 seconds; with no kernel the stamp is
    // 0.
    const double seconds = kernel != nullptr ? static_cast<double>(kalix::nt::ClockNow()) / 1e7 : 0.0;
    for (std::string_view line : SplitLines(text)) {
        if (kernel != nullptr && kernel->logFile != nullptr) {
            std::fprintf(kernel->logFile, "[%12.6f] %-5s %s: %.*s\n", seconds, level, origin,
                         static_cast<int>(line.size()), line.data());
        }
        if (kernel != nullptr && kernel->config.echoLogToStderr) {
            std::fprintf(stderr, "[kernel] %s: %.*s\n", origin, static_cast<int>(line.size()), line.data());
        }
        g_lines.emplace_back(line);
        // Trimmed per line rather than per call, so one long multi-line text cannot push the view
        // past its cap.
        if (g_lines.size() > kMaxViewLines) {
            g_lines.pop_front();
        }
    }
    // Flushed once per call, so a reader of the file sees every line as soon as the call returns.
    if (kernel != nullptr && kernel->logFile != nullptr) {
        std::fflush(kernel->logFile);
    }
}

} // namespace

namespace kalix::nt {

bool LogOpen(Kernel& kernel, const std::string& folder, std::string& error) {
    const std::string path = folder + "/kernel.log";
    // Never through a link planted at the path.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // On fdopen failure the descriptor is closed here, since no FILE owns it.
    kernel.logFile = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (kernel.logFile == nullptr) {
        // errno is saved first because close may overwrite it before strerror reads it.
        const int cause = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = cause;
        error = "cannot write the kernel log \"" + path + "\" in the state folder \"" + folder +
                "\": " + std::strerror(errno);
        return false;
    }
    std::lock_guard lock(g_logMutex);
    // A new kernel starts with an empty view, dropping the previous kernel's lines.
    g_lines.clear();
    return true;
}

void LogClose(Kernel& kernel) {
    std::lock_guard lock(g_logMutex);
    if (kernel.logFile != nullptr) {
        // Closed under the log mutex, so no concurrent append writes to the FILE while it closes.
        std::fclose(kernel.logFile);
        kernel.logFile = nullptr;
    }
}

void LogText(const char* origin, const char* level, const std::string& text) {
    std::lock_guard lock(g_logMutex);
    // The kernel is loaded on every call; with none running, the line still reaches the view but
    // neither the file nor stderr.
    AppendLocked(g_kernel.load(), origin, level, text);
}

void LogTextFromBugCheck(const std::string& text) {
    // The faulting thread may hold the log lock itself; the report is on stderr anyway.
    std::unique_lock lock(g_logMutex, std::try_to_lock);
    // When the lock is busy, the line is dropped from both the file and the view.
    if (lock.owns_lock()) {
        AppendLocked(g_kernel.load(), "kernel", "FATAL", text);
    }
}

} // namespace kalix::nt

std::vector<std::string> KxKernelLogLines() {
    std::lock_guard lock(g_logMutex);
    // Copied under the lock, so the caller gets a snapshot that later appends do not disturb.
    return {g_lines.begin(), g_lines.end()};
}

bool KxKernelLogContains(std::string_view text) {
    std::lock_guard lock(g_logMutex);
    for (const std::string& line : g_lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void KxKernelLog(const std::string& line) {
    // Unlike LogText, this public entry requires a running kernel.
    kalix::nt::RequireKernel("KxKernelLog");
    kalix::nt::LogText("kernel", "INFO", line);
}
