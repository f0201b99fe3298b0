/*
 * Claims a state folder for one daemon. Claim creates the folder if needed, has it checked, and
 * holds an exclusive flock on kalix16d.lock for the object's lifetime. WritePid then records the
 * process id in a freshly created file, and the destructor removes that file only after WritePid
 * succeeded.
 */
#include "host/daemon/daemon_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/wire/state_folder.h"

namespace kalix::host::daemon {

std::unique_ptr<DaemonInstance> DaemonInstance::Claim(const std::string& folder, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An empty folder is refused before any filesystem call.
    if (folder.empty()) {
        *error = "no state folder given";
        return nullptr;
    }
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            *error = "cannot create state folder " + folder + ": " + ec.message();
            return nullptr;
        }
        // The mode is set only on a folder made here; an existing folder is left to
        // KxCheckStateFolder.
        fs::permissions(folder, fs::perms::owner_all, ec);
    }
    // Files of a daemon running as root are made here: another user must not be able to
    // plant links or a socket of their own.
    if (!KxCheckStateFolder(folder, error)) {
        return nullptr;
    }
    const std::string path = folder + "/kalix16d.lock";
    // O_NOFOLLOW makes the open fail when the path is a symbolic link.
    wire::UniqueFd lock(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.Valid()) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    int locked;
    do {
        // LOCK_NB fails at once with EWOULDBLOCK when another process holds the lock, instead of
        // waiting. EINTR is retried.
        locked = flock(lock.Get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno != EWOULDBLOCK) {
            *error = "cannot lock " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        // The pid file is read only for the message, and a missing or empty file leaves the pid
        // out.
        std::ifstream pidFile(folder + "/kalix16d.pid");
        std::string pid;
        std::getline(pidFile, pid);
        *error = "another kalix16d runs on " + folder + (pid.empty() ? "" : " (pid " + pid + ")");
        return nullptr;
    }
    return std::unique_ptr<DaemonInstance>(new DaemonInstance(folder, std::move(lock)));
}

DaemonInstance::~DaemonInstance() {
    if (pidWritten_) {
        unlink(PidPath().c_str());
    }
}

bool DaemonInstance::WritePid(std::string* error) {
    const std::string path = PidPath();
    // Made afresh (never written through whatever stands at the path); the lock held
    // means no other daemon owns the old one.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot replace " + path + ": " + std::strerror(errno);
        return false;
    }
    // O_EXCL fails if anything appeared at the path after the unlink.
    wire::UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.Valid()) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    // A short write counts as a failure.
    if (write(file.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    pidWritten_ = true;
    return true;
}

} // namespace kalix::host::daemon
