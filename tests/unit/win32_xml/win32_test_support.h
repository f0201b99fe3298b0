// What the user-mode platform tests share: a private temporary folder, files written
// from strings, and an in-memory stream that can be told to fail.
#pragma once

#include "platform/text/utf.h"
#include "platform/win32/file_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kalix::testing {

// Creates a unique folder under the gtest temporary directory with mkdtemp, which fills in the
// XXXXXX in place. On failure it records a test failure and keeps the unfilled pattern as its
// path. Copies are deleted so exactly one object removes the folder.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = ::testing::TempDir() + "kalix-win32-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
        }
        path_ = pattern;
    }
    // Removes the whole tree and ignores errors, so a folder that is already gone or was never
    // made ends the test quietly.
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string Path() const { return path_.string(); }
    // Only joins the name under the folder; nothing is created on disk.
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::u16string WideFile(const std::string& name) const { return Wide(File(name)); }

    // A text that fails conversion records a test failure, yet whatever was converted is still
    // returned.
    static std::u16string Wide(const std::string& text) {
        std::u16string wide;
        EXPECT_TRUE(KxUtf8ToUtf16(text, wide)) << text;
        return wide;
    }

private:
    std::filesystem::path path_;
};

// Binary and truncating, so the bytes land exactly as given with no newline translation, and any
// older content is replaced.
inline void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reads the whole file byte for byte; a file that cannot be opened reads as empty.
inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Null gives "(null)", so traces and messages show missing text instead of dereferencing null.
inline std::string Narrow(const WCHAR* text) {
    return text != nullptr ? KxUtf16ToUtf8Lossy(text) : std::string("(null)");
}

// A stream over a string. Reads hand out at most `chunk` bytes per call; once
// `failAfter` bytes have passed (either way), every call fails with `failure`.
class MemoryStream final : public ISequentialStream {
public:
    explicit MemoryStream(std::string data = {}) : data_(std::move(data)) {}

    // Read returns S_FALSE whenever fewer than `cb` bytes come back, even with data left. For
    // example, asking for 16 with 20 left gives 7 bytes and S_FALSE, so a caller must keep reading
    // after S_FALSE with bytes.
    std::size_t chunk = 7;
    // SIZE_MAX means never fail.
    std::size_t failAfter = SIZE_MAX;
    HRESULT failure = HRESULT_FROM_WIN32(ERROR_READ_FAULT);

    const std::string& Written() const { return written_; }

    // IUnknown and ISequentialStream both get this same object, with one reference added.
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
            AddRef();
            *ppvObject = static_cast<ISequentialStream*>(this);
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    // Owned by the test; the count only shows that every reference came back.
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return --references_; }
    ULONG References() const { return references_; }

    // The limit is checked before reading, so a read that crosses it still completes and only the
    // next call fails. With failAfter 3000 and chunk 7, one read takes `passed_` to 3003 and the
    // next returns `failure`.
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (passed_ >= failAfter) {
            *pcbRead = 0;
            return failure;
        }
        const std::size_t n = std::min({static_cast<std::size_t>(cb), chunk, data_.size() - position_});
        data_.copy(static_cast<char*>(pv), n, position_);
        position_ += n;
        passed_ += n;
        *pcbRead = static_cast<ULONG>(n);
        return n == cb ? S_OK : S_FALSE;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        // Unlike Read, a write that would cross the limit is refused whole and nothing is
        // appended.
        if (passed_ + cb > failAfter) {
            *pcbWritten = 0;
            return failure;
        }
        written_.append(static_cast<const char*>(pv), cb);
        passed_ += cb;
        *pcbWritten = cb;
        return S_OK;
    }

private:
    std::string data_;
    std::size_t position_ = 0;
    // Counts read and written bytes together against `failAfter`.
    std::size_t passed_ = 0;
    std::string written_;
    // Starts at 1 for the test's own reference, so it reads 1 once every other reference is
    // released.
    std::atomic<ULONG> references_{1};
};

} // namespace kalix::testing
