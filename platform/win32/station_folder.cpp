/*
 * Manages the station folder, a directory under the state folder that must belong to the effective
 * user. Each process registers there with files named by its pid: a ".lock" file it holds an fcntl
 * write lock on, a ".sock" name for its socket address, and a ".rec" record of its windows written
 * through ".rec.tmp". Liveness is tested with F_GETLK. Cleanup takes the lock on the named file
 * before unlinking, so a cleaner and a registrant of the same pid exclude each other. Records are
 * replaced by rename, and ReadRecord checks every length before using it.
 */
#include "platform/win32/station_folder.h"

#include "platform/win32/station_wire.h"
#include "platform/wire/state_folder.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kalix::win32 {
namespace {

// Every ending a registration file can have; RegisteredProcesses counts a pid only for names with
// one of these exact endings.
constexpr const char* kSuffixes[] = {".lock", ".sock", ".rec", ".rec.tmp"};
// A process that is registering holds its lock within a few steps; a cleaner holds
// another's lock only while it removes three files.
constexpr int kLockAttempts = 1000;

// True when the open descriptor and the directory entry are the same inode. A symlink name is not
// followed, and a removed or replaced name gives false.
bool SameFile(int descriptor, int folder, const std::string& name) {
    struct stat opened {};
    struct stat named {};
    return fstat(descriptor, &opened) == 0 &&
           fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// l_start and l_len stay zero, so the lock covers the whole file; F_SETLK fails at once instead of
// waiting while another process holds it.
bool TryWriteLock(int descriptor) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(descriptor, F_SETLK, &lock) == 0;
}

DWORD MakeFolders(const std::string& path) {
    // The search starts at index 1 so an absolute path's leading slash gives no empty first part.
    // Example: "/a/b" makes "/a" and then "/a/b", the last pass with npos taking the whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // Folders that already exist are accepted as they are; OpenStationFolder corrects the mode
        // later.
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return ErrorFromErrno(errno);
        }
        if (slash == std::string::npos) {
            return ERROR_SUCCESS;
        }
    }
}

bool WriteAll(int descriptor, const std::vector<BYTE>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero write counts as failure so the loop cannot spin.
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

void AppendBytes(std::vector<BYTE>& bytes, const void* data, size_t size) {
    const auto* begin = static_cast<const BYTE*>(data);
    bytes.insert(bytes.end(), begin, begin + size);
}

} // namespace

DWORD ErrorFromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    // Every errno not listed becomes ERROR_NO_SYSTEM_RESOURCES.
    default:
        return ERROR_NO_SYSTEM_RESOURCES;
    }
}

std::string StationFolderPath() {
    return KxStateFolder() + "/windows";
}

int OpenStationFolder(const std::string& path, bool create, DWORD* error) {
    if (create) {
        if (const DWORD made = MakeFolders(path); made != ERROR_SUCCESS) {
            *error = made;
            return -1;
        }
    }
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *error = ErrorFromErrno(errno);
        return -1;
    }
    struct stat status {};
    // A folder owned by any other user is refused, even for reading.
    if (fstat(folder, &status) != 0 || status.st_uid != geteuid()) {
        *error = ERROR_ACCESS_DENIED;
        close(folder);
        return -1;
    }
    // Only a creating caller tightens the mode to 0700. The setuid, setgid and sticky bits count
    // too, so 01700 is changed as well.
    if (create && (status.st_mode & 07777) != 0700 && fchmod(folder, 0700) != 0) {
        *error = ErrorFromErrno(errno);
        close(folder);
        return -1;
    }
    return folder;
}

// Names are relative to the folder descriptor: pid 42 with ".sock" gives "42.sock".
std::string RegistrationFile(uint32_t pid, const char* suffix) {
    return std::to_string(pid) + suffix;
}

int TakeRegistrationLock(int folder, uint32_t pid, DWORD* error) {
    const std::string name = RegistrationFile(pid, ".lock");
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // O_NOFOLLOW refuses a lock name that is a symlink, and the 0600 mode applies only when
        // O_CREAT makes the file.
        const int descriptor = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0) {
            *error = ErrorFromErrno(errno);
            return -1;
        }
        // A cleaner that took the file for stale between our open and our lock has
        // removed it: the lock must sit on the file that carries the name.
        if (TryWriteLock(descriptor) && SameFile(descriptor, folder, name)) {
            // The lock lasts while this descriptor stays open, and closing any descriptor this
            // process holds on the same file releases it.
            return descriptor;
        }
        close(descriptor);
        sched_yield();
    }
    *error = ERROR_NO_SYSTEM_RESOURCES;
    return -1;
}

