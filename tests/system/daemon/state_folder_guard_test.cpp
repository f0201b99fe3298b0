// The state folder against another user: kalix16d and its clients refuse a folder
// others may write to, never write through a link standing at one of the daemon's
// files, and a client sends nothing to a socket or daemon of another user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/wire/state_folder.h"
#include "tests/system/daemon/daemon_fixture.h"

namespace kalix::daemon_testing {
namespace {

// The user the root-only cases hand files and sockets to.
constexpr uid_t kOtherUser = 65534;

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class StateFolderGuardTest : public DaemonTest {
protected:
    // A fresh folder and no daemon yet.
    void SetUp() override {
        char pattern[] = "/tmp/kx-guard-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        KxSetStateFolder(folder_);
        char outside[] = "/tmp/kx-guard-victim-XXXXXX";
        ASSERT_NE(mkdtemp(outside), nullptr);
        outside_ = outside;
        victim_ = outside_ + "/victim";
        std::ofstream(victim_) << "keep\n";
    }
    void TearDown() override {
        chmod(folder_.c_str(), 0700);
        DaemonTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(outside_, ignored);
    }

    // kalix16d run in the foreground until it ends by itself: its exit code; its
    // standard error in *said.
    int RunDaemonToItsEnd(std::string* said) {
        const std::string errors = outside_ + "/daemon.err";
        auto daemon = ChildProcess::Start({KX_DAEMON, "--foreground", "--pacing", "fast", "--state", folder_},
                                          folder_, errors);
        EXPECT_NE(daemon, nullptr);
        const int code = daemon == nullptr ? -1 : daemon->Wait();
        *said = ReadText(errors);
        return code;
    }

    std::string outside_;
    std::string victim_;
};

TEST_F(StateFolderGuardTest, DaemonRefusesAFolderOthersCanWriteAndSaysHowToMendIt) {
    for (const mode_t mode : {0777, 0720, 0702}) {
        ASSERT_EQ(chmod(folder_.c_str(), mode), 0);
        std::string said;
        EXPECT_EQ(RunDaemonToItsEnd(&said), 1) << std::oct << mode;
        EXPECT_NE(said.find("chmod go-w " + folder_), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(folder_ + "/kalix16d.sock"));
    }
}

TEST_F(StateFolderGuardTest, ClientsRefuseAFolderOthersCanWrite) {
    StartDaemon();
    auto client = OpenClient(); // opened while the folder was sound
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
    const std::string answer = Admin({"status"});
    EXPECT_EQ(answer.rfind("unreachable ", 0), 0u) << answer;
    EXPECT_NE(answer.find("chmod go-w " + folder_), std::string::npos) << answer;
    auto late = StartClient();
    EXPECT_NE(late->Ask("open"), "ok");
    EXPECT_NE(ReadText(folder_ + "/client.err").find("chmod go-w"), std::string::npos);
    ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
    EXPECT_EQ(Admin({"status"}).rfind("0 ", 0), 0u);
}

TEST_F(StateFolderGuardTest, PidFileIsMadeAfreshInsteadOfWrittenThroughALink) {
    ASSERT_EQ(symlink(victim_.c_str(), (folder_ + "/kalix16d.pid").c_str()), 0);
    StartDaemon();
    EXPECT_EQ(ReadText(victim_), "keep\n");
    struct stat info {};
    ASSERT_EQ(lstat((folder_ + "/kalix16d.pid").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(ReadText(folder_ + "/kalix16d.pid"), std::to_string(daemon_->Pid()) + "\n");
}

TEST_F(StateFolderGuardTest, KernelLogOrLockAtALinkStopsTheDaemonAndLeavesTheTargetAlone) {
    for (const char* name : {"kernel.log", "kalix16d.lock"}) {
        const std::string link = folder_ + "/" + name;
        unlink(link.c_str()); // the lock file the daemon before made
        ASSERT_EQ(symlink(victim_.c_str(), link.c_str()), 0);
        std::string said;
        EXPECT_EQ(RunDaemonToItsEnd(&said), 1) << name;
        EXPECT_NE(said.find(link), std::string::npos) << said;
        EXPECT_EQ(ReadText(victim_), "keep\n") << name;
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
}

// A fake daemon of another user on the socket: it binds as root (so the socket file is
// root's), then listens as kOtherUser (so its credentials are the other user's).
TEST_F(StateFolderGuardTest, ClientsSendNothingToASocketOrDaemonOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the case gives a socket and a listening process to user " << kOtherUser;
    }
    const std::string path = folder_ + "/kalix16d.sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t fake = fork();
    ASSERT_GE(fake, 0);
    if (fake == 0) {
        close(ready[0]);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0 || listen(listener, 8) != 0) {
            _exit(1);
        }
        (void)write(ready[1], "R", 1);
        for (;;) {
            const int peer = accept(listener, nullptr, nullptr);
            char byte = 0;
            // Anything a client sends shows in the exit code.
            if (peer >= 0 && read(peer, &byte, 1) == 1) {
                _exit(3);
            }
            if (peer >= 0) {
                close(peer);
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    std::string answer = Admin({"status"});
    EXPECT_NE(answer.find("runs as user " + std::to_string(kOtherUser)), std::string::npos) << answer;
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    answer = Admin({"status"});
    EXPECT_NE(answer.find("not a socket of this user"), std::string::npos) << answer;

    int status = 0;
    EXPECT_EQ(waitpid(fake, &status, WNOHANG), 0) << "the fake daemon was sent something";
    kill(fake, SIGKILL);
    waitpid(fake, &status, 0);
}

} // namespace
} // namespace kalix::daemon_testing
