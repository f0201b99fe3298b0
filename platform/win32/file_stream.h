// COM-style base interface and byte streams, and the file stream that
// SHCreateStreamOnFileW opens: what the XML reader reads from and the writer writes to.
//
// Objects are reference counted: a creating call hands out one reference, AddRef takes
// another, Release gives one back and frees the object with the last. QueryInterface
// answers IID_IUnknown, IID_ISequentialStream and IID_IStream for a stream.
//
// A stream object is used by one thread at a time (reference counting itself is
// thread-safe). Every call returns an HRESULT: S_OK, S_FALSE where stated, or a failure
// built from the Win32 error of the cause (HRESULT_FROM_WIN32), e.g. 0x80070002 for a
// file that does not exist, 0x80070003 for a missing folder, 0x80070005 for a file the
// process may not open or a folder, 0x80070070 for a full disk.
#pragma once

#include "platform/win32/win_errors.h"
#include "platform/win32/win_types.h"

using IID = GUID;
using REFIID = const IID&;

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ISequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream = {
    0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
public:
    // S_OK and one more reference in *ppvObject, or E_NOINTERFACE and null.
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// Holds one reference to a COM-style object and gives it back when it goes.
template <class T> class CComPtr {
public:
    CComPtr() = default;
    CComPtr(const CComPtr& other) : p(other.p) {
        if (p != nullptr) {
            p->AddRef();
        }
    }
    CComPtr& operator=(const CComPtr& other) {
        if (other.p != nullptr) {
            other.p->AddRef();
        }
        Release();
        p = other.p;
        return *this;
    }
    ~CComPtr() { Release(); }

    // For out-parameters: a reference still held is given back first.
    T** operator&() {
        Release();
        return &p;
    }
    T* operator->() const { return p; }
    operator T*() const { return p; }

    void Release() {
        if (p != nullptr) {
            T* held = p;
            p = nullptr;
            held->Release();
        }
    }

    T* p = nullptr;
};

class ISequentialStream : public IUnknown {
public:
    // Reads up to cb bytes: S_OK when all were read, S_FALSE when the end of the stream
    // came first (*pcbRead tells how many). pcbRead may be null.
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    // Writes all cb bytes or fails; *pcbWritten tells how many reached the file.
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

protected:
    ~ISequentialStream() = default;
};

enum STREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum STGC : DWORD { STGC_DEFAULT = 0 };

class IStream : public ISequentialStream {
public:
    // STG_E_INVALIDFUNCTION for an unknown origin or a position before the start.
    virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
    // Makes what was written durable (the file is flushed to its device).
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;

protected:
    ~IStream() = default;
};

// Access and creation modes of SHCreateStreamOnFileW. Sharing modes are accepted and
// have no effect: the files of this system are not shared between writers.
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr DWORD STGM_CREATE = 0x00001000;

// Opens the file pszFile (UTF-16; the path is used as given, '/' separated):
// - STGM_READ: an existing file for reading;
// - STGM_WRITE or STGM_READWRITE: an existing file, not truncated;
// - with STGM_CREATE: creates the file or truncates an existing one.
// A stream opened without write access refuses Write with STG_E_ACCESSDENIED, one
// opened with STGM_WRITE refuses Read the same way. Unknown mode bits and a null
// ppstm give E_INVALIDARG; an empty path 0x80070003; a path with an unpaired
// surrogate 0x8007007B. On success *ppstm holds the only reference; closing the file
// happens with the last Release.
HRESULT SHCreateStreamOnFileW(LPCWSTR pszFile, DWORD grfMode, IStream** ppstm);
