// The one kalix16d of a state folder: kalix16d.lock (held with flock for the daemon's
// life, so a second daemon on the same folder is refused) and kalix16d.pid.
//
// Called by the daemon's controlling thread.
#pragma once

#include <memory>
#include <string>

#include "platform/wire/daemon_socket.h"
#include "platform/wire/state_folder.h"

namespace kalix::host::daemon {

class DaemonInstance {
public:
    // Creates the folder when missing (mode 0700) and takes its lock. Null with *error:
    // "another kalix16d runs on <folder> (pid N)" when the lock is held, or the cause
    // when the folder or the lock file cannot be made.
    static std::unique_ptr<DaemonInstance> Claim(const std::string& folder, std::string* error);
    // Removes the pid file (when written) and lets the lock go.
    ~DaemonInstance();
    DaemonInstance(const DaemonInstance&) = delete;
    DaemonInstance& operator=(const DaemonInstance&) = delete;

    // Writes this process's id to kalix16d.pid. False with *error.
    bool WritePid(std::string* error);

    std::string SocketPath() const { return KxDaemonSocketPathIn(folder_); }
    std::string PidPath() const { return folder_ + "/kalix16d.pid"; }

private:
    DaemonInstance(std::string folder, wire::UniqueFd lock)
        : folder_(std::move(folder)), lock_(std::move(lock)) {}

    std::string folder_;
    wire::UniqueFd lock_;
    bool pidWritten_ = false;
};

} // namespace kalix::host::daemon
