// The built Kalix16Pan against kalix16d in a temporary state folder: a volume handed over
// by Kalix16Cmd is kept by the panel and written back to a device that powered up afresh
// (a daemon restart), which is how a user's settings survive a power cycle; and
// --screenshot writes the dialog and names the file.
#include <gtest/gtest.h>

#include "panel/app_framework.h"
#include "panel/panel_identifiers.h"
#include "shared/panel_config_record.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class PanelDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kalix16-panel-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("KALIX16_STATE", folder_.c_str(), 1); // this process reads the panel's profile
        ASSERT_EQ(Run("kalix16 up").first, 0);
    }
    void TearDown() override {
        StopPanel();
        Run("kalix16 down");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Runs a program of the build in the state folder: exit status and output.
    std::pair<int, std::string> Run(const std::string& command) {
        const std::string line =
            "KALIX16_STATE='" + folder_ + "' '" KX_BIN_DIR "'/" + command + " 2>/dev/null";
        FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) {
            return {-1, ""};
        }
        std::string out;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        const int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    // The output gain of port `port` as `kalix16 status` reports it; -1 when unread.
    int Gain(int port) {
        std::istringstream lines(Run("kalix16 status").second);
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t at = line.find("output gain");
            if (at != std::string::npos) {
                std::istringstream words(line.substr(at + 11));
                int value = -1;
                for (int i = 0; i <= port; ++i) {
                    words >> value;
                }
                return value;
            }
        }
        return -1;
    }

    // The output gain of port `port` in the panel's stored record; -1 when unread.
    static int StoredGain(int port) {
        kalix::PanelConfigRecord record{};
        const kalix::panel::Profile profile(kalix::panel::kCompany, kalix::panel::kApplicationName,
                                            kalix::panel::kProfileSection);
        return profile.ReadBinary(kalix::panel::kConfigValue, &record, sizeof record)
                   ? record.outputGain[port]
                   : -1;
    }

    // Waits (up to a guard far beyond what is expected) until `done`.
    static bool Eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void StartPanel() {
        panel_ = fork();
        if (panel_ == 0) {
            setenv("KALIX16_STATE", folder_.c_str(), 1);
            const std::string program = std::string(KX_BIN_DIR) + "/Kalix16Pan";
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void StopPanel() {
        if (panel_ > 0) {
            kill(panel_, SIGTERM);
            int status = 0;
            waitpid(panel_, &status, 0);
            panel_ = 0;
        }
    }

    std::string folder_;
    pid_t panel_ = 0;
};

TEST_F(PanelDaemonTest, AHandedOverVolumeSurvivesADaemonRestartThroughThePanel) {
    // Set without a panel, the volume is the device's alone: the panel's first arrival
    // writes its own (factory) gains over it, which shows that the panel is up.
    ASSERT_EQ(Run("Kalix16Cmd VOL 4 64").first, 0);
    ASSERT_EQ(Gain(3), 64);
    StartPanel();
    ASSERT_TRUE(Eventually([&] { return Gain(3) == 127; }));
    // Until the panel's message window exists Kalix16Cmd sets the device alone: again then.
    ASSERT_TRUE(Eventually([&] {
        Run("Kalix16Cmd VOL 4 64");
        return Gain(3) == 64 && StoredGain(3) == 64;
    }));
    // The panel's record holds it once it answered the hand-over; a replug follows.
    ASSERT_EQ(Run("kalix16 unplug 0").first, 0);
    ASSERT_EQ(Run("kalix16 plug 0").first, 0);
    EXPECT_TRUE(Eventually([&] { return Gain(3) == 64; })) << Run("kalix16 status").second;
    StopPanel();

    ASSERT_EQ(Run("kalix16 down").first, 0);
    ASSERT_EQ(Run("kalix16 up").first, 0);
    ASSERT_EQ(Gain(3), 127) << "a fresh device starts at its power-up gains";
    const std::string shot = folder_ + "/panel.png";
    const auto [status, out] = Run("Kalix16Pan --screenshot '" + shot + "'");
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(shot), std::string::npos);
    EXPECT_GT(fs::file_size(shot), 0u);
    EXPECT_TRUE(Eventually([&] { return Gain(3) == 64; })) << "the panel's arrival wrote the stored volume";
    fs::create_directories(std::string(KX_BIN_DIR) + "/../artifacts/gui");
    std::error_code ignored;
    fs::copy_file(shot, std::string(KX_BIN_DIR) + "/../artifacts/gui/panel_daemon.png",
                  fs::copy_options::overwrite_existing, ignored);
}

TEST_F(PanelDaemonTest, AScreenshotWithoutAFileNameIsRefused) {
    EXPECT_EQ(Run("Kalix16Pan --screenshot").first, 2);
}

} // namespace
