// The LinkWEAVE patch bay in a real X11 window: Xvfb on a display of its own and
// xdotool pressing, dragging and releasing the mouse as a person would.
#include "panelkit/artwork.h"
#include "panelkit/kit.h"
#include "panelkit/patch_bay.h"
#include "panelkit/routing_windows.h"
#include "platform/gui/backend.h"
#include "platform/gui/screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kalix::panelkit;
using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(15);

void Pump() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        Pump();
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string Shell(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    return output;
}

bool Installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PanelKitX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Installed("Xvfb") || !Installed("xdotool")) {
            return;
        }
        for (int number = 140; number < 190 && server_ == 0; ++number) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) {
                continue;
            }
            const std::string display = ":" + std::to_string(number);
            const pid_t child = fork();
            if (child == 0) {
                execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            const auto deadline = Clock::now() + kPatience;
            while (Clock::now() < deadline && !std::filesystem::exists(socket)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!std::filesystem::exists(socket)) {
                kill(child, SIGTERM);
                waitpid(child, nullptr, 0);
                continue;
            }
            server_ = child;
            setenv("DISPLAY", display.c_str(), 1);
        }
        char state[] = "/tmp/kx-panelkit-x11-XXXXXX";
        if (mkdtemp(state) != nullptr) {
            stateFolder_ = state;
            setenv("KALIX16_STATE", state, 1);
        }
    }
    static void TearDownTestSuite() {
        if (server_ != 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(stateFolder_, ignored);
    }

    static inline pid_t server_ = 0;
    static inline std::string stateFolder_;
};

TEST_F(PanelKitX11Test, ACableIsDraggedFromInput3ToMmeIn5WithTheMouse) {
    if (!Installed("Xvfb") || !Installed("xdotool")) {
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    }
    ASSERT_NE(server_, 0) << "Xvfb did not start";
    ASSERT_STREQ(kalix::gui::CurrentBackend().Name(), "x11");
    ASSERT_GT(RegisterArtwork(KALIX_ARTWORK_DIR), 0);
    ASSERT_TRUE(Register(nullptr));

    std::vector<kalix::LinkWeaveEntry> matrix(
        kalix::kLinkWeaveEntryCount, kalix::LinkWeaveEntry{0, 0, 0, 0, 0, 0, kalix::kNoHardwareSource});
    const HWND window = CreateLweaveAdvanceWindow(nullptr, nullptr, matrix.data());
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    std::string id;
    ASSERT_TRUE(PumpUntil([&] {
        id = Shell("xdotool search --name '^LinkWEAVE$' 2>/dev/null");
        return !id.empty();
    }));
    const std::string xid = std::to_string(std::stoul(id));

    // Client points in the X window: the frame, caption and menu bar come first.
    RECT frame{};
    GetWindowRect(window, &frame);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    const auto at = [&](POINT client) {
        return std::to_string(origin.x - frame.left + client.x) + " " +
               std::to_string(origin.y - frame.top + client.y);
    };
    const POINT from = JackCentre(Jack{3, JackSide::Source, 2});
    const POINT to = JackCentre(Jack{0, JackSide::Destination, 4});
    const POINT middle{(from.x + to.x) / 2, (from.y + to.y) / 2 + 30};
    Shell("xdotool mousemove --window " + xid + " " + at(from) + " mousedown 1");
    Shell("xdotool mousemove --window " + xid + " " + at(middle));
    Shell("xdotool mousemove --window " + xid + " " + at(to) + " mouseup 1");

    const kalix::LinkWeaveEntry& input3 = matrix[3 * kalix::kChannelSlotsPerKind + 2];
    EXPECT_TRUE(PumpUntil([&] { return input3.sendEnable == 1 && matrix[4].receiveEnable == 1; }))
        << input3.sendEnable << " " << matrix[4].receiveEnable;
    EXPECT_EQ(input3.targetKind, 0);
    EXPECT_EQ(input3.targetPort, 4);
    EXPECT_EQ(GetCapture(), nullptr);

    const std::string folder = KALIX_GUI_ARTIFACTS;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(kalix::gui::SaveWindowPng(window, folder + "/panelkit_x11_linkweave.png"));
    DestroyWindow(window);
    Unregister();
}

} // namespace
