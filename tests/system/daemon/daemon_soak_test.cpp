// kalix16d after a crowd of programs connecting at once, many plug cycles and many
// programs that take everything a client can hold and vanish: its threads and
// descriptors come back to where they were and its memory stays near it. The figures
// are printed for the record.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/system/daemon/daemon_fixture.h"

namespace kalix::daemon_testing {
namespace {

constexpr int kPlugCycles = 30;
constexpr int kVanishingPrograms = 300;
constexpr int kProgramsAtOnce = 10;
constexpr int kCrowd = 200;
constexpr int kWarmUpRounds = 5;
// Allocator noise and the identity and flash each unplugged unit keeps (about 15 kB),
// far below what a leak adds up to (a unit kept whole was about 300 kB a cycle).
constexpr long kRssSlackKb = 3 * 1024;
// Bounds on waiting for the daemon to finish releasing what a program or unit left.
constexpr int kSettleTries = 500;
constexpr int kQuietReads = 30;

struct Figures {
    long threads = -1;
    long descriptors = -1;
    long rssKb = -1;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
    return out << f.threads << " threads, " << f.descriptors << " descriptors, " << f.rssKb << " kB resident";
}

Figures FiguresOf(pid_t pid) {
    Figures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "Threads:") {
            words >> figures.threads;
        } else if (key == "VmRSS:") {
            words >> figures.rssKb;
        }
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* folder = opendir(fds.c_str()); folder != nullptr) {
        figures.descriptors = 0;
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] != '.') {
                ++figures.descriptors;
            }
        }
        closedir(folder);
    }
    return figures;
}

class DaemonSoakTest : public DaemonTest {
protected:
    Figures Now() const { return FiguresOf(daemon_->Pid()); }

    // The figures once threads and descriptors have stopped changing: a program's end
    // is released by the daemon after the program is gone.
    Figures Quiet() const {
        Figures last = Now();
        int unchanged = 0;
        for (int i = 0; i < kSettleTries && unchanged < kQuietReads; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const Figures now = Now();
            unchanged =
                now.threads == last.threads && now.descriptors == last.descriptors ? unchanged + 1 : 0;
            last = now;
        }
        return last;
    }

    // The figures once threads and descriptors are back at the baseline's (or the last
    // seen when they never are).
    Figures Settled(const Figures& baseline) const {
        Figures now = Now();
        for (int i = 0;
             i < kSettleTries && (now.threads != baseline.threads || now.descriptors != baseline.descriptors);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = Now();
        }
        return now;
    }

    void ExpectBackAtBaseline(const Figures& baseline, const Figures& after) {
        EXPECT_EQ(after.threads, baseline.threads);
        EXPECT_EQ(after.descriptors, baseline.descriptors);
        EXPECT_LE(after.rssKb, baseline.rssKb + kRssSlackKb);
        std::cout << "kalix16d before: " << baseline << "\nkalix16d after:  " << after << std::endl;
    }

    // kCrowd programs start, then all of them open the device and ask, before any answer
    // is read; then half exit and half are killed. The figures while they were all there.
    Figures RunCrowd() {
        std::vector<std::unique_ptr<ChildProcess>> crowd;
        for (int i = 0; i < kCrowd; ++i) {
            crowd.push_back(StartClient());
            EXPECT_NE(crowd.back(), nullptr);
            if (crowd.back() == nullptr) {
                return {};
            }
        }
        for (auto& program : crowd) {
            program->WriteLine("open");
            program->WriteLine("version");
        }
        for (size_t i = 0; i < crowd.size(); ++i) {
            EXPECT_EQ(crowd[i]->ReadLine(), "ok") << "program " << i;
            EXPECT_EQ(crowd[i]->ReadLine(), "ok 1 0") << "program " << i;
        }
        const Figures crowded = Now();
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (i % 2 == 0) {
                crowd[i]->Signal(SIGKILL);
            } else {
                crowd[i]->WriteLine("exit");
            }
        }
        return crowded; // each is waited for as `crowd` goes
    }

    // A program that has opened the device and took a mapping, a shared buffer and a
    // period event with capture enabled.
    std::unique_ptr<ChildProcess> HoldingProgram() {
        auto program = OpenClient();
        if (program != nullptr) {
            EXPECT_EQ(program->Ask("hold"), "ok");
        }
        return program;
    }
};

