/*
 * Starts the install's programs for ShellExecuteA. It checks the verb and file, and turns a bare
 * "*.exe" name into a file in the program folder. The result must be a regular executable file.
 * argv is built from the parameters split on white space, and the environment gets this process's
 * state folder as KALIX16_STATE. The child starts through posix_spawn, and a detached thread reaps
 * it.
 */
#include "platform/win32/shell_execute.h"

#include <dirent.h>
#include <dlfcn.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/win_errors.h"
#include "platform/wire/state_folder.h"

// The process environment, copied into the child's envp with KALIX16_STATE replaced.
extern char** environ;

namespace {

constexpr const char* kExeSuffix = ".exe";

// Returns a result code in the HINSTANCE form that ShellExecute returns; the value is never a real
// module handle.
HINSTANCE Result(INT_PTR value) {
    return reinterpret_cast<HINSTANCE>(value);
}

// The name must be longer than ".exe", so ".exe" alone is not a program name, while "Pan.EXE"
// matches.
bool EndsWithExe(const std::string& name) {
    const size_t n = std::strlen(kExeSuffix);
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, kExeSuffix) == 0;
}

// The program in the program folder named `stem` (ASCII case ignored); empty when none.
std::string FindProgram(const std::string& stem) {
    const std::string folder = KxProgramFolder();
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return {};
    }
    std::string found;
    while (const dirent* entry = readdir(directory)) {
        // Takes the first entry that matches, in readdir order.
        if (strcasecmp(entry->d_name, stem.c_str()) == 0) {
            found = folder + "/" + entry->d_name;
            break;
        }
    }
    closedir(directory);
    return found;
}

std::vector<std::string> SplitParameters(const char* parameters) {
    std::vector<std::string> words;
    if (parameters != nullptr) {
        std::istringstream in(parameters);
        // Stream extraction splits on any white space and drops empty words; quotes are not
        // honoured, so a "b c" parameter gives the words a, "b and c".
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

} // namespace

std::string KxProgramFolder() {
    // A variable that is set but empty counts as unset.
    if (const char* programs = std::getenv("KALIX16_PROGRAMS"); programs != nullptr && *programs != '\0') {
        return programs;
    }
    Dl_info info{};
    // dladdr on this function's own address names the shared object that holds it, so the folder
    // follows the library rather than the current directory; it is "." when that lookup fails.
    if (dladdr(reinterpret_cast<void*>(&KxProgramFolder), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    std::string library = info.dli_fname;
    const size_t slash = library.rfind('/');
    const std::string libraryFolder = slash == std::string::npos ? "." : library.substr(0, slash);
    // Example: /opt/k/lib/libx.so gives /opt/k/lib/../bin, and a name with no slash gives
    // ./../bin.
    return libraryFolder + "/../bin";
}

HINSTANCE ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        INT showCommand) {
    (void)window;
    (void)showCommand; // programs show their own windows
    // A null or empty verb counts as "open", and the comparison ignores ASCII case.
    if (verb != nullptr && *verb != '\0' && strcasecmp(verb, "open") != 0) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return Result(SE_ERR_NOASSOC);
    }
    if (file == nullptr || *file == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return Result(SE_ERR_FNF);
    }
    std::string path = file;
    // Only a bare name is looked up; "dir/Pan.exe" or "Pan" is used as given, relative to the
    // current directory.
    if (path.find('/') == std::string::npos && EndsWithExe(path)) {
        path = FindProgram(path.substr(0, path.size() - std::strlen(kExeSuffix)));
    }
    struct stat status {};
    // An empty path here means the program-folder lookup found nothing.
    if (path.empty() || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return Result(SE_ERR_FNF);
    }
    if (access(path.c_str(), X_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return Result(SE_ERR_ACCESSDENIED);
    }

    std::vector<std::string> words = SplitParameters(parameters);
    std::vector<char*> argv;
    // argv points into path and words, which must stay alive until posix_spawn returns; argv[0] is
    // the resolved path.
    argv.push_back(path.data());
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    const std::string stateSetting = "KALIX16_STATE=" + KxStateFolder();
    // Every KALIX16_STATE entry of the caller is dropped and one carrying this process's state
    // folder is appended, even when the caller had none; 14 is the length of the prefix including
    // '='.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KALIX16_STATE=", 14) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back(stateSetting);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (directory != nullptr && *directory != '\0') {
        posix_spawn_file_actions_addchdir_np(&actions, directory);
    }
    pid_t child = 0;
    const int failed = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        // Every spawn error other than ENOMEM is reported as access denied.
        SetLastError(failed == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
        return Result(failed == ENOMEM ? SE_ERR_OOM : SE_ERR_ACCESSDENIED);
    }
    // Nothing waits for the program; this collects its exit so it leaves no zombie.
    std::thread([child] {
        int ignored = 0;
        while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // 33 is the smallest value above 32, the success range of ShellExecute.
    return Result(33);
}
