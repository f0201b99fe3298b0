/*
 * Checks SHCreateStreamOnFileW and the IStream it returns, using files in a private temporary
 * folder. It covers the error codes for bad paths and modes, truncation on create, reads and
 * writes refused by the access mode, seeking, QueryInterface and a device that is always full. The
 * fixture gives each test a fresh TempFolder, which is removed with the fixture.
 */
#include "platform/win32/file_stream.h"

#include "tests/unit/win32_xml/win32_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kalix::testing {
namespace {

class FileStreamTest : public ::testing::Test {
protected:
    // Converts the UTF-8 path to UTF-16 before opening. The table test expects `stream` to stay
    // null on every failure.
    HRESULT Open(const std::string& path, DWORD mode, CComPtr<IStream>& stream) {
        return SHCreateStreamOnFileW(TempFolder::Wide(path).c_str(), mode, &stream);
    }

    TempFolder folder_;
};

TEST_F(FileStreamTest, OpenFailuresCarryTheirWindowsCodes) {
    WriteTextFile(folder_.File("file.xml"), "x");
    // "sub" is a real folder, so opening it as a file is refused with an access code rather than a
    // not-found code.
    ASSERT_EQ(mkdir(folder_.File("sub").c_str(), 0700), 0);
    // A file used as a folder ("file.xml/inner.xml") gives the same code as a missing folder. The
    // last three rows are mode errors: create without write access, two access values at once, and
    // an unknown high bit.
    const struct {
        std::string path;
        DWORD mode;
        HRESULT expected;
    } cases[] = {
        {folder_.File("missing.xml"), STGM_READ, static_cast<HRESULT>(0x80070002u)},
        {folder_.File("missing/file.xml"), STGM_READ, static_cast<HRESULT>(0x80070003u)},
        {folder_.File("file.xml/inner.xml"), STGM_READ, static_cast<HRESULT>(0x80070003u)},
        {folder_.File("missing/file.xml"), STGM_CREATE | STGM_WRITE, static_cast<HRESULT>(0x80070003u)},
        {folder_.File("missing.xml"), STGM_WRITE, static_cast<HRESULT>(0x80070002u)},
        {"", STGM_READ, static_cast<HRESULT>(0x80070003u)},
        {folder_.File("sub"), STGM_READ, static_cast<HRESULT>(0x80070005u)},
        {folder_.File("sub"), STGM_CREATE | STGM_WRITE, static_cast<HRESULT>(0x80070005u)},
        {folder_.File(std::string(300, 'n')), STGM_READ, static_cast<HRESULT>(0x800700CEu)},
        {folder_.File("file.xml"), STGM_CREATE | STGM_READ, E_INVALIDARG},
        {folder_.File("file.xml"), STGM_WRITE | STGM_READWRITE, E_INVALIDARG},
        {folder_.File("file.xml"), 0x80000000u, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
        CComPtr<IStream> stream;
        EXPECT_EQ(Open(c.path, c.mode, stream), c.expected);
        EXPECT_EQ(stream.p, nullptr);
    }
    // A low surrogate with no high surrogate before it cannot become a path. Separately, a null
    // out pointer is answered with E_INVALIDARG.
    const WCHAR loneSurrogate[] = {u'a', 0xDC00, 0};
    IStream* stream = nullptr;
    EXPECT_EQ(SHCreateStreamOnFileW(loneSurrogate, STGM_READ, &stream), static_cast<HRESULT>(0x8007007Bu));
    EXPECT_EQ(SHCreateStreamOnFileW(loneSurrogate, STGM_READ, nullptr), E_INVALIDARG);
}

TEST_F(FileStreamTest, CreateTruncatesWritesAndReadsBack) {
    const std::string path = folder_.File("doc.xml");
    // The older, longer content proves STGM_CREATE truncates; otherwise the read-back would keep
    // the tail after "hello".
    WriteTextFile(path, "an older and longer content");
    {
        CComPtr<IStream> stream;
        ASSERT_EQ(Open(path, STGM_CREATE | STGM_WRITE | STGM_SHARE_DENY_WRITE, stream), S_OK);
        ULONG written = 0;
        ASSERT_EQ(stream->Write("hello", 5, &written), S_OK);
        EXPECT_EQ(written, 5u);
        char byte;
        // `read` starts at 7 so the test sees that the refused read still sets the count to zero.
        ULONG read = 7;
        EXPECT_EQ(stream->Read(&byte, 1, &read), STG_E_ACCESSDENIED);
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
    }
    // The inner scope released the write stream before the file is read back through std streams.
    EXPECT_EQ(ReadTextFile(path), "hello");

    CComPtr<IStream> stream;
    ASSERT_EQ(Open(path, STGM_READ, stream), S_OK);
    char buffer[8] = {};
    ULONG read = 0;
    // Worked through the 5 bytes: 3 requested gives S_OK. Then 8 requested with 2 left gives
    // S_FALSE with "lo". Then S_FALSE with 0 bytes.
    EXPECT_EQ(stream->Read(buffer, 3, &read), S_OK);
    EXPECT_EQ(std::string(buffer, read), "hel");
    EXPECT_EQ(stream->Read(buffer, 8, &read), S_FALSE) << "the end came first";
    EXPECT_EQ(std::string(buffer, read), "lo");
    EXPECT_EQ(stream->Read(buffer, 8, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
    // Write takes a null count pointer.
    EXPECT_EQ(stream->Write("x", 1, nullptr), STG_E_ACCESSDENIED);

    LARGE_INTEGER move{};
    move.QuadPart = 1;
    ULARGE_INTEGER position{};
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, &position), S_OK);
    EXPECT_EQ(position.QuadPart, 1u);
    // After seeking to 1, exactly 4 bytes remain, so the 4-byte read is full and returns S_OK.
    EXPECT_EQ(stream->Read(buffer, 4, &read), S_OK);
    EXPECT_EQ(std::string(buffer, read), "ello");
    // From position 5, moving back 10 would land before the start. Origin 7 is none of the
    // STREAM_SEEK values.
    move.QuadPart = -10;
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_CUR, nullptr), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream->Seek(move, 7, nullptr), STG_E_INVALIDFUNCTION);
}

TEST_F(FileStreamTest, QueryInterfaceAndReferences) {
    CComPtr<IStream> stream;
    ASSERT_EQ(Open(folder_.File("new.xml"), STGM_CREATE | STGM_READWRITE, stream), S_OK);
    void* sequential = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_ISequentialStream, &sequential), S_OK);
    // IStream derives from ISequentialStream, so the same pointer comes back. QueryInterface added
    // a reference, so Release returns 1, the one the CComPtr still holds.
    EXPECT_EQ(sequential, static_cast<void*>(stream.p));
    EXPECT_EQ(static_cast<ISequentialStream*>(sequential)->Release(), 1u);
    // Preset to non-null so the test sees a failed query clear it.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(stream->QueryInterface(GUID{1, 2, 3, {4}}, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

TEST_F(FileStreamTest, FullDiskIsReportedOnWrite) {
    CComPtr<IStream> stream;
    // /dev/full opens for writing, but every write fails for lack of space. `written` is preset to
    // 9 so the test sees it cleared.
    ASSERT_EQ(SHCreateStreamOnFileW(u"/dev/full", STGM_WRITE, &stream), S_OK);
    ULONG written = 9;
    EXPECT_EQ(stream->Write("x", 1, &written), static_cast<HRESULT>(0x80070070u));
    EXPECT_EQ(written, 0u);
}

} // namespace
} // namespace kalix::testing
