/*
 * Works out the state folder and checks it. A process-wide override, read and written under one
 * mutex, wins over the environment when it is not empty. KxDaemonSocketPath builds on
 * KxStateFolder, and KxCheckStateFolder stats a folder to decide whether to trust it.
 */
#include "platform/wire/state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The process's own choice, as SetCurrentDirectory would be: one per process.
std::mutex g_folderMutex;
// Empty means no override, so KxSetStateFolder("") brings back the environment's choice.
std::string g_folderOverride;

// An empty variable counts as unset. Without HOME the result is relative:
// "./.local/state/kalix16".
std::string EnvironmentStateFolder() {
    if (const char* chosen = std::getenv("KALIX16_STATE"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/kalix16";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/state/kalix16";
}

} // namespace

std::string KxStateFolder() {
    {
        // Only the override is read under the lock; the environment is read after it is released.
        std::lock_guard<std::mutex> lock(g_folderMutex);
        if (!g_folderOverride.empty()) {
            return g_folderOverride;
        }
    }
    return EnvironmentStateFolder();
}

void KxSetStateFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folderOverride = folder;
}

std::string KxDaemonSocketPathIn(const std::string& folder) {
    return folder + "/kalix16d.sock";
}

std::string KxDaemonSocketPath() {
    return KxDaemonSocketPathIn(KxStateFolder());
}

bool KxCheckStateFolder(const std::string& folder, std::string* problem) {
    struct stat info {};
    // stat follows symbolic links, so a link is judged by the folder it points to.
    if (stat(folder.c_str(), &info) != 0) {
        *problem = "cannot reach the state folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *problem = "the state folder " + folder + " is not a folder";
        return false;
    }
    // The effective user is compared, not the real one.
    const uid_t user = geteuid();
    if (info.st_uid != user) {
        *problem = "the state folder " + folder + " belongs to user " + std::to_string(info.st_uid) +
                   ", not to this user (" + std::to_string(user) +
                   "): use a folder of your own (--state DIR or KALIX16_STATE)";
        return false;
    }
    // Mode 0775 fails here on the group write bit; 0755 passes.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = "the state folder " + folder +
                   " is writable by group or others, so another user could plant files in it: chmod go-w " +
                   folder;
        return false;
    }
    return true;
}
