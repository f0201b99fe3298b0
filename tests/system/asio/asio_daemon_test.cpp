// Kalix16Asio in programs of kalix16d's machine (real-time pacing): a host that finds
// the driver in the registry the daemon wrote streams through the device's loopback,
// a second host is refused while it streams, and a host killed mid-stream leaves the
// engine idle.
#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon_fixture.h"
#include "platform/wire/daemon_socket.h"
#include "platform/wire/state_folder.h"
#include "tests/machine/asio/asio_test_host.h"

namespace kalix::daemon_testing {
namespace {

constexpr auto kStartGuard = std::chrono::seconds(60);
constexpr size_t kSwitches = 120;

class AsioDaemonTest : public DaemonTest {
protected:
    // The daemon at real-time pacing: the engine's periods come at the pace of the rate.
    void SetUp() override {
        char pattern[] = "/tmp/kx-asio-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        KxSetStateFolder(folder_);
        daemon_ = ChildProcess::Start({KX_DAEMON, "--foreground", "--pacing", "realtime", "--state", folder_},
                                      folder_, folder_ + "/daemon.err");
        ASSERT_NE(daemon_, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
        for (;;) {
            int error = 0;
            wire::UniqueFd socket(wire::ConnectDaemonSocket(KxDaemonSocketPath(), &error));
            if (socket.Valid()) {
                return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "kalix16d did not start: " << KernelLog();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<ChildProcess> StartHost() {
        return ChildProcess::Start({KX_ASIO_HOST, "stream"}, folder_, folder_ + "/host.err");
    }
};

// The longest stretch of `recorded` that is the played pattern sample for sample; -1
// when a non-silent sample is not the pattern at all.
long LongestPatternRun(const std::vector<int32_t>& recorded) {
    long longest = 0;
    long run = 0;
    for (size_t i = 0; i < recorded.size(); ++i) {
        const int32_t sample = recorded[i];
        if (sample == 0) {
            run = 0;
            continue;
        }
        const uint64_t frame = (static_cast<uint32_t>(sample) >> 8) - 1;
        if (asio_test::PatternSample(0, frame) != sample) {
            return -1;
        }
        const bool continues = run > 0 && recorded[i - 1] == asio_test::PatternSample(0, frame - 1);
        run = continues ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST_F(AsioDaemonTest, AHostFindsTheDriverInTheRegistryAndStreamsBitExactThroughTheDevice) {
    ASSERT_EQ(Admin({"sim", "input", "0", "loopback", "0"}).substr(0, 1), "0") << KernelLog();
    asio_test::AsioTestHost host;
    ASSERT_EQ(host.Load(), S_OK) << "the daemon registered the driver at its start";
    IASIO* asio = host.Driver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue) << KernelLog();
    int32_t sizes[4] = {};
    ASSERT_EQ(asio->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_OK);
    ASSERT_EQ(host.CreateBuffers({0}, {0}, sizes[2]), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(kSwitches)) << KernelLog();

    // A second host, in a program of its own, is refused while this one streams.
    auto second = StartHost();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ReadLine(), "refused QEL UKALIX16 ASIO DRIVERASIO Open Fails");
    EXPECT_EQ(second->Wait(), 3);

    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    // What output 0 played came back on input 0 through the device, sample for sample
    // (a period the host missed under load shows as a gap, never as other data).
    const long longest = LongestPatternRun(host.Recorded(0));
    EXPECT_GE(longest, 8L * sizes[2]) << "the played pattern came back whole";
}

TEST_F(AsioDaemonTest, AHostKilledMidStreamLeavesTheEngineIdle) {
    auto observer = OpenClient();
    ASSERT_NE(observer, nullptr);
    auto host = StartHost();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->ReadLine(), "streaming") << KernelLog();
    EXPECT_EQ(observer->Ask("activekind"), "ok 3") << "the ASIO client kind streams";
    host->Signal(SIGKILL);
    EXPECT_EQ(host->Wait(), 128 + SIGKILL);
    EXPECT_EQ(AskUntil(*observer, "activekind", "ok 0"), "ok 0");

    // The engine takes a new host at once.
    auto next = StartHost();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->ReadLine(), "streaming") << KernelLog();
}

} // namespace
} // namespace kalix::daemon_testing
