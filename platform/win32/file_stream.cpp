/*
 * Implements SHCreateStreamOnFileW over a POSIX file descriptor. The mode is checked and mapped to
 * open(2) flags, and the descriptor is then wrapped in a COM IStream. Its Read, Write, Seek and
 * Commit go straight to read, write, lseek and fsync. errno values are mapped to Win32 errors and
 * then to HRESULTs. The stream owns the descriptor and closes it when destroyed.
 */
#include "platform/win32/file_stream.h"
#include "platform/win32/com_object.h"

#include "platform/text/utf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// EIO maps to the caller's ioFault, so a failed read reports ERROR_READ_FAULT and a failed write
// ERROR_WRITE_FAULT. Errors not listed become ERROR_GEN_FAILURE.
DWORD Win32ErrorFromErrno(int error, DWORD ioFault) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EIO:
        return ioFault;
    default:
        return ERROR_GEN_FAILURE;
    }
}

HRESULT FromErrno(int error, DWORD ioFault = ERROR_GEN_FAILURE) {
    return HRESULT_FROM_WIN32(Win32ErrorFromErrno(error, ioFault));
}

// Windows tells a missing file from a missing folder on the way to it; open(2) says
// ENOENT for both.
bool ParentFolderExists(const std::string& path) {
    // /a/b checks /a, and /b checks /. A name with no slash counts as having its folder.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return true;
    }
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat info {};
    return stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class FileStream final : public KxComObject<IStream, IID_ISequentialStream, IID_IStream> {
public:
    FileStream(int fd, bool canRead, bool canWrite) : fd_(fd), canRead_(canRead), canWrite_(canWrite) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        ULONG done = 0;
        const HRESULT hr = ReadAll(static_cast<char*>(pv), cb, done);
        if (pcbRead != nullptr) {
            *pcbRead = done;
        }
        if (FAILED(hr)) {
            return hr;
        }
        // A short read, as at end of file, gives S_FALSE with the count read. pcbRead also
        // receives the partial count when the read fails partway.
        return done == cb ? S_OK : S_FALSE;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        ULONG done = 0;
        const HRESULT hr = WriteAll(static_cast<const char*>(pv), cb, done);
        if (pcbWritten != nullptr) {
            *pcbWritten = done;
        }
        return hr;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        int whence;
        switch (dwOrigin) {
        case STREAM_SEEK_SET:
            whence = SEEK_SET;
            break;
        case STREAM_SEEK_CUR:
            whence = SEEK_CUR;
            break;
        case STREAM_SEEK_END:
            whence = SEEK_END;
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        const off_t position = lseek(fd_, static_cast<off_t>(dlibMove.QuadPart), whence);
        if (position < 0) {
            // lseek reports EINVAL for an origin it rejects or for a negative resulting position.
            // IStream reports that case as STG_E_INVALIDFUNCTION.
            return errno == EINVAL ? STG_E_INVALIDFUNCTION : FromErrno(errno);
        }
        if (plibNewPosition != nullptr) {
            plibNewPosition->QuadPart = static_cast<ULONGLONG>(position);
        }
        return S_OK;
    }

    HRESULT Commit(DWORD grfCommitFlags) override {
        UNREFERENCED_PARAMETER(grfCommitFlags);
        // A read-only stream has nothing to flush. EINVAL from fsync means the descriptor cannot
        // be synced, and it is treated as success.
        if (canWrite_ && fsync(fd_) != 0 && errno != EINVAL) {
            return FromErrno(errno, ERROR_WRITE_FAULT);
        }
        return S_OK;
    }

private:
    // The destructor is private, so outside code cannot delete the stream directly. The descriptor
    // is closed only here.
    ~FileStream() { close(fd_); }

    HRESULT ReadAll(char* buffer, ULONG cb, ULONG& done) {
        if (!canRead_) {
            return STG_E_ACCESSDENIED;
        }
        if (buffer == nullptr && cb != 0) {
            return E_POINTER;
        }
        while (done < cb) {
            // Each read is capped at SSIZE_MAX because larger counts are implementation-defined
            // for read(2). EINTR retries the read, and a zero return (end of file) stops the loop.
            const ssize_t got = read(fd_, buffer + done, std::min<std::size_t>(cb - done, SSIZE_MAX));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return FromErrno(errno, ERROR_READ_FAULT);
            }
            if (got == 0) {
                break;
            }
            done += static_cast<ULONG>(got);
        }
        return S_OK;
    }

    HRESULT WriteAll(const char* buffer, ULONG cb, ULONG& done) {
        if (!canWrite_) {
            return STG_E_ACCESSDENIED;
        }
        if (buffer == nullptr && cb != 0) {
            return E_POINTER;
        }
        while (done < cb) {
            // The loop runs until every byte is written, because write may accept fewer bytes than
            // asked.
            const ssize_t put = write(fd_, buffer + done, std::min<std::size_t>(cb - done, SSIZE_MAX));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return FromErrno(errno, ERROR_WRITE_FAULT);
            }
            done += static_cast<ULONG>(put);
        }
        return S_OK;
    }

    const int fd_;
    const bool canRead_;
    const bool canWrite_;
};

// Access is the low two bits: STGM_READ 0, STGM_WRITE 1, STGM_READWRITE 2, and 3 is refused.
constexpr DWORD kAccessMask = 0x3;
// Share bits are only validated. Values above STGM_SHARE_DENY_NONE are refused, and none of them
// reach open.
constexpr DWORD kShareMask = 0x70;

} // namespace

HRESULT SHCreateStreamOnFileW(LPCWSTR pszFile, DWORD grfMode, IStream** ppstm) {
    if (ppstm == nullptr) {
        return E_INVALIDARG;
    }
    *ppstm = nullptr;
    const DWORD access = grfMode & kAccessMask;
    if (pszFile == nullptr || access == kAccessMask ||
        (grfMode & ~(kAccessMask | kShareMask | STGM_CREATE)) != 0 ||
        (grfMode & kShareMask) > STGM_SHARE_DENY_NONE) {
        return E_INVALIDARG;
    }
    std::string path;
    if (!KxUtf16ToUtf8(pszFile, path)) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    // An empty name is reported as a missing path rather than handed to open.
    if (path.empty()) {
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    const bool create = (grfMode & STGM_CREATE) != 0;
    const bool canRead = access != STGM_WRITE;
    const bool canWrite = access != STGM_READ;
    int flags = O_CLOEXEC | (access == STGM_READ ? O_RDONLY : access == STGM_WRITE ? O_WRONLY : O_RDWR);
    // STGM_CREATE with read-only access is refused. Otherwise the file is created or truncated
    // with mode 0666, as reduced by the umask.
    if (create) {
        if (!canWrite) {
            return E_INVALIDARG;
        }
        flags |= O_CREAT | O_TRUNC;
    }
    int fd;
    do {
        fd = open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // With O_CREAT, ENOENT means a folder on the way is missing. Without it, the parent check
        // separates a missing folder from a missing file.
        if (error == ENOENT && (create || !ParentFolderExists(path))) {
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }
        return FromErrno(error);
    }
    // A folder opens for reading on Linux; on Windows it is access denied.
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        return FromErrno(error);
    }
    if (S_ISDIR(info.st_mode)) {
        close(fd);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    *ppstm = new (std::nothrow) FileStream(fd, canRead, canWrite);
    // An allocation failure becomes E_OUTOFMEMORY, and the descriptor is closed because no stream
    // owns it yet.
    if (*ppstm == nullptr) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
