/*
 * Gives each named mutex of the window station a lock file in the station folder's "objects"
 * folder and maps the Win32 waits onto flock. Open turns the UTF-16 name into a hex file name,
 * makes the folders when missing and keeps only the file's descriptor. Acquire and Release take
 * and drop an exclusive flock on that descriptor and track it in held_, which the destructor
 * checks before closing. A flock lock belongs to the open file, so it ends when the descriptor
 * closes, including when the process ends.
 */
#include "platform/win32/station_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/text/utf.h"
#include "platform/win32/station_folder.h"
#include "platform/win32/win_errors.h"
#include "platform/win32/win_events.h"

namespace {

constexpr const char* kObjectsFolder = "objects";
// How often a bounded wait looks again (flock itself has no timeout).
constexpr auto kRetryPause = std::chrono::milliseconds(5);

// A file name for any object name: its UTF-8 bytes in hex.
std::string ObjectFileName(const std::string& name) {
    // Hex turns any byte, '/' included, into two plain characters; the name "A" (byte 0x41) gives
    // "mutex-41".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string file = "mutex-";
    for (const unsigned char byte : name) {
        file += kDigits[byte >> 4];
        file += kDigits[byte & 0x0F];
    }
    return file;
}

} // namespace

std::unique_ptr<KxStationMutex> KxStationMutex::Open(const std::u16string& name, DWORD* error) {
    std::string utf8;
    // Object names are short on Windows too (MAX_PATH); the file name holds twice the bytes.
    if (name.empty() || !KxUtf16ToUtf8(name, utf8) || utf8.size() > 120) {
        *error = ERROR_INVALID_NAME;
        return nullptr;
    }
    const int station = kalix::win32::OpenStationFolder(kalix::win32::StationFolderPath(), true, error);
    if (station < 0) {
        return nullptr;
    }
    // EEXIST is accepted so that every later Open reuses the folder the first one made.
    if (mkdirat(station, kObjectsFolder, 0700) != 0 && errno != EEXIST) {
        *error = kalix::win32::ErrorFromErrno(errno);
        close(station);
        return nullptr;
    }
    const int objects = openat(station, kObjectsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The station descriptor is only needed to reach "objects", so it is closed at once.
    close(station);
    if (objects < 0) {
        *error = kalix::win32::ErrorFromErrno(errno);
        return nullptr;
    }
    const int descriptor =
        openat(objects, ObjectFileName(utf8).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is saved first because close can overwrite it.
    const int cause = errno;
    close(objects);
    if (descriptor < 0) {
        *error = kalix::win32::ErrorFromErrno(cause);
        return nullptr;
    }
    return std::unique_ptr<KxStationMutex>(new KxStationMutex(descriptor));
}

KxStationMutex::~KxStationMutex() {
    Release();
    close(descriptor_);
}

DWORD KxStationMutex::Acquire(DWORD dwMilliseconds) {
    // Holding does not nest: a second Acquire succeeds at once, and one Release drops the lock
    // however many waits succeeded.
    if (held_) {
        return WAIT_OBJECT_0;
    }
    if (dwMilliseconds == INFINITE) {
        while (flock(descriptor_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                return WAIT_FAILED;
            }
        }
        held_ = true;
        return WAIT_OBJECT_0;
    }
    // A bounded wait polls with a non-blocking flock, so it can end up to one kRetryPause after
    // the deadline; with 0 ms it tries exactly once and then reports WAIT_TIMEOUT.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        if (flock(descriptor_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return WAIT_OBJECT_0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return WAIT_FAILED;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

void KxStationMutex::Release() {
    if (held_) {
        flock(descriptor_, LOCK_UN);
        held_ = false;
    }
}
