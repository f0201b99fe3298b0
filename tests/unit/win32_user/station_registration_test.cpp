// This process's side of the window station: the files a findable window brings, their
// removal with the last window, stale files of dead processes, and what happens when
// the state folder cannot hold a station.
#include "user_test_support.h"

#include "platform/wire/state_folder.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kalix::win32::testing {
namespace {

namespace fs = std::filesystem;

class StationRegistrationTest : public UserTest {
protected:
    fs::path Folder() const { return fs::path(stateFolder_) / "windows"; }
    fs::path File(const char* suffix) const { return Folder() / (std::to_string(getpid()) + suffix); }
};

TEST_F(StationRegistrationTest, AFindableWindowRegistersTheProcessUntilTheLastOneGoes) {
    Recorder first;
    Recorder second;
    Recorder hidden;
    const HWND messageOnly = Create(hidden, HWND_MESSAGE);
    ASSERT_NE(messageOnly, nullptr);
    EXPECT_FALSE(fs::exists(File(".lock"))) << "message-only windows stay out of the station";

    const HWND one = Create(first);
    const HWND two = Create(second);
    ASSERT_TRUE(one && two);
    struct stat status {};
    ASSERT_EQ(stat(Folder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    for (const char* suffix : {".lock", ".sock", ".rec"}) {
        EXPECT_TRUE(fs::exists(File(suffix))) << suffix;
    }

    ASSERT_TRUE(DestroyWindow(one));
    EXPECT_TRUE(fs::exists(File(".rec")));
    ASSERT_TRUE(DestroyWindow(two));
    for (const char* suffix : {".lock", ".sock", ".rec"}) {
        EXPECT_FALSE(fs::exists(File(suffix))) << suffix;
    }
}

TEST_F(StationRegistrationTest, TightensTheFolderAndSweepsStaleRegistrations) {
    fs::create_directories(Folder());
    fs::permissions(Folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // A process that died long ago (no lock held) and one that left files without a
    // lock at all.
    const fs::path staleLock = Folder() / "4000001.lock";
    for (const fs::path& leftover : {staleLock, Folder() / "4000001.rec", Folder() / "4000002.sock"}) {
        std::ofstream(leftover) << "x";
    }
    Recorder recorder;
    ASSERT_NE(Create(recorder), nullptr);
    struct stat status {};
    ASSERT_EQ(stat(Folder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Looking for windows of other processes meets the stale files and removes them.
    EXPECT_EQ(FindWindowW(u"NoSuchClass", nullptr), nullptr);
    for (const char* name : {"4000001.lock", "4000001.rec", "4000002.sock"}) {
        EXPECT_FALSE(fs::exists(Folder() / name)) << name;
    }
}

TEST_F(StationRegistrationTest, AnUnusableStateFolderFailsFindableWindowsOnly) {
    // A plain file where the state folder should be.
    const fs::path blocked = fs::path(stateFolder_) / "blocked";
    std::ofstream(blocked) << "not a folder";
    KxSetStateFolder(blocked.string());

    Recorder recorder;
    EXPECT_EQ(Create(recorder), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(recorder.Calls().empty());
    Recorder hidden;
    EXPECT_NE(Create(hidden, HWND_MESSAGE), nullptr);
}

TEST_F(StationRegistrationTest, HandlesOfOtherProcessesWithoutARegistrationAreNotWindows) {
    // The handle of a window of process 4000003, which has never registered.
    const HWND foreign = reinterpret_cast<HWND>((uint64_t{4000003} << 32) | 0x10010);
    EXPECT_FALSE(IsWindow(foreign));
    EXPECT_FALSE(PostMessageW(foreign, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(foreign, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(DestroyWindow(foreign));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

} // namespace
} // namespace kalix::win32::testing
