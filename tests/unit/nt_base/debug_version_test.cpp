// Debug print into the kernel log, and the configured Windows version with its WDM
// version.
#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

using DebugPrintTest = KernelTest;

// The line is printed inside a running-driver scope. The log file then gets the level and the
// driver's name before the text, while the in-memory view keeps only the text, without the
// trailing newline.
TEST_F(DebugPrintTest, LinesReachTheInMemoryViewAndTheLogFile) {
    {
        // The scope ends at the closing brace, before any of the log checks run.
        KxRunningDriverScope running(KxInternDriverName("Kalix16Drv"));
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                   "UsbStartStream ERROR FIRMWARE UPDATE IS RUNNING !!!!\n");
    }
    EXPECT_TRUE(KxKernelLogContains("UsbStartStream ERROR FIRMWARE UPDATE IS RUNNING !!!!"));
    const std::vector<std::string> lines = KxKernelLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "UsbStartStream ERROR FIRMWARE UPDATE IS RUNNING !!!!");
    // folder_ is the fixture's directory, and kernel.log there receives lines of the form "ERROR
    // <driver>: <text>" followed by a newline.
    const std::string file = ReadFile(folder_ + "/kernel.log");
    EXPECT_NE(file.find("ERROR Kalix16Drv: UsbStartStream ERROR FIRMWARE UPDATE IS RUNNING !!!!\n"),
              std::string::npos)
        << file;
}

TEST_F(DebugPrintTest, FormatsTheKernelsWideConversions) {
    const UNICODE_STRING name = RTL_CONSTANT_STRING(u"Parameters");
    // One format string covers each conversion. %ls, %ws and %S all take UTF-16 strings, %wZ takes
    // a UNICODE_STRING pointer, %I64x a 64-bit value in hex, %lc a UTF-16 character, and %p with a
    // null pointer prints "(nil)".
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "[%ls|%ws|%S] %wZ %I64x %lld %5.2f %-4s| %c%lc %p%%\n",
               u"QEL_Wave1", u"Mixer", u"x", &name, 0x123456789ull, -7ll, 3.14159, "ab", 'k', u'\u00fc',
               static_cast<void*>(nullptr));
    // %5.2f pads 3.14159 to five characters as " 3.14", and %-4s left-justifies "ab" as "ab  ".
    EXPECT_EQ(KxKernelLogLines().back(),
              "[QEL_Wave1|Mixer|x] Parameters 123456789 -7  3.14 ab  | k\u00fc (nil)%");

    // Non-ASCII UTF-16 (a surrogate pair and an unpaired surrogate), precision in code units.
    const WCHAR text[] = {u'K', 0xD83C, 0xDFB5, u'!', 0xD800, u'x', 0};
    // The valid surrogate pair becomes one UTF-8 character and the lone high surrogate becomes
    // U+FFFD. %.1ls keeps just the first code unit, and a null wide string prints "(null)".
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%ls|%.1ls|%ls\n", text, text,
               static_cast<WCHAR*>(nullptr));
    EXPECT_EQ(KxKernelLogLines().back(), "K\U0001F3B5!\uFFFDx|K|(null)");
}

TEST_F(DebugPrintTest, SplitsLinesAndRefusesPercentN) {
    int written = 12345;
    // A newline inside the message ends a log line, so "first" and "second 2%n" arrive as two
    // separate lines.
    DbgPrint("first\nsecond %d%n\n", 2, &written);
    const std::vector<std::string> lines = KxKernelLogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "first");
    // %n is copied out literally and its argument is never written, so written keeps 12345.
    EXPECT_EQ(lines.back(), "second 2%n");
    EXPECT_EQ(written, 12345);
    // A message longer than any fixed buffer arrives whole.
    const std::string longText(3000, 'q');
    // 3000 characters with no newline still end up as a single line equal to the input.
    DbgPrint("%s", longText.c_str());
    EXPECT_EQ(KxKernelLogLines().back(), longText);
}

// Lowers the configured debug level to warning so that trace and info messages are filtered out.
class QuietDebugPrintTest : public KernelTest {
protected:
    void Configure(KxKernelConfig& config) override { config.debugLevel = DPFLTR_WARNING_LEVEL; }
};