// A missing lock file means no live process, since a registrant makes that file first.
bool IsRegistrationAlive(int folder, uint32_t pid) {
    const std::string name = RegistrationFile(pid, ".lock");
    const int descriptor = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK reports only conflicting locks of other processes; the caller's own locks never
    // show, so the answer means something only for other pids.
    const bool held = fcntl(descriptor, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(descriptor);
    return held;
}

void RemoveStaleRegistration(int folder, uint32_t pid) {
    const std::string lockName = RegistrationFile(pid, ".lock");
    // Opened read-write because taking a write lock needs a descriptor open for writing.
    const int descriptor = openat(folder, lockName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        // A live process makes its lock file before anything else: files without one
        // are leftovers.
        if (errno == ENOENT) {
            for (const char* suffix : {".rec.tmp", ".rec", ".sock"}) {
                unlinkat(folder, RegistrationFile(pid, suffix).c_str(), 0);
            }
        }
        return;
    }
    // Files are removed only while holding the lock on the very file the name points to, so a
    // process that still holds it keeps its registration. The lock name goes last, and the close
    // afterwards releases the lock.
    if (TryWriteLock(descriptor) && SameFile(descriptor, folder, lockName)) {
        for (const char* suffix : {".rec.tmp", ".rec", ".sock", ".lock"}) {
            unlinkat(folder, RegistrationFile(pid, suffix).c_str(), 0);
        }
    }
    close(descriptor);
}

void RemoveOwnRegistration(int folder, uint32_t pid) {
    // Unlinks without taking the lock, with the lock name last.
    for (const char* suffix : {".rec.tmp", ".rec", ".sock", ".lock"}) {
        unlinkat(folder, RegistrationFile(pid, suffix).c_str(), 0);
    }
}

std::vector<uint32_t> RegisteredProcesses(int folder) {
    std::set<uint32_t> pids;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
    // the caller's folder descriptor open.
    const int listing = dup(folder);
    if (listing < 0) {
        return {};
    }
    DIR* directory = fdopendir(listing);
    if (directory == nullptr) {
        close(listing);
        return {};
    }
    // The duplicate shares the folder's directory position, so the listing is rewound to begin at
    // the first entry.
    rewinddir(directory);
    while (const dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        const char* end = name + std::strlen(name);
        uint32_t pid = 0;
        const std::from_chars_result parsed = std::from_chars(name, end, pid);
        // A name must begin with a nonzero decimal pid that fits 32 bits. "12.rec" gives 12, while
        // "12.rec.bak", "x12.sock" and "0.lock" are skipped.
        if (parsed.ec != std::errc() || parsed.ptr == name || pid == 0) {
            continue;
        }
        const char* suffixStart = parsed.ptr;
        if (std::any_of(std::begin(kSuffixes), std::end(kSuffixes),
                        [&](const char* suffix) { return std::strcmp(suffixStart, suffix) == 0; })) {
            // The set merges the several files of one pid and yields the pids in ascending order.
            pids.insert(pid);
        }
    }
    closedir(directory);
    return {pids.begin(), pids.end()};
}

DWORD WriteRecord(int folder, uint32_t pid, const std::vector<ForeignWindow>& windows) {
    std::vector<BYTE> bytes;
    // Layout: this header with the window count, then for each window an entry with its handle and
    // two lengths in UTF-16 units. The class name and the title follow, neither ending in a zero.
    const StationRecordHeader header{kStationRecordMagic, kStationVersion,
                                     static_cast<uint32_t>(windows.size()), 0};
    AppendBytes(bytes, &header, sizeof header);
    for (const ForeignWindow& window : windows) {
        const StationRecordEntry entry{HandleValue(window.handle),
                                       static_cast<uint32_t>(window.className.size()),
                                       static_cast<uint32_t>(window.title.size())};
        AppendBytes(bytes, &entry, sizeof entry);
        AppendBytes(bytes, window.className.data(), window.className.size() * sizeof(char16_t));
        AppendBytes(bytes, window.title.data(), window.title.size() * sizeof(char16_t));
    }
    // The whole record is built and measured before any file is touched, so an oversized list
    // changes nothing on disk.
    if (bytes.size() > kMaxStationRecordBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string temporary = RegistrationFile(pid, ".rec.tmp");
    const int descriptor =
        openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return ErrorFromErrno(errno);
    }
    const bool written = WriteAll(descriptor, bytes);
    // errno is saved before close, which may change it.
    const int writeError = errno;
    close(descriptor);
    if (!written) {
        unlinkat(folder, temporary.c_str(), 0);
        return ErrorFromErrno(writeError);
    }
    // renameat replaces any old ".rec" in one step; a failed write or rename removes the temporary
    // file and leaves the old record as it was.
    if (renameat(folder, temporary.c_str(), folder, RegistrationFile(pid, ".rec").c_str()) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    return ERROR_SUCCESS;
}

bool ReadRecord(int folder, uint32_t pid, std::vector<ForeignWindow>* windows) {
    const int descriptor =
        openat(folder, RegistrationFile(pid, ".rec").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        return false;
    }
    std::vector<BYTE> bytes;
    struct stat status {};
    // The size at fstat bounds the read; a file that is not regular or is over the limit is
    // refused before any allocation.
    bool complete = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                    static_cast<size_t>(status.st_size) <= kMaxStationRecordBytes;
    if (complete) {
        bytes.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = read(descriptor, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += static_cast<size_t>(got);
        }
        // A file that shrank while being read leaves done short and is rejected; bytes appended
        // after the fstat are never read.
        complete = done == bytes.size();
    }
    close(descriptor);
    if (!complete || bytes.size() < sizeof(StationRecordHeader)) {
        return false;
    }

    StationRecordHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.magic != kStationRecordMagic || header.version != kStationVersion) {
        return false;
    }
    // parsed collects the windows, so *windows changes only when every counted entry has been
    // read. Bytes after the last entry are ignored, and a count of 0 gives an empty list and true.
    std::vector<ForeignWindow> parsed;
    size_t offset = sizeof header;
    for (uint32_t i = 0; i < header.count; ++i) {
        StationRecordEntry entry{};
        // offset never exceeds bytes.size(), so these subtractions cannot wrap, and an entry cut
        // short fails the whole record.
        if (bytes.size() - offset < sizeof entry) {
            return false;
        }
        std::memcpy(&entry, bytes.data() + offset, sizeof entry);
        offset += sizeof entry;
        // Computed in size_t so two 32-bit lengths cannot overflow before the bounds check.
        // Example: classChars 3 and titleChars 5 need 16 bytes.
        const size_t names = (static_cast<size_t>(entry.classChars) + entry.titleChars) * sizeof(char16_t);
        if (bytes.size() - offset < names) {
            return false;
        }
        ForeignWindow window;
        window.handle = HandleFromValue(entry.window);
        window.className.resize(entry.classChars);
        window.title.resize(entry.titleChars);
        std::memcpy(window.className.data(), bytes.data() + offset, entry.classChars * sizeof(char16_t));
        offset += entry.classChars * sizeof(char16_t);
        std::memcpy(window.title.data(), bytes.data() + offset, entry.titleChars * sizeof(char16_t));
        offset += entry.titleChars * sizeof(char16_t);
        // Every handle must carry the pid of the record it came from; a single mismatch rejects
        // the whole record.
        if (HandleProcessId(window.handle) != pid) {
            return false;
        }
        parsed.push_back(std::move(window));
    }
    *windows = std::move(parsed);
    return true;
}

bool SocketAddress(const std::string& folderPath, int folder, uint32_t pid, sockaddr_un* address,
                   socklen_t* length) {
    const std::string name = RegistrationFile(pid, ".sock");
    std::string path = folderPath + "/" + name;
    // sun_path must also hold the terminating zero, hence the >= test.
    if (path.size() >= sizeof address->sun_path) {
        // The fallback reaches the same socket through the open folder descriptor in Linux's
        // /proc/self/fd, a path that stays short however long the folder path is.
        path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
        if (path.size() >= sizeof address->sun_path) {
            return false;
        }
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

} // namespace kalix::win32
