// Threads, the multimedia timer calls, ShellExecute and the COM identifier texts of the
// user-mode layer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/win32/com_activation.h"
#include "platform/win32/last_error.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32/win_device_io.h"
#include "platform/win32/win_errors.h"
#include "platform/win32/win_events.h"
#include "platform/win32/win_threads.h"
#include "platform/win32/win_time.h"
#include "platform/wire/state_folder.h"

namespace {

// Returns its parameter as the exit code, so the creator can read the value back through
// GetExitCodeThread.
DWORD ReturnParameter(LPVOID parameter) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

// Polls the flag every 1 ms, keeping the thread alive for as long as the test needs to watch it
// run, then returns 7 as its exit code.
DWORD WaitForRelease(LPVOID parameter) {
    auto* release = static_cast<std::atomic<bool>*>(parameter);
    while (!release->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 7;
}

TEST(Win32Threads, AThreadRunsEndsAndIsWaitedForByItsHandle) {
    std::atomic<bool> release{false};
    HANDLE thread = CreateThread(nullptr, 4096, &WaitForRelease, &release, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // While the thread waits on the flag, its exit code reads STILL_ACTIVE and a zero-timeout wait
    // reports WAIT_TIMEOUT.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    release = true;
    // Setting the flag lets the procedure return; the infinite wait is then signalled and the exit
    // code becomes 7.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(thread));
    // A closed handle can no longer be waited on: WAIT_FAILED, with ERROR_INVALID_HANDLE as last
    // error.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    HANDLE quick =
        CreateThread(nullptr, 0, &ReturnParameter, reinterpret_cast<LPVOID>(uintptr_t{42}), 0, nullptr);
    ASSERT_NE(quick, nullptr);
    ASSERT_EQ(WaitForSingleObject(quick, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(quick, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(quick);
}

TEST(Win32Threads, BadRequestsAreRefused) {
    // A missing start routine and a suspended start are both refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateThread(nullptr, 0, &ReturnParameter, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // 3 lies outside the accepted priority levels, so even the current thread's pseudo-handle is
    // refused.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A handle value that CreateThread never returned; it must be reported as a bad handle, not as
    // a bad priority.
    HANDLE notAThread = reinterpret_cast<HANDLE>(uintptr_t{0x7A5D} << 48 | 0x4000);
    EXPECT_FALSE(SetThreadPriority(notAThread, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32Threads, TimeCriticalFallsBackSilentlyWhereTheHostRefusesRealTime) {
    std::atomic<bool> release{false};
    HANDLE thread = CreateThread(nullptr, 4096, &WaitForRelease, &release, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The host may deny the real-time policy behind time-critical; the call succeeds either way,
    // and GetThreadPriority reports the level that was requested.
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL)) << "granted or not, it succeeds";
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
    // Returning to normal priority must leave no real-time policy on the thread.
    EXPECT_FALSE(KxThreadHasRealTimePolicy(thread));
    release = true;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST(Win32Time, TimeGetTimeFollowsTheMonotonicClockAndPeriodsAreCounted) {
    const DWORD before = timeGetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The subtraction is done in DWORD, so the elapsed time stays right even if the millisecond
    // counter wraps between the two reads.
    EXPECT_GE(static_cast<DWORD>(timeGetTime() - before), 5u);
    // Ending a period that was never begun, and beginning a period of 0, both give TIMERR_NOCANDO.
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO) << "nothing to end";
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    // Begin requests for one period are counted, so two begins need two ends before the count is
    // back at 0.
    EXPECT_EQ(KxTimerPeriodRequests(1), 2u);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(KxTimerPeriodRequests(1), 0u);
}

class ShellExecuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the buffer must be writable; afterwards it
        // holds the created folder's path.
        char pattern[] = "/tmp/kalix16-shell-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The programs folder and the state folder both point at the same fresh directory, so the
        // test decides what is found and where the script writes.
        setenv("KALIX16_PROGRAMS", folder_.c_str(), 1);
        KxSetStateFolder(folder_);
    }
    void TearDown() override {
        // Both settings are undone before the folder is deleted, so later tests do not see it.
        unsetenv("KALIX16_PROGRAMS");
        KxSetStateFolder("");
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
};

TEST_F(ShellExecuteTest, AMissingProgramFailsClearly) {
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, nullptr, "KALIX16Pan.exe", nullptr, nullptr, 1));
    // No such program in the folder: the result is SE_ERR_FNF and the last error is
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(result, SE_ERR_FNF);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A print request gets SE_ERR_NOASSOC.
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "print", "x.exe", nullptr, nullptr, 1)),
              SE_ERR_NOASSOC);
}

TEST_F(ShellExecuteTest, AnInstalledProgramStartsByItsPlatformNameWithTheStateFolder) {
    // The installed file has no .exe suffix and differs in case from the requested name, so the
    // launcher must map one to the other.
    const std::string program = folder_ + "/Kalix16Pan";
    {
        std::ofstream script(program);
        // The script writes the state folder it finds in its environment and its first argument
        // into a file inside that folder.
        script << "#!/bin/sh\necho \"$KALIX16_STATE $1\" > \"$KALIX16_STATE/started\"\n";
    }
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, nullptr, "KALIX16Pan.exe", "/default", nullptr, 1));
    // By the Win32 convention, results above 32 mean success.
    ASSERT_GT(result, 32);
    std::string line;
    // The program runs on its own, so the file is polled every 5 ms, up to 2000 times (about 10
    // s), until it holds a line.
    for (int i = 0; i < 2000 && line.empty(); ++i) {
        std::ifstream started(folder_ + "/started");
        std::getline(started, line);
        if (line.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Expected: the state folder, a space, then the parameters passed as the first argument.
    EXPECT_EQ(line, folder_ + " /default");
}

TEST(ComIdentifiers, TextAndIdentifierRoundTrip) {
    constexpr CLSID kClsid = {0xD6A21E30, 0xB70F, 0x4629, {0x88, 0x91, 0xFE, 0xF2, 0x64, 0x66, 0xB8, 0x0D}};
    // The braced text is 38 characters, plus the terminator makes 39 WCHARs; the returned count
    // includes the terminator.
    WCHAR text[39];
    ASSERT_EQ(StringFromGUID2(kClsid, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{D6A21E30-B70F-4629-8891-FEF26466B80D}");
    // One WCHAR too few and the call returns 0.
    EXPECT_EQ(StringFromGUID2(kClsid, text, 38), 0);
    CLSID parsed{};
    // Parsing accepts lowercase hex digits and yields the same identifier.
    ASSERT_EQ(CLSIDFromString(u"{d6a21e30-b70f-4629-8891-fef26466b80d}", &parsed), S_OK);
    EXPECT_EQ(parsed, kClsid);
    // Empty text, missing braces, trailing characters, a wrong separator and a non-hex digit each
    // fail with E_INVALIDARG; the printed length tells which case failed.
    for (const char16_t* bad :
         {u"", u"D6A21E30-B70F-4629-8891-FEF26466B80D", u"{D6A21E30-B70F-4629-8891-FEF26466B80D}x",
          u"{D6A21E30+B70F-4629-8891-FEF26466B80D}", u"{D6A21E3G-B70F-4629-8891-FEF26466B80D}"}) {
        EXPECT_EQ(CLSIDFromString(bad, &parsed), E_INVALIDARG) << std::char_traits<char16_t>::length(bad);
    }
}

} // namespace