TEST_F(QuietDebugPrintTest, LevelsAboveTheConfiguredOneAreDropped) {
    struct Case {
        ULONG level;
        const char* text;
        bool logged;
    };
    // Plain levels pass when they are at or below warning. With DPFLTR_MASK set, the level is a
    // bitmask instead of a number, and 0x8 does not pass the warning filter.
    const Case cases[] = {
        {DPFLTR_ERROR_LEVEL, "error line", true},       {DPFLTR_WARNING_LEVEL, "warning line", true},
        {DPFLTR_TRACE_LEVEL, "trace line", false},      {DPFLTR_INFO_LEVEL, "info line", false},
        {DPFLTR_MASK | 0x2, "mask warning line", true}, // bit 1 = warning
        {DPFLTR_MASK | 0x8, "mask info line", false},
    };
    for (const Case& c : cases) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, c.level, "%s\n", c.text);
        // Each case is checked right after its own print, so a later message cannot hide an
        // earlier result.
        EXPECT_EQ(KxKernelLogContains(c.text), c.logged) << c.text;
    }
}

struct VersionCase {
    ULONG osMajor;
    ULONG osMinor;
    UCHAR wdmMajor;
    UCHAR wdmMinor;
    bool available;
};

// Each parameter sets the Windows major and minor version that the kernel reports, with a fixed
// build number of 1234.
class WdmVersionTest : public KernelTest, public ::testing::WithParamInterface<VersionCase> {
protected:
    void Configure(KxKernelConfig& config) override {
        config.osMajor = GetParam().osMajor;
        config.osMinor = GetParam().osMinor;
        config.osBuild = 1234;
    }
};

// IoIsWdmVersionAvailable must answer from the configured Windows version. PsGetVersion returns
// FALSE here while still filling in the major, minor and build numbers.
TEST_P(WdmVersionTest, AvailabilityFollowsTheRunningWindowsVersion) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(IoIsWdmVersionAvailable(c.wdmMajor, c.wdmMinor), c.available ? TRUE : FALSE);
    ULONG major = 0;
    ULONG minor = 0;
    ULONG build = 0;
    EXPECT_EQ(PsGetVersion(&major, &minor, &build, nullptr), FALSE);
    EXPECT_EQ(major, c.osMajor);
    EXPECT_EQ(minor, c.osMinor);
    EXPECT_EQ(build, 1234u);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, WdmVersionTest,
    ::testing::Values(VersionCase{6, 0, 0x06, 0x00, true}, VersionCase{6, 0, 0x06, 0x10, false},
                      VersionCase{6, 1, 0x06, 0x10, true}, VersionCase{6, 1, 0x06, 0x20, false},
                      VersionCase{6, 2, 0x06, 0x20, true}, VersionCase{6, 3, 0x06, 0x30, true},
                      VersionCase{10, 0, 0x06, 0x30, true}, VersionCase{10, 0, 0x06, 0x31, false},
                      VersionCase{10, 0, 0x07, 0x00, false}, VersionCase{10, 0, 0x01, 0x30, true},
                      VersionCase{5, 1, 0x01, 0x20, true}, VersionCase{5, 1, 0x06, 0x00, false},
                      // A later release than the table knows gets the newest entry.
                      VersionCase{11, 0, 0x06, 0x30, true}));

using VersionTest = KernelTest;

// With dwOSVersionInfoSize left at zero the call fails. Once it is set, the default configuration
// reports 10.0 build 19045 on the NT platform with an empty service-pack string.
TEST_F(VersionTest, RtlGetVersionChecksTheStructureSize) {
    RTL_OSVERSIONINFOW info{};
    EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.szCSDVersion[0], 0);

    // The extended structure is accepted through the base pointer. Its preset wServicePackMajor of
    // 9 comes back as 0, which shows the extra fields are filled in too.
    RTL_OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    ex.wServicePackMajor = 9;
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.wServicePackMajor, 0);
}

} // namespace
} // namespace kalix::nt::test
