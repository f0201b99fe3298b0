// kalix16d opens the files people name for the simulated device (an input's audio
// file, a capture's WAV) only when they are regular files: a FIFO would otherwise
// hold the device and the admin channel until someone opens its other end.
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "tests/system/daemon/daemon_fixture.h"

namespace kalix::daemon_testing {
namespace {

// Bounds a daemon that hangs, so that the test fails instead of hanging with it.
constexpr auto kHangGuard = std::chrono::seconds(60);

using SimFileGuardTest = DaemonTest;

TEST_F(SimFileGuardTest, FifosAreRefusedAndNobodyIsHeld) {
    const std::string fifo = folder_ + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> commands[] = {{"sim", "input", "0", "file", fifo},
                                                 {"sim", "capture", fifo}};
    for (const auto& words : commands) {
        auto answer = std::async(std::launch::async, [&] { return Admin(words); });
        ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready) << words[1] << " hangs the daemon";
        const std::string text = answer.get();
        EXPECT_EQ(text.rfind("1 ", 0), 0u) << text;
        EXPECT_NE(text.find(fifo + ": not a regular file"), std::string::npos) << text;
    }
    EXPECT_EQ(Admin({"status"}).rfind("0 ", 0), 0u);
}

} // namespace
} // namespace kalix::daemon_testing