TEST_F(DaemonSoakTest, PlugCyclesLeaveNoThreadsOrMemoryBehind) {
    // A few cycles first: what the first ones make once (pools, allocator arenas of the
    // threads that come and go, the bus's own state) belongs to the baseline.
    for (int cycle = 0; cycle < kWarmUpRounds; ++cycle) {
        ASSERT_EQ(Admin({"unplug"}).rfind("0 ", 0), 0u);
        ASSERT_EQ(Admin({"plug"}).rfind("0 ", 0), 0u);
    }
    const Figures baseline = Quiet();
    for (int cycle = 0; cycle < kPlugCycles; ++cycle) {
        ASSERT_EQ(Admin({"unplug"}).rfind("0 ", 0), 0u) << "cycle " << cycle;
        ASSERT_EQ(Admin({"plug"}).rfind("0 ", 0), 0u) << "cycle " << cycle;
    }
    ExpectBackAtBaseline(baseline, Settled(baseline));

    // A unit that was kept still comes back as itself.
    ASSERT_EQ(Admin({"unplug"}).rfind("0 ", 0), 0u);
    EXPECT_EQ(Admin({"plug", "0"}), "0 device 0 plugged back in");
    auto client = OpenClient();
    EXPECT_EQ(client->Ask("version"), "ok 1 0");
}

TEST_F(DaemonSoakTest, ProgramsThatHoldEverythingAndVanishLeaveNothingBehind) {
    auto observer = OpenClient();
    ASSERT_NE(observer, nullptr);
    for (int i = 0; i < kWarmUpRounds; ++i) { // what the first clients make once
        HoldingProgram()->Signal(SIGKILL);
        ASSERT_EQ(AskUntil(*observer, "activekind", "ok 0"), "ok 0");
    }
    const Figures baseline = Quiet();

    // Programs connect and open the device ten at a time; the driver lets one of them
    // hold a mapping, the shared buffer and the period event at a time, so they take
    // them in turn, each once the one before has vanished and been released.
    for (int done = 0; done < kVanishingPrograms; done += kProgramsAtOnce) {
        std::vector<std::unique_ptr<ChildProcess>> programs;
        for (int i = 0; i < kProgramsAtOnce; ++i) {
            programs.push_back(OpenClient());
            ASSERT_NE(programs.back(), nullptr);
        }
        for (size_t i = 0; i < programs.size(); ++i) {
            ASSERT_EQ(programs[i]->Ask("hold"), "ok") << "program " << done + static_cast<int>(i);
            if (i % 2 == 0) {
                programs[i]->Signal(SIGKILL);
            } else {
                programs[i]->WriteLine("exit");
            }
            programs[i]->Wait();
            ASSERT_EQ(AskUntil(*observer, "activekind", "ok 0"), "ok 0");
        }
    }
    EXPECT_EQ(AskUntil(*observer, "activekind", "ok 0"), "ok 0");
    ExpectBackAtBaseline(baseline, Settled(baseline));
    EXPECT_EQ(observer->Ask("version"), "ok 1 0");
}

TEST_F(DaemonSoakTest, AProgramCrowdConnectingAtOnceLeavesNothingBehind) {
    // A first crowd makes what any crowd makes once (the allocator's arenas of that many
    // threads at once): that belongs to the baseline.
    RunCrowd();
    const Figures baseline = Quiet();
    const Figures crowded = RunCrowd();
    std::cout << "kalix16d with " << kCrowd << " programs: " << crowded << std::endl;
    ExpectBackAtBaseline(baseline, Settled(baseline));
    auto after = OpenClient();
    EXPECT_EQ(after->Ask("version"), "ok 1 0");
}

} // namespace
} // namespace kalix::daemon_testing
