#include "platform/wire/state_folder.h"

#include <cstdlib>
#include <mutex>

namespace {

// The process's own choice, as SetCurrentDirectory would be: one per process.
std::mutex g_folderMutex;
std::string g_folderOverride;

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
