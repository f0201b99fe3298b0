#include "host/daemon/daemon_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kalix::host::daemon {

std::unique_ptr<DaemonInstance> DaemonInstance::Claim(const std::string& folder, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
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
        fs::permissions(folder, fs::perms::owner_all, ec);
    }
    const std::string path = folder + "/kalix16d.lock";
    wire::UniqueFd lock(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.Valid()) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    int locked;
    do {
        locked = flock(lock.Get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno != EWOULDBLOCK) {
            *error = "cannot lock " + path + ": " + std::strerror(errno);
            return nullptr;
        }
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
    std::ofstream file(path, std::ios::trunc);
    file << getpid() << "\n";
    file.close();
    if (!file) {
        *error = "cannot write " + path;
        return false;
    }
    pidWritten_ = true;
    return true;
}

} // namespace kalix::host::daemon
