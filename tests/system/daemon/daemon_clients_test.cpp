// Programs as separate processes against kalix16d: control requests, caller memory,
// mappings, period events, concurrency, a killed client, unplug, restart.
#include <csignal>

#include "daemon_fixture.h"

namespace kalix::daemon_testing {
namespace {

constexpr const char* kAccessViolation = "error 998"; // ERROR_NOACCESS

using DaemonClientsTest = DaemonTest;

TEST_F(DaemonClientsTest, ControlRequestsReadAndWriteTheCallersMemory) {
    auto client = OpenClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Ask("version"), "ok 1 0");
    EXPECT_EQ(client->Ask("settings"), "ok");
    // An inaccessible record address, and an inaccessible request block: the request
    // fails, neither side crashes, and the next request is served as before.
    EXPECT_EQ(client->Ask("badaddress"), kAccessViolation);
    EXPECT_EQ(client->Ask("badblock"), kAccessViolation);
    EXPECT_EQ(client->Ask("version"), "ok 1 0");
    EXPECT_EQ(client->Ask("close"), "ok");
}

TEST_F(DaemonClientsTest, OverlappedControlRequestEndsWithItsResultAndEvent) {
    auto client = OpenClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Ask("overlappedversion"), "ok 1 0 128 signalled");
    EXPECT_EQ(client->Ask("version"), "ok 1 0");
    EXPECT_EQ(client->Ask("close"), "ok");
}

TEST_F(DaemonClientsTest, StatusBlockMappingShowsTheEnginesStatus) {
    auto client = OpenClient();
    ASSERT_NE(client, nullptr);
    const std::string latency = client->Ask("getlatency");
    ASSERT_EQ(latency.rfind("ok ", 0), 0u) << latency;
    const std::string mapped = client->Ask("map");
    ASSERT_EQ(mapped.rfind(latency + " ", 0), 0u) << mapped << " vs " << latency;
    EXPECT_NE(mapped, latency + " 0") << "no sample rate in the mapped block";
}

// A tool's map of slot B (as Kalix16Cmd's or `kalix16 status`'s) leaves a panel's alone.
TEST_F(DaemonClientsTest, TwoProgramsEachKeepTheirSlotBView) {
    auto panel = OpenClient();
    auto tool = OpenClient();
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(tool, nullptr);
    ASSERT_EQ(panel->Ask("map").rfind("ok ", 0), 0u);
    ASSERT_EQ(tool->Ask("map").rfind("ok ", 0), 0u);
    ASSERT_EQ(tool->Ask("map").rfind("ok ", 0), 0u); // its own is replaced
    EXPECT_EQ(panel->Ask("mapped"), "ok live");
    EXPECT_EQ(tool->Ask("mapped"), "ok live");
    EXPECT_EQ(tool->Ask("exit"), "");
    EXPECT_EQ(tool->Wait(), 0);
    EXPECT_EQ(panel->Ask("mapped"), "ok live") << "the tool's end released only its own";
}

TEST_F(DaemonClientsTest, PeriodEventWakesAClientThread) {
    auto client = OpenClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Ask("period 20"), "ok");
    EXPECT_EQ(client->Ask("activekind"), "ok 0");
}

TEST_F(DaemonClientsTest, TwoClientsStreamRequestsConcurrently) {
    auto first = OpenClient();
    auto second = OpenClient();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->WriteLine("storm 4 500");
    second->WriteLine("storm 4 500");
    EXPECT_EQ(first->ReadLine(), "ok");
    EXPECT_EQ(second->ReadLine(), "ok");
}

TEST_F(DaemonClientsTest, KilledClientReleasesEverythingAndTheEngineGoesIdle) {
    auto holder = OpenClient();
    auto observer = OpenClient();
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(observer, nullptr);
    ASSERT_EQ(holder->Ask("hold"), "ok");
    EXPECT_EQ(observer->Ask("activekind"), "ok 3");
    holder->Signal(SIGKILL);
    EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
    EXPECT_EQ(AskUntil(*observer, "activekind", "ok 0"), "ok 0");
    // Its views were released by the driver, not swept up by the process's end.
    EXPECT_EQ(KernelLog().find("left by"), std::string::npos) << KernelLog();
    EXPECT_EQ(observer->Ask("version"), "ok 1 0");
}

TEST_F(DaemonClientsTest, UnplugFailsTheRequestsOfHeldHandlesAndTakesTheMappingAway) {
    auto client = OpenClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Ask("version"), "ok 1 0");
    ASSERT_EQ(client->Ask("map").rfind("ok ", 0), 0u);
    ASSERT_EQ(client->Ask("mapped"), "ok live");
    const std::string unplugged = Admin({"unplug", "0"});
    ASSERT_EQ(unplugged.rfind("0 ", 0), 0u) << unplugged;
    // STATUS_DELETE_PENDING (ERROR_ACCESS_DENIED) while the removal runs or once the
    // device is deleted; STATUS_INVALID_DEVICE_REQUEST (ERROR_INVALID_FUNCTION) when no
    // longer started.
    const std::string answer = client->Ask("version");
    EXPECT_TRUE(answer == "error 5" || answer == "error 1") << answer;
    // The device's stop withdrew the status block outside any call of the client: a
    // reader still holding the address reads zeros, it does not fault.
    EXPECT_EQ(AskUntil(*client, "mapped", "ok zero"), "ok zero");
    EXPECT_EQ(client->Ask("close"), "ok");
    EXPECT_EQ(StartClient()->Ask("open"), "error 259"); // ERROR_NO_MORE_ITEMS: no device left
}

TEST_F(DaemonClientsTest, RestartKeepsSettings) {
    {
        auto client = OpenClient();
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->Ask("setlatency 256"), "ok");
        EXPECT_EQ(client->Ask("getlatency"), "ok 256");
    }
    ASSERT_EQ(StopDaemon(), 0) << KernelLog();
    StartDaemon();
    auto client = OpenClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Ask("getlatency"), "ok 256");
}

} // namespace
} // namespace kalix::daemon_testing
